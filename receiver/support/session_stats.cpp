/*
 * Adds closed minutes to a session's running totals and formats the one-line account of a minute.
 * Both functions work only on the structs they are given and keep no state of their own. The line
 * takes its minute number and cast totals from the session, so a minute has to be added before its
 * line is made.
 */
#include "receiver/support/session_stats.h"

#include <algorithm>
#include <cstdio>

#include "receiver/core/text.h"

namespace kvsupport {

void session_stats_add(SessionStats& s, const MinuteStats& m) {
  // The count is still zero for the first minute, so it must be raised only after this test.
  if (s.minutes != 0 && m.lost_seconds == 0) {
    s.worst_gap_ms = std::max(s.worst_gap_ms, m.gap_max_ms);
    if (m.gap_max_ms >= k_pause_gap_ms) s.pauses += 1;
  } else {
    s.restart_gap_ms = std::max(s.restart_gap_ms, m.gap_max_ms);
  }
  s.minutes += 1;
  s.dropped += m.missing + m.late;
  s.missing_total += m.missing;
  s.late_total += m.late;
  s.moves_total += m.moves;
  s.lost_seconds_total += m.lost_seconds;
  // A negative delay means not measured and leaves the session's range alone.
  if (m.delay_min >= 0 && (s.delay_min < 0 || s.delay_min > m.delay_min)) s.delay_min = m.delay_min;
  if (m.delay_max > s.delay_max) s.delay_max = m.delay_max;
}

std::size_t session_stats_line(const MinuteStats& m, const SessionStats& s, std::int64_t now_unix_ms, char* buffer,
                               std::size_t size) {
  if (!buffer || size == 0) return 0;
  char when[32] = "?";
  if (now_unix_ms >= 0) kvcore::iso_time_utc(now_unix_ms, when, sizeof when);
  char delay[64] = "-";
  if (m.delay_min >= 0) std::snprintf(delay, sizeof delay, "%.0f-%.0f", m.delay_min, m.delay_max);
  char av[48] = "-";
  if (m.av_present) std::snprintf(av, sizeof av, "%.0f", m.av_ms);
  const int n = std::snprintf(
      buffer, size,
      "%s live min %d secs %d fps_min %.0f missing %lld late %lld moves %lld sound_gaps %lld holds %lld gap_max_ms %.1f "
      "delay_ms %s lost_s %d av_ms %s | cast %lld: %lld dropped in %d min, worst gap %.1f ms\n",
      when, s.minutes, m.seconds, std::max(0.0, m.fps_min), static_cast<long long>(m.missing),
      static_cast<long long>(m.late), static_cast<long long>(m.moves), static_cast<long long>(m.sound_gaps),
      static_cast<long long>(m.holds), m.gap_max_ms, delay, m.lost_seconds, av, static_cast<long long>(s.cast),
      static_cast<long long>(s.dropped), s.minutes, s.worst_gap_ms);
  if (n < 0) {
    buffer[0] = '\0';
    return 0;
  }
  // snprintf returns the length the full line would have had, so a cut line is counted as size -
  // 1.
  return std::min(static_cast<std::size_t>(n), size - 1);
}

}  // namespace kvsupport
