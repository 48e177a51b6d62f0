#pragma once
// One feed's working state, shared by the media loop's packet loop and its picture and sound paths.
#include <array>
#include <string>
#include <cstdint>
#include <vector>

#include "receiver/bridge/rx_block.h"
#include "receiver/capture/feed_stats.h"
#include "receiver/capture/ffmpeg.h"
#include "receiver/capture/media_loop.h"
#include "receiver/timing/resampler.h"
#include "receiver/timing/stream_clock.h"

namespace kvrx {
struct State;
}

namespace kvcapture {

inline constexpr int k_max_streams = 16;
inline constexpr int k_max_app_tracks = 6;
inline constexpr int k_cue_ring = 64;

// Packet time -> value, newest last; lookups go newest first.
struct CueRing {
  struct Entry {
    std::int64_t time = 0;
    std::int64_t value = 0;
    bool valid = false;
  };
  std::array<Entry, k_cue_ring> entries{};
  std::uint64_t writes = 0;
  std::int64_t last_value = 0;  // last non-zero value
  double last_seen = -1e18;     // monotonic seconds
  void add(std::int64_t time, std::int64_t value, double now);
  // The entry of exactly this time, else (with `recent`) the last non-zero value seen < 1 s ago.
  std::int64_t find(std::int64_t time, bool recent, double now) const;
};

struct SoundSlot {
  Resampler r;
  int rate = 0;
  bool active = false;
};

struct Feed {
  kvrx::State* state = nullptr;
  const MediaLoopConfig* config = nullptr;
  Capture* capture = nullptr;  // the config's capture object when recording is available, else null
  std::int32_t* round_counter = nullptr;  // the loop's listening-round counter
  AVFormatContext* input = nullptr;
  int main_index = -1, camera_index = -1, game_index = -1, mic_index = -1;
  std::vector<int> app_indices;
  AVCodecContext* decoders[k_max_streams] = {};
  bool main_threads_chosen = false;  // the main decoder's threading was fitted to its first packet
  bool cue_scan = false;
  bool is_hevc = false;
  bool sound_only = false;
  // KV_DBG in the environment: a debug line every 30th main picture (read once per feed).
  bool debug_lines = false;
  std::int64_t debug_pictures = 0;
  StreamClock clock;
  FeedStats stats;
  // The round's active gaming PC and pairing generation: the first picture (or, for a sound-only
  // feed, the first sound) marks it as having delivered a feed.
  std::string kid;
  std::string pc_name;
  std::uint64_t generation = 0;
  bool rx_ok_marked = false;
  std::uint64_t reanchors_seen = 0;
  std::int32_t hold_runs_printed = 0;
  // A trim gave headroom back: the feed's timing is said again once the delay has followed it.
  bool retimed_pending = false;
  std::int64_t mute_end_ns = 0;

  // picture path
  CueRing picture_cues, camera_cues, sound_cues;
  // Main picture packets: packet time -> arrival (monotonic ns), for the delay record.
  CueRing picture_arrivals;
  // How long the demuxer keeps a picture's packet after its data arrived: an MPEG-TS picture
  // without a length comes out only when the next one begins, one frame interval later.
  std::int64_t demux_hold_ns = 0;
  std::vector<std::uint8_t> clean;
  int clean_w = 0, clean_h = 0;
  bool cue_before = false, clean_before = true;
  std::vector<std::uint8_t> black;
  int black_w = 0, black_h = 0;
  bool have_prev_time = false;
  std::int64_t prev_time = 0;
  std::int64_t missing_total = 0;
  double previous_luma = 255;  // the flash test's previous mean

  // sound path
  SoundSlot game, mic, apps[k_max_app_tracks];
  // Per clock slot: the first frame of the sound unit last received (see sound_unit_start_ns).
  SoundUnitStart sound_units[10];
  std::vector<float> silence;
};

// Stream time (in the stream's time base) to ns, truncated.
std::int64_t stream_time_ns(std::int64_t t, AVRational tb);

// Prints the late-data and trim texts; false when the frame is to be dropped. `scheduled` in/out.
bool schedule_frame(Feed& f, std::int64_t& scheduled, std::int64_t now, bool count_drop);

// The timeline restart bookkeeping (a new clock anchor).
void timeline_restart(Feed& f);
// Feeds one arrival into the clock and runs the timeline restart on a new anchor.
void clock_arrival(Feed& f, int slot, std::int64_t stream_ns, std::int64_t now);

// With the state lock held: the round's gaming PC has delivered (once per feed, until it counts).
void mark_delivered(Feed& f);

}  // namespace kvcapture
