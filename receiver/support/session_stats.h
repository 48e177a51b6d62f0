#pragma once
// The feed's live-session statistics: closed minute records added into the session's totals, and
// the one line a minute that says what that minute and the session so far looked like (printed by
// the status monitor and kept in the dropcheck-live log).
#include <cstddef>
#include <cstdint>

namespace kvsupport {

struct MinuteStats {
  std::int32_t seconds = 0;
  double fps_min = -1;
  std::int64_t missing = 0, late = 0, moves = 0, sound_gaps = 0, holds = 0;
  std::int32_t lost_seconds = 0;
  double gap_max_ms = 0;
  double delay_min = -1, delay_max = -1;
  double av_ms = 0;
  bool av_present = false;
};

struct SessionStats {
  std::int64_t cast = 0;
  std::int32_t minutes = 0;
  std::int64_t dropped = 0, missing_total = 0, late_total = 0, moves_total = 0;
  std::int32_t lost_seconds_total = 0;
  double worst_gap_ms = 0;
  double delay_min = -1, delay_max = -1;
  std::int32_t pauses = 0;
  double restart_gap_ms = 0;
};

inline constexpr double k_pause_gap_ms = 250.0;
inline constexpr std::size_t k_session_line_size = 400;

// A minute after the session's first without lost seconds is clean: only clean minutes count
// towards the worst gap and the pauses; the others (the feed's start or return) towards the
// restart gap.
void session_stats_add(SessionStats& session, const MinuteStats& minute);
// The minute's line (ending with a line feed) into the buffer, cut to size - 1 characters; the
// count written, 0 without a buffer or on a formatting failure (the buffer then holds "").
std::size_t session_stats_line(const MinuteStats& minute, const SessionStats& session, std::int64_t now_unix_ms,
                               char* buffer, std::size_t size);

}  // namespace kvsupport
