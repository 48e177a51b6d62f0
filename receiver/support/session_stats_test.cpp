// The live session's minute records and the minute line.
#include "receiver/support/session_stats.h"

#include <gtest/gtest.h>

#include <string>

namespace kvsupport {
namespace {

// Fields not set here keep their defaults, so delay and frame rate count as not measured.
MinuteStats minute(double gap, std::int32_t lost = 0) {
  MinuteStats m;
  m.seconds = 60;
  m.gap_max_ms = gap;
  m.lost_seconds = lost;
  return m;
}

TEST(SessionStats, CleanMinutesPausesAndRestartGaps) {
  struct Case {
    const char* name;
    std::vector<MinuteStats> minutes;
    double worst, restart;
    int pauses;
  };
  // In the last case 10 goes to the restart gap as the first minute, 5000 replaces it because
  // seconds were lost, and 40 is the only clean gap: worst 40, restart 5000, and no pause since 40
  // is below 250.
  const Case cases[] = {
      {"the first minute is never clean", {minute(900)}, 0, 900, 0},
      {"a clean 250.0 ms gap is a pause", {minute(10), minute(250.0)}, 250.0, 10, 1},
      {"249.9 ms is not", {minute(10), minute(249.9)}, 249.9, 10, 0},
      {"a minute with lost seconds goes to the restart gap", {minute(10), minute(5000, 3), minute(40)}, 40, 5000, 0},
  };
  for (const Case& c : cases) {
    SessionStats s;
    for (const MinuteStats& m : c.minutes) session_stats_add(s, m);
    EXPECT_EQ(s.worst_gap_ms, c.worst) << c.name;
    EXPECT_EQ(s.restart_gap_ms, c.restart) << c.name;
    EXPECT_EQ(s.pauses, c.pauses) << c.name;
    EXPECT_EQ(s.minutes, static_cast<std::int32_t>(c.minutes.size())) << c.name;
  }
  SessionStats s;
  MinuteStats a = minute(10);
  a.missing = 3;
  a.late = 2;
  a.moves = 1;
  a.delay_min = 80;
  a.delay_max = 120;
  // The lost seconds do not keep this minute's missing frame out of the totals: dropped is 3 + 2 +
  // 1 = 6.
  MinuteStats b = minute(10, 4);
  b.missing = 1;
  session_stats_add(s, a);
  session_stats_add(s, b);  // no delay measured: the session's range stays
  EXPECT_EQ(s.dropped, 6);  // missing and late frames
  EXPECT_EQ(s.missing_total, 4);
  EXPECT_EQ(s.late_total, 2);
  EXPECT_EQ(s.moves_total, 1);
  EXPECT_EQ(s.lost_seconds_total, 4);
  EXPECT_EQ(s.delay_min, 80);
  EXPECT_EQ(s.delay_max, 120);
}

TEST(SessionStats, TheMinuteLine) {
  SessionStats s;
  s.cast = 7;
  MinuteStats m = minute(16.7);
  // An unmeasured frame rate is printed as 0, not as -1.
  m.fps_min = -1;
  m.missing = 2;
  m.late = 1;
  // As the session's first minute its 16.7 ms counts as a restart gap, which is why the line ends
  // with a worst gap of 0.0 ms.
  session_stats_add(s, m);
  char line[400];
  const std::int64_t now = 1767225600000;  // 2026-01-01T00:00:00Z
  const std::string want =
      "2026-01-01T00:00:00Z live min 1 secs 60 fps_min 0 missing 2 late 1 moves 0 sound_gaps 0 holds 0 gap_max_ms 16.7 "
      "delay_ms - lost_s 0 av_ms - | cast 7: 3 dropped in 1 min, worst gap 0.0 ms\n";
  EXPECT_EQ(session_stats_line(m, s, now, line, sizeof line), want.size());
  EXPECT_EQ(std::string(line), want);
  m.delay_min = 80;
  m.delay_max = 120;
  m.av_ms = -12.4;
  m.av_present = true;
  // A negative time prints "?" in place of the date.
  session_stats_line(m, s, -1, line, sizeof line);
  EXPECT_EQ(std::string(line).rfind("? live min", 0), 0u);
  EXPECT_NE(std::string(line).find(" delay_ms 80-120 lost_s 0 av_ms -12 | "), std::string::npos) << line;
  // Cut to size - 1.
  char small[20];
  // Twenty bytes hold 19 characters and the closing zero, and the count returned is what was
  // stored, not the full length.
  EXPECT_EQ(session_stats_line(m, s, now, small, sizeof small), 19u);
  EXPECT_EQ(std::string(small), want.substr(0, 19));
  EXPECT_EQ(session_stats_line(m, s, now, nullptr, 10), 0u);
  EXPECT_EQ(session_stats_line(m, s, now, small, 0), 0u);
}

}  // namespace
}  // namespace kvsupport
