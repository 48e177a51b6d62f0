#pragma once
// The feed's figures: once a second the media loop turns what the picture and sound paths counted
// into frame rate, bit rate, sound levels, clock figures and the feed's delay (receiver state and
// main feed block) and prints a status line; once a minute a soak report and a clock report.
// Main thread only, between packets.
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "receiver/bridge/rx_block.h"

namespace kvrx {
struct State;
}

namespace kvcapture {

// Weak: pictures went missing in the last 10 s, or a picture feed runs below 90 % of its expected
// rate (55 a second when the rate is unknown).
bool feed_weak(bool sound_only, double fps, double expected_fps, double since_missing_s);

// The last delay written into the main block's delay record (the panel reads it).
extern std::atomic<std::int32_t> delay_copy;

// Figures of the stream clock and the game resampler at one moment.
struct ClockFigures {
  double drift = 1;       // local seconds per sender second
  double error_ms = 0;    // servo
  double delay_ms = 0;    // headroom
  double latency_ms = 0;  // target
  bool locked = false;
  std::int32_t reanchors = 0;
  std::int32_t gaps = 0;
  std::int32_t holds = 0;
};

// What the figures need besides the counters.
struct StatsInputs {
  kvbridge::RxBlock* main = nullptr;
  std::int32_t round = 0;           // the feed round for the delay record
  int latency_ms = 180;             // "--latency-ms"
  int latency_hint_ms = 0;          // the sender's SRT latency, 0 unknown
  bool av_check = false;
  ClockFigures clock;
  // The missing-picture share (%) of a second with pictures; unset: no telemetry.
  std::function<void(double share)> missing_share;
  // Private bytes of the process; unset: 0.
  std::function<std::uint64_t()> private_bytes;
  // Lines go here; unset: the log.
  std::function<void(const std::string&)> print;
};

class FeedStats {
 public:
  // Clears every per-feed counter; `now_s` in monotonic seconds.
  void feed_start(double now_s);

  // Counted by the picture and sound paths.
  struct Second {
    std::int64_t shown = 0;
    std::int64_t missing = 0;
    std::int64_t bytes = 0;
    double game_sum = 0;
    std::int64_t game_count = 0;
    std::array<double, 6> app_sum{};
    std::array<std::int64_t, 6> app_count{};
    double mic_sum = 0;
    std::int64_t mic_count = 0;
    // The largest time (ms) from a picture's arrival on the SRT floor to its due time this second.
    bool has_behind = false;
    double behind_ms = 0;
  } second;
  // A picture written, with its lead in ms.
  void picture(double lead_ms);
  void missing(std::int64_t n);
  // A picture scheduled `behind_ms` after its data came off the SRT floor. While pictures come, the
  // delay record is the floor plus the largest of these in the second (what the viewer waits for
  // beyond the floor: demuxing, the decoder's pipeline and the clock's headroom); without them it
  // is the floor plus the clock's headroom.
  void picture_behind(double behind_ms);

  // After a packet: the second statistics when 1 s has passed, the minute report when it is due.
  // True when the second statistics ran.
  bool after_packet(double now_s, std::int64_t now_ns, kvrx::State& st, const StatsInputs& in);

 private:
  void second_stats(double now_s, std::int64_t now_ns, kvrx::State& st, const StatsInputs& in);
  void minute_report(double now_s, kvrx::State& st, const StatsInputs& in);

  double last_second_ = 0;
  std::int64_t minute_pictures_ = 0, minute_missing_ = 0;
  double lead_min_ = 1e9, lead_max_ = -1e9, lead_sum_ = 0;
  std::int64_t total_pictures_ = 0, total_missing_ = 0;
  double next_minute_ = 0, report_start_ = 0;
  double next_status_ = 0;  // kept across feeds
};

// The A/V offset summary of the minute report: each beep paired with its nearest flash.
std::string av_summary(const std::vector<double>& beeps, const std::vector<double>& flashes);

}  // namespace kvcapture
