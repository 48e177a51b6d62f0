#pragma once
// Clips: the last seconds of the replay buffer, chosen from a key picture and written to a file of
// their own by the clip thread, beside the recorder. The replay buffer itself is never touched by
// clip writing; a clip keeps its own references to the samples.
#include <cstdint>
#include <string>

#include "receiver/capture/capture.h"

namespace kvcapture {

inline constexpr const char* k_clip_write_error = "Could not write clip";

// The caller holds capture.lock(). Chooses the clip of the last `seconds` (1..1800) and hands it
// to the clip thread: empty on success, else the refusal text.
std::string clip_request_locked(Capture& capture, std::int32_t seconds, bool mp4);

// The caller holds capture.lock(). Sets the replay length (0 empties the buffer) and prunes the
// buffer to it; false, with nothing changed, while the capture object is stopping.
bool replay_set_locked(Capture& capture, std::int32_t minutes);

// The caller holds capture.lock(): starts the clip thread, which runs until Capture::stop and
// writes a clip that is already waiting before it ends.
void clip_thread_start(Capture& capture);

}  // namespace kvcapture
