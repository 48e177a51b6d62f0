#pragma once
// The output-event tracker: the first step of the receiver bridge's frontend event handler. It
// keeps the starting bits (an output starting or stopping), the collection/profile changing word,
// the loaded flag and the scene change counter, closes the go-live window once the stream started
// or stopped, marks the tracked output list stale, asks the Gaming PC source's reader to
// resynchronise, waits briefly for test cues before an output starts, and writes the live-state
// block's state words at once, so that the receiver sees an output change without waiting for the
// next publish.
#include <obs-frontend-api.h>

#include <cstdint>

namespace kvplugin {

struct Module;

// How long an output start waits for sync cue media already handed to OBS to clear.
inline constexpr int kCueClearWaitMs = 60;

void output_event_tracker(Module& m, enum obs_frontend_event event);
// Raises the scene change counter by one, skipping 0.
void scene_change_count(Module& m);

}  // namespace kvplugin
