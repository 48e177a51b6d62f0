/*
 * Turns the counts the picture and sound paths collect into published figures. Those paths add to
 * `second` and to the minute totals; after_packet, called as packets come in, closes the second
 * once 1 s has passed and reports the minute once its deadline is reached. Closing a second writes
 * rates, levels and clock figures into the State under its mutex, and the delay into the main
 * block and delay_copy. The minute report prints the clock figures that the last closed second
 * left in the State. feed_start sets the time bases, so it has to run before the first packet of a
 * feed.
 */
#include "receiver/capture/feed_stats.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <vector>

#include "receiver/bridge/rx_feed.h"
#include "receiver/core/log.h"
#include "receiver/link/rx_state.h"

namespace kvcapture {

// Stored at each closed second even when there is no main block; 0 stands for "no delay known".
std::atomic<std::int32_t> delay_copy{0};

namespace {

// Mean power in decibels: a sum of 4.8 over 480 samples is 0.01, which gives -20 dB. The 1e-12
// keeps log10 away from zero, so pure silence reads -120 dB, while a count of 0 gives the separate
// no-level value.
float level_db(double sum, std::int64_t count) {
  if (count <= 0) return kvrx::k_no_level_db;
  return static_cast<float>(10.0 * std::log10(sum / static_cast<double>(count) + 1e-12));
}

// The line must bring its own newline. It is passed to the log as an argument, so a percent sign
// in it is not read as a format.
void emit(const StatsInputs& in, const std::string& line) {
  if (in.print)
    in.print(line);
  else
    kvlog::out("%s", line.c_str());
}

// Stops at the first NUL or at `size`, so a field filled to its last byte, with no terminator, is
// not read past its end.
std::string fixed_text(const char* field, std::size_t size) {
  std::size_t n = 0;
  while (n < size && field[n]) ++n;
  return std::string(field, n);
}

}  // namespace

bool feed_weak(bool sound_only, double fps, double expected_fps, double since_missing_s) {
  // Tested before sound_only, so a sound feed can be weak too; exactly 10.0 s still counts as
  // recent.
  if (since_missing_s <= 10.0) return true;
  if (sound_only) return false;
  // With 60 expected the limit is 54: 53 is weak, 54 is not.
  return expected_fps > 0 ? fps < 0.9 * expected_fps : fps < 55.0;
}

void FeedStats::feed_start(double now_s) {
  second = Second{};
  last_second_ = now_s;
  minute_pictures_ = minute_missing_ = 0;
  // Start values outside the expected range, so the first picture's lead replaces both.
  lead_min_ = 1e9;
  lead_max_ = -1e9;
  lead_sum_ = 0;
  total_pictures_ = total_missing_ = 0;
  next_minute_ = now_s + 60;
  report_start_ = now_s;
}

void FeedStats::picture(double lead_ms) {
  ++second.shown;
  ++minute_pictures_;
  lead_min_ = std::min(lead_min_, lead_ms);
  lead_max_ = std::max(lead_max_, lead_ms);
  lead_sum_ += lead_ms;
}

void FeedStats::picture_behind(double behind_ms) {
  // Arrivals only ever lag the floor (network and demuxer jitter), never lead it: the largest
  // value is the one closest to the sender's own timing.
  if (!second.has_behind || behind_ms > second.behind_ms) second.behind_ms = behind_ms;
  // The flag, not the value, tells whether a picture was seen, so a first value of 0 or below is
  // taken as well.
  second.has_behind = true;
}

void FeedStats::missing(std::int64_t n) {
  second.missing += n;
  minute_missing_ += n;
}

// No timer is involved: when packets pause, the second stretches until the next one arrives. The
// result says nothing about the minute report.
bool FeedStats::after_packet(double now_s, std::int64_t now_ns, kvrx::State& st, const StatsInputs& in) {
  bool ran = false;
  if (now_s - last_second_ >= 1.0) {
    second_stats(now_s, now_ns, st, in);
    ran = true;
  }
  // Runs after the second is closed, so a report due on the same packet prints fresh clock
  // figures.
  if (now_s >= next_minute_) minute_report(now_s, st, in);
  return ran;
}

void FeedStats::second_stats(double now_s, std::int64_t now_ns, kvrx::State& st, const StatsInputs& in) {
  // At least 1 s, by the test in after_packet, so the divisions below cannot meet zero.
  const double elapsed = now_s - last_second_;
  const Second& s = second;
  // 3 shown and 1 missing give 25 %. The callback runs before the mutex is taken.
  if (in.missing_share && s.shown + s.missing > 0)
    in.missing_share(static_cast<double>(s.missing) * 100.0 / static_cast<double>(s.shown + s.missing));
  std::string status;
  {
    std::lock_guard<std::mutex> lock(st.mutex);
    const ClockFigures& c = in.clock;
    st.drift_ppm = (1.0 - c.drift) * 1e6;  // never a negative zero in the clock line
    st.servo_ms = c.error_ms;
    st.headroom_ms = c.delay_ms;
    st.target_ms = c.latency_ms;
    st.clock_locked = c.locked ? 1 : 0;
    st.clock_reanchors = c.reanchors;
    st.sound_gaps = c.gaps;
    st.holds = c.holds;

    // Stays 0 unless the sender's latency is known, the feed state is 1 and the clock is locked.
    std::int32_t delay = 0;
    if (in.latency_hint_ms > 0 && st.feed_state == 1 && c.locked) {
      const double behind = s.has_behind ? s.behind_ms : c.delay_ms;
      // The floor is the larger latency: 180 against a hint of 300, with 42.4 behind, gives 342.4
      // and so 342.
      const double v = std::nearbyint(std::max<double>(in.latency_ms, in.latency_hint_ms) + behind);
      // The range is checked before the cast, so a huge value or a NaN leaves the delay at 0
      // instead of being converted.
      if (v >= 1 && v < 10000) delay = static_cast<std::int32_t>(v);
    }
    if (in.main) kvbridge::rx_write_feed_delay(in.main, in.round, delay, now_ns);
    delay_copy.exchange(delay);

    // Pushed forward at each closed second, so it runs out 5 s after the last one that had the
    // check on.
    if (in.av_check) st.test_until = now_s + 5;

    // Rates divide by the real elapsed time: 30 pictures over 1.5 s are 20 a second.
    st.fps = static_cast<double>(s.shown) / elapsed;
    st.kbps = static_cast<double>(s.bytes) * 8.0 / 1000.0 / elapsed;
    st.game_db = level_db(s.game_sum, s.game_count);
    st.last_stats_ns = now_ns;
    st.game_sound_heard = s.game_count > 0;
    // 30 of a nominal 60 gives 0.5. Rates above nominal are capped at 1, and an unknown nominal
    // rate counts as full health.
    st.push_feed_health(st.nominal_fps > 0 ? static_cast<float>(std::min(st.fps / st.nominal_fps, 1.0)) : 1.0f);
    // Second has six app slots, so k_app_tracks must not exceed 6.
    for (std::size_t t = 0; t < kvrx::k_app_tracks; ++t) {
      // Presence follows the sample count, not the level: a silent track that delivers samples is
      // present.
      st.app_track_present[t] = s.app_count[t] > 0;
      st.app_track_db[t] = level_db(s.app_sum[t], s.app_count[t]);
    }
    st.mic_present = s.mic_count > 0;
    st.mic_db = level_db(s.mic_sum, s.mic_count);

    if (now_s >= next_status_) {
      const std::string l1 = in.main ? fixed_text(in.main->status_line1, sizeof in.main->status_line1) : "";
      const std::string l2 = in.main ? fixed_text(in.main->status_line2, sizeof in.main->status_line2) : "";
      char line[512];
      std::snprintf(line, sizeof line, "%s  |  %s  |  %.0f kbps %dx%d\n", l1.c_str(), l2.c_str(), st.kbps, st.width,
                    st.height);
      status = line;
      next_status_ = now_s + 1;
    }
  }
  // Printed after the lock: no output is written while it is held.
  if (!status.empty()) emit(in, status);
  second = Second{};
  // The next second starts at this packet, not at a fixed step, so a long pause is followed by one
  // closed second and not a burst.
  last_second_ = now_s;
}

// Offsets are beep minus flash, negative when the beep came first. One flash may serve several
// beeps.
std::string av_summary(const std::vector<double>& beeps, const std::vector<double>& flashes) {
  std::vector<double> offsets;
  for (double b : beeps) {
    const double* nearest = nullptr;
    for (const double& f : flashes)
      if (!nearest || std::fabs(b - f) < std::fabs(b - *nearest)) nearest = &f;
    // Beeps half a second or more from their nearest flash are dropped: 10.8 against 10.03 makes
    // no pair.
    if (nearest && std::fabs(b - *nearest) < 0.5) offsets.push_back((b - *nearest) * 1000.0);
  }
  std::sort(offsets.begin(), offsets.end());
  char text[128];
  // The "?" marks a minute without pairs; the other branch needs at least one offset for front()
  // and back().
  if (offsets.empty())
    std::snprintf(text, sizeof text, ", A/V ?%.2f ms (min %.2f max %.2f, %zu pairs)", 0.0, 0.0, 0.0, offsets.size());
  else
    std::snprintf(text, sizeof text, ", A/V %.2f ms (min %.2f max %.2f, %zu pairs)", offsets[offsets.size() / 2],
                  offsets.front(), offsets.back(), offsets.size());
  return text;
}

void FeedStats::minute_report(double now_s, kvrx::State& st, const StatsInputs& in) {
  const double minutes = (now_s - report_start_) / 60.0;
  // Added before formatting, so the totals printed include the minute being reported.
  total_pictures_ += minute_pictures_;
  total_missing_ += minute_missing_;
  const double private_mb = (in.private_bytes ? in.private_bytes() : 0) / 1048576.0;
  char soak[320];
  std::snprintf(soak, sizeof soak,
                "soak %5.1f min: frames %lld (total %lld), missing %lld (total %lld), lead ms min %.1f avg %.1f max %.1f, "
                "private MB %.1f\n",
                minutes, static_cast<long long>(minute_pictures_), static_cast<long long>(total_pictures_),
                static_cast<long long>(minute_missing_), static_cast<long long>(total_missing_), lead_min_,
                minute_pictures_ ? lead_sum_ / static_cast<double>(minute_pictures_) : 0.0, lead_max_, private_mb);
  std::string clock;
  {
    std::lock_guard<std::mutex> lock(st.mutex);
    char line[320];
    std::snprintf(line, sizeof line,
                  "clock %5.1f min: %s, drift %+.2f ppm, servo %+.2f ms, headroom %.1f ms (target %.0f), late moves %ld, "
                  "sound gaps %ld holds %ld",
                  minutes, st.clock_locked ? "locked" : "acquiring", st.drift_ppm, st.servo_ms, st.headroom_ms,
                  st.target_ms, static_cast<long>(st.late_moves), static_cast<long>(st.sound_gaps),
                  static_cast<long>(st.holds));
    clock = line;
    if (in.av_check) clock += av_summary(st.av_check_beep_at, st.av_check_flash_at);
    clock += "\n";
    // Cleared with or without the check, so the lists do not grow and a summary covers just its
    // own minute.
    st.av_check_beep_at.clear();
    st.av_check_flash_at.clear();
  }
  emit(in, soak);
  emit(in, clock);
  std::fflush(stdout);
  minute_pictures_ = minute_missing_ = 0;
  lead_min_ = 1e9;
  lead_max_ = -1e9;
  lead_sum_ = 0;
  // Steps from the old deadline: a report printed at 60.4 s leaves the next one due at 120, not
  // 120.4.
  next_minute_ += 60;
}

}  // namespace kvcapture
