#pragma once
// A card picture stand-in for sync checks in the libobs host: a 320 x 180 picture that is white
// (level "white", default 255) while OBS's video frame time lies in one of the chosen windows and
// dark (level "dark", default 0) otherwise, so that flashes are timed from OBS's own clock.
#include <obs.h>

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

namespace kvtest {

inline constexpr char kTestFlashKind[] = "kv_test_flash";
void register_flash_source();
// The same picture under another source id, with sound too (a test plays sound through it), for a
// stand-in of a source the plug-in keys on by id; false when that id belongs to another kind. Call
// before the host's stand-ins are registered.
bool register_flash_source_as(const char* id);
// The [from, until) frame times (ns, OBS's video clock) at which the picture is white.
void flash_source_set(obs_source_t* source, std::vector<std::pair<std::int64_t, std::int64_t>> windows);
// Instead of windows, asks `white_at` on OBS's render thread with each video frame's time (ns)
// whether that frame is white; an empty function goes back to the windows.
void flash_source_follow(obs_source_t* source, std::function<bool(std::int64_t frame_ns)> white_at);

}  // namespace kvtest
