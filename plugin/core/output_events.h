#pragma once
// The output-event tracker: the first step of the receiver bridge's frontend event handler. It
// keeps the starting bits (an output starting or stopping), closes the go-live window once the
// stream started or stopped, and writes the live-state block's state words at once, so that the
// receiver sees an output change without waiting for the next publish.
#include <obs-frontend-api.h>

#include <cstdint>

namespace kvplugin {

struct Module;

// How long an output start waits for sync cue media already handed to OBS to clear.
inline constexpr int kCueClearWaitMs = 60;

void output_event_tracker(Module& m, enum obs_frontend_event event);

}  // namespace kvplugin
