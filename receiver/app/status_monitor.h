#pragma once
// The status monitor: the receiver's 50 ms heartbeat thread. It keeps the feed blocks alive,
// decides when a feed is lost, writes the feed state, status lines and sender name into the main
// feed block, keeps the rolling per-second statistics file, keeps per-minute live statistics of
// the feed, prints the OBS PC's disk space now and then and drives a few once-a-second jobs.
//
// It takes the receiver state lock once per cycle; nothing is printed or written to a file while
// it is held.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/file.h"
#include "receiver/bridge/rx_block.h"
#include "receiver/support/session_stats.h"

namespace kvrx {

// A monitor line into the receiver's log.
void monitor_log_line(const std::string& line);

struct State;

inline constexpr std::size_t kStatsRingRecords = 900;
inline constexpr std::size_t kStatsRingRecordSize = 128;

// receiver-stats.ring: opened (made when missing) as a regular file, never through a link; an
// invalid handle when that cannot be done, which disables the file.
kvos::File open_stats_ring(const std::string& path);
// Writes one record at (unix_seconds mod 900) x 128: time, text (cut to 115 bytes), CRC-32.
bool write_stats_record(kvos::File& ring, std::uint64_t unix_seconds, const std::string& text);
// Reads the record of that second back; false when it is missing, of another second or its CRC
// does not match.
bool read_stats_record(kvos::File& ring, std::uint64_t unix_seconds, std::string* text);

// The six-cell level meter of the status line.
std::string level_meter(double level_db);

struct MonitorSetup {
  kvbridge::RxBlock* main = nullptr;
  kvbridge::RxBlock* aux = nullptr;
  kvos::File* ring = nullptr;  // null or invalid: no statistics file
  double deadline = 0;         // monotonic seconds, 0 none
  const kvos::Clock* clock = &kvos::system_clock();
  std::string network_text;    // "over the internet", "over your network", "on this PC (test)"
  // Seams: console lines; the "dropcheck-live" log; the other subsystems' jobs.
  std::function<void(const std::string&)> print = monitor_log_line;
  std::function<void(const std::string&)> live_log;
  std::function<void(double elapsed_s)> card_sound_check;
  std::function<void()> once_a_second;
  std::function<void()> feed_loss_counted;
  std::function<void(std::int64_t* logins, std::int64_t* quiet)> take_ctl_counts;
};

class StatusMonitor {
 public:
  explicit StatusMonitor(MonitorSetup setup);
  // One cycle (the thread runs one every 50 ms).
  void cycle();

 private:
  struct Second {
    double fps = -1;
    double late = 0;
    std::int64_t missing = 0, late_count = 0, moves = 0, gaps = 0, holds = 0;
    double gap_ms = 0;
    bool lost = false;
    double av_ms = 0;  // the A/V offset seen this second
    bool av_present = false;
  };
  // The cycle's steps; the first three run under the state lock.
  bool judge_feed_loss(State& st, double now, std::vector<std::string>& lines);
  std::string take_second(State& st, double now, std::vector<std::string>& live);
  void status_lines(const State& st, double now, std::string& line1, std::string& line2) const;
  void print_disk_space(double now, std::uint64_t now_ns);
  void count_second(const Second& s, std::vector<std::string>& lines, double now_s);
  void summarize(std::vector<std::string>& lines);
  std::string stamped(const std::string& text) const;
  void emit(const std::string& line);

  MonitorSetup s_;
  double next_second_ = 0;
  double last_card_check_ = 0;
  double next_disk_ = 0;
  double last_disk_print_ = -1e9;
  double warm_seen_at_ = 0;  // last cycle that saw the stream clock warming up

  // Previous totals, for per-second counts.
  std::int64_t prev_missing_ = 0, prev_late_ = 0, prev_moves_ = 0, prev_gaps_ = 0, prev_holds_ = 0;
  bool have_prev_ = false;

  // The live statistics: the minute being filled and the session so far.
  kvsupport::MinuteStats minute_;
  kvsupport::SessionStats session_;
};

// The thread body: a cycle every 50 ms until the stop flag is set or the deadline has passed.
void status_monitor_main(MonitorSetup setup);

}  // namespace kvrx
