#pragma once
// How late a live picture reaches the main feed block through the real Korvanel (spawned, paired
// and logged in by the Python gaming PC), and how late the plain ffmpeg command line listening on
// SRT gets it, on the same machine: the sender draws each picture's number into it and notes the
// moment the picture went on the wire, so every picture's delay is known.
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/child.h"

namespace kvtest {

constexpr int k_latency_srt_ms = 180;  // the SRT latency both receivers run with unless a case says

struct LatencyCase {
  const char* name;
  int width, height, fps;
  bool one_slice;  // as a gaming PC's encoder sends; else the command line's sliced low-latency x264
  bool pinned;     // receiver and listener may use 4 CPUs only
  int srt_ms = k_latency_srt_ms;  // the SRT latency of sender, receiver and listener
  // The command line's default MPEG-TS muxing, which packs several sound frames into one unit
  // ahead of their pictures; else one unit per sound frame, sent at once, as the gaming PC does.
  bool default_muxing = false;
};

struct LatencyMeasure {
  double feed_ms = -1;     // median arrival in the feed block (or the listener's output) - send
  double feed_p99_ms = -1; // the 99th percentile of the same
  // The 99th percentile of the time from one measured picture's sending to the next one's: how
  // steadily the sender hands pictures over. A demuxer hands a picture on only once the next one's
  // start has come, so a picture that the sender follows late reaches the receiver late too.
  double sender_gap_p99_ms = -1;
  double display_ms = -1;  // median due time - send (the feed block only)
  double record_ms = -1;   // the feed block's delay record beside the last measurement; -1 none
  // Due time - send over the last two seconds before the record was read: the record describes a
  // recent second, and when the clock moves inside the measurement the median lags behind it.
  double recent_display_min_ms = -1, recent_display_max_ms = -1;
  // The sound units' lead over their pictures as the receiver measured it; -1 when it said none.
  double unit_lead_ms = -1;
  // The receiver said its feed's timing a second time: the headroom a trim gave back has reached
  // the delay, before the figures after the record were taken.
  bool retimed = false;
  int clock_moves = 0;  // the receiver's "whole clock moved" lines: late data made it wait longer
  double moved_ms = 0;  // what those moves added together
  // How much further behind its own pace the sender ran before the measurement than in it: a
  // machine too busy for the sender to keep its pace has it send late and catch up later, and the
  // clock, anchored on its late pictures, rightly holds the caught-up ones that much longer.
  double sender_catch_up_ms = 0;
  double given_back_ms = 0;  // the headroom its trims gave back
  std::size_t pictures = 0;
  std::string decoding;    // the receiver's "Picture decoding: " text
  std::string failure;     // why nothing could be measured; empty when it ran
  std::string log;         // the receiver's output, for a test that fails on the figures
};

// The number the sender drew into a picture, read from its Y plane (the strip of 16 blocks of
// 40x32 in the top left corner).
int strip_number(const std::uint8_t* y, int stride);

// The ffmpeg command line as the gaming PC, sending case `c` to the SRT `url`: each picture carries
// its number, and the moment it went on the wire is noted.
class NumberedSender {
 public:
  NumberedSender(const LatencyCase& c, const std::string& url);
  ~NumberedSender();
  // The send time of picture n (monotonic ns), 0 when it was not seen.
  std::int64_t sent_at(int n) const;
  // How late picture n went on the wire against the sender's own pace (picture k is due k / rate
  // after the start), counted from the picture that kept it best: ms, or -1 when n was not seen.
  double pace_lag_ms(int n) const;
  // The most any picture sent before n lagged so; 0 when none was seen.
  double most_lag_before_ms(int n) const;

 private:
  std::int64_t pace_base_locked() const;  // the earliest send time less k / rate; mutex_ held
  int fps_;
  Child child_;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::map<int, std::int64_t> sent_;
};

// The median and the nearest-rank 99th percentile (the value 99 in 100 do not exceed); -1 for none.
double latency_median(std::vector<double> v);
double latency_p99(std::vector<double> v);

// Korvanel for `seconds` of steady feed. With `wait_record_s` > 0 it then waits that long for the
// delay record to count (the stream clock locks after about 20 s of samples) and, above the lowest
// SRT latency, for the headroom the arrivals showed is not needed to be given back, and measures
// three seconds more beside it; record_ms stays -1 when it never counted.
LatencyMeasure measure_korvanel_latency(const LatencyCase& c, double seconds, int wait_record_s);

// The plain ffmpeg listener for `seconds` of steady feed.
LatencyMeasure measure_listener_latency(const LatencyCase& c, double seconds);

}  // namespace kvtest
