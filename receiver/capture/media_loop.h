#pragma once
// The receiver's main road: listens for the active gaming PC's SRT feed, opens it through FFmpeg,
// sorts its streams and turns packets into pictures and sound in the feed blocks, round after
// round, until the process stops.
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "receiver/bridge/rx_block.h"

struct AVFrame;

namespace kvrx {
struct State;
}

namespace kvcapture {

class Capture;
struct FF;

// Raised by one when a round's SRT connection opens and again when the round ends: odd exactly
// while a feed connection is in use (the panel reads it).
extern std::atomic<std::uint64_t> feed_generation;
// Set by pairing when the media input must restart on a new passphrase; the loop clears it at the
// start of each round.
extern std::atomic<bool> relisten_requested;

// The generation of the Remote lane media key the current round listens with; 0 when the round
// uses no Remote lane.
extern std::atomic<std::uint64_t> expected_lane_generation;

// What the loop asks of the link object about Remote lanes (pairings reached over the internet,
// whose media passphrase comes from the lane's own key). Empty hooks: no pairing is a Remote lane,
// every round listens with the pairing's own passphrase.
struct RemoteLaneHooks {
  // The link object knows this pairing id as a Remote lane pairing.
  std::function<bool(const std::string& kid)> is_remote;
  // Derives the lane's media key from the pairing key and gives its media passphrase and
  // generation; false when they cannot be read.
  std::function<bool(const std::string& kid, const std::uint8_t key[32], std::string& passphrase,
                     std::uint64_t& generation)>
      media_key;
  // A round on the local network: the link object forgets any lane media key state.
  std::function<void()> reset_media_key;
  // The lane's current media key generation (read under the link object's lock).
  std::function<std::uint64_t()> current_generation;
  // The link object still accepts this generation for an opened feed.
  std::function<bool(std::uint64_t generation)> state_current;
  // The round with this generation ended: a lane media state of 2 or 3 with it returns to 0.
  std::function<void(std::uint64_t generation)> release;
};

// What the loop asks of subsystems that decide about cue media. Empty hooks mean "no test is
// running": every cue picture and cue sound is hidden.
struct MediaLoopHooks {
  std::function<bool(std::uint32_t cue)> cue_picture_allowed;
  std::function<bool(std::uint32_t cue)> cue_sound_allowed;
  // Called after each main picture went into slot `slot`, with the frame's stream time in ns.
  std::function<void(int slot, std::int64_t stream_ns)> picture_published;
  // The standalone camera role: each main picture goes to the camera (due on the monotonic clock,
  // rate class 30 or 60) instead of into the feed block; false when the camera refused it.
  std::function<bool(const AVFrame* frame, std::int64_t due_ns, std::int32_t rate_class)> camera_submit;
  // The feed's timeline restarted or the feed ended: the camera drops what it holds.
  std::function<void()> camera_reset;
  // Each second with pictures: the share (%) of pictures that went missing, for usage sharing.
  std::function<void(double share)> loss_sample;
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
  RemoteLaneHooks lanes;
  // Recording is available: every packet goes to the capture object, sorted into tracks by the
  // muxing table. Both null: no recording or replay.
  Capture* capture = nullptr;
  const FF* mux = nullptr;
  // --av-check: flash and beep onsets stay measured all the time, and the minute report pairs the
  // onsets as they leave the receiver into an A/V offset summary.
  bool av_check = false;
  // The folder of the "dropcheck-live" log that feed starts and ends are noted in; empty: none.
  std::string live_log_folder;
};

// Runs listening rounds until stop or the deadline. Requires FFmpeg loaded (load_ffmpeg).
void run_media_loop(kvrx::State& state, const MediaLoopConfig& config);

// The sender's SRT latency in ms from its banner ("Korvanel Sender; srt-ms=N", optionally followed
// by "; card-layout=..."), when it is 80..4000; else 0.
int sender_latency_hint(const std::string& banner);

// The SRT listener URL of a round.
std::string listener_url(const std::string& bind, int port, int latency_ms);

}  // namespace kvcapture
