#pragma once
// The receiver's main road: listens for the active gaming PC's SRT feed, opens it through FFmpeg,
// sorts its streams and turns packets into pictures and sound in the feed blocks, round after
// round, until the process stops.
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "receiver/app/bridge/rx_block.h"

namespace kvrx {
struct State;
}

namespace kvcapture {

// Raised by one when a round's SRT connection opens and again when the round ends: odd exactly
// while a feed connection is in use (the panel reads it).
extern std::atomic<std::uint64_t> feed_generation;
// Set by pairing when the media input must restart on a new passphrase; the loop clears it at the
// start of each round.
extern std::atomic<bool> relisten_requested;

// What the loop asks of subsystems that decide about cue media. Empty hooks mean "no test is
// running": every cue picture and cue sound is hidden.
struct MediaLoopHooks {
  std::function<bool(std::uint32_t cue)> cue_picture_allowed;
  std::function<bool(std::uint32_t cue)> cue_sound_allowed;
  // Called after each main picture went into slot `slot`, with the frame's stream time in ns.
  std::function<void(int slot, std::int64_t stream_ns)> picture_published;
};

struct MediaLoopConfig {
  std::string bind = "0.0.0.0";
  int port = 9010;
  int latency_ms = 180;
  double deadline = 0;  // monotonic seconds, 0 none
  kvbridge::RxBlock* main = nullptr;
  kvbridge::RxBlock* aux = nullptr;
  std::atomic<bool>* stop = nullptr;  // stop_requested; must be set
  MediaLoopHooks hooks;
};

// Runs listening rounds until stop or the deadline. Requires FFmpeg loaded (load_ffmpeg).
void run_media_loop(kvrx::State& state, const MediaLoopConfig& config);

// The SRT listener URL of a round.
std::string listener_url(const std::string& bind, int port, int latency_ms);

}  // namespace kvcapture
