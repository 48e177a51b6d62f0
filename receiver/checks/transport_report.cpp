/*
 * Turns the receiver state into one JSON report: how the picture is doing, what the link delivered
 * since the check started, and what each sound track carries. The figures are first copied out of
 * the state, and baseline_start stores them as both start and last sample. Each later report
 * compares new figures with the last sample to notice a restart and with the start to measure,
 * then moves the last sample on. Without baseline_start the start time stays 0 and the link stays
 * unverified.
 */
#include "receiver/checks/transport_report.h"

#include <algorithm>
#include <cstdio>

#include "receiver/core/json.h"

namespace kvchecks {

namespace {
constexpr std::int64_t k_s = 1'000'000'000LL;

// The no-level mark itself counts as no reading, and so does NaN, since the comparison is then
// false.
bool known(float db) { return db > kvrx::k_no_level_db; }
}  // namespace

FeedFigures feed_figures(const kvrx::State& st) {
  FeedFigures f;
  f.newest_ns = st.last_write_ns;
  f.pictures = st.pictures_written;
  f.missing = st.lost_pictures;
  f.late = static_cast<std::int64_t>(st.late_backlog_drops);
  f.sound_only = st.sound_only;
  f.cast = st.cast_id;
  f.keep_off_end_ns = st.restart_mute_until_ns;
  f.level_update_ns = st.last_stats_ns;
  return f;
}

// Start and last sample begin equal, so the first report has something to compare with. This is
// also what clears an earlier reset. The ids, stored and pairing_generation keep their values.
void baseline_start(StreamCheckBaseline& b, const FeedFigures& f, std::uint64_t now_ns) {
  b.start_ns = b.last_ns = now_ns;
  b.start_newest_ns = b.last_newest_ns = f.newest_ns;
  b.start_pictures = b.last_pictures = f.pictures;
  b.start_missing = b.last_missing = f.missing;
  b.start_late = b.last_late = f.late;
  b.cast = f.cast;
  b.reset = false;
}

void sound_state_json(std::string& out, std::string_view kind, std::string_view name, int slot, bool present,
                      bool level_known, double level_db, const FeedFigures& f, std::uint64_t now_ns) {
  const std::int64_t now = static_cast<std::int64_t>(now_ns);
  const char* state;
  // The order decides: a missing track is "missing" even during the mute after a restart, and a
  // muted one is "muted" whatever its level says.
  if (!present) {
    state = "missing";
  } else if (now < f.keep_off_end_ns) {
    state = "muted";
  } else if (!level_known || f.level_update_ns <= 0 || f.level_update_ns > now) {
    state = "unverified";
  } else if (now - f.level_update_ns <= 2'500'000'000LL && level_db >= -120.0 && level_db <= 20.0) {
    // Reached only with a level at most 2.5 s old and between -120 and 20 dB. Exactly -60 is still
    // "quiet"; -59.9 is "signal".
    state = level_db > -60.0 ? "signal" : "quiet";
  } else {
    state = "unverified";
  }
  // Only the name is escaped, so kind must be text that needs no escaping.
  out += "{\"kind\":\"";
  out += kind;
  out += "\",\"slot\":" + std::to_string(slot) + ",\"wire_app\":\"" + kvobsimport::json_escape_drop_controls(name) +
         "\",\"state\":\"" + state + "\"}";
}

std::string stream_inventory_json(const FeedFigures& f, const kvrx::State& st, StreamCheckBaseline& b,
                                  std::uint64_t now_ns) {
  const std::int64_t now = static_cast<std::int64_t>(now_ns);
  // Compares with the last sample, not the start, and so must run before the lines below overwrite
  // it. Counts going 600, 2000, 900 are still above the start, yet the feed restarted.
  const bool reset_now = now_ns < b.last_ns || f.pictures < b.last_pictures || f.missing < b.last_missing ||
                         f.late < b.last_late || f.cast != b.cast;
  // Sticky: once counters ran backwards, later rises don't make the window measurable again.
  b.reset = b.reset || reset_now;
  b.last_ns = now_ns;
  b.last_newest_ns = f.newest_ns;
  b.last_pictures = f.pictures;
  b.last_missing = f.missing;
  b.last_late = f.late;

  const char* picture;
  // A picture exactly 1 s old is still "receiving"; a time stamp ahead of the clock is "waiting".
  if (f.sound_only) picture = "optional";
  else if (f.newest_ns <= 0 || f.newest_ns > now) picture = "waiting";
  else if (now - f.newest_ns > k_s) picture = "frozen";
  else picture = "receiving";

  const std::int64_t start = static_cast<std::int64_t>(b.start_ns);
  // The 20 s minimum keeps the division below away from zero, and the counter comparisons keep the
  // differences from going negative before they are cast to unsigned.
  const bool measured = !f.sound_only && !reset_now && !b.reset && start > 0 && start <= now &&
                        f.pictures >= b.start_pictures && f.missing >= b.start_missing && f.late >= b.start_late &&
                        now - start >= 20 * k_s && f.pictures > b.start_pictures && f.newest_ns > start &&
                        f.newest_ns <= now && now - f.newest_ns <= k_s;
  std::string out = std::string("{\"picture\":\"") + picture + "\",\"link\":{\"state\":\"";
  if (measured) {
    const std::uint64_t window = static_cast<std::uint64_t>(now - start);
    const std::uint64_t frames = static_cast<std::uint64_t>(f.pictures - b.start_pictures);
    // Frames per nanosecond times 1e12 is thousandths of a frame per second: 1200 frames in 20 s
    // give 1200 * 1e12 / 2e10 = 60000. Whole-number 64-bit math would overflow above about 18
    // million frames.
    const auto fps_milli =
        static_cast<std::uint64_t>(static_cast<double>(frames) * 1e12 / static_cast<double>(window));
    out += "measured\",\"window_ms\":" + std::to_string(window / 1'000'000) + ",\"frames\":" + std::to_string(frames) +
           ",\"fps_milli\":" + std::to_string(fps_milli) +
           ",\"missing\":" + std::to_string(static_cast<std::uint64_t>(f.missing - b.start_missing)) +
           ",\"late\":" + std::to_string(static_cast<std::uint64_t>(f.late - b.start_late)) + "}";
  } else {
    out += "unverified\"}";
  }
  out += ",\"audio\":[";
  sound_state_json(out, "main", "", 0, st.has_game_track, known(st.game_db), st.game_db, f, now_ns);
  // Keeps the loop within k_app_tracks entries even if the count in the state is larger.
  const std::uint32_t apps = std::min<std::uint32_t>(st.app_track_count, kvrx::k_app_tracks);
  for (std::uint32_t i = 0; i < apps; ++i) {
    out += ',';
    sound_state_json(out, "app", st.app_track_names[i], static_cast<int>(i), true, known(st.app_track_db[i]),
                     st.app_track_db[i], f, now_ns);
  }
  // The main entry is written even when that track is missing, so a comma is right here with no
  // app tracks too.
  out += ',';
  sound_state_json(out, "mic", "", 0, st.mic_present, known(st.mic_db), st.mic_db, f, now_ns);
  return out + "]}";
}

std::string stream_inventory_json(const kvrx::State& st, StreamCheckBaseline& b, std::uint64_t now_ns) {
  return stream_inventory_json(feed_figures(st), st, b, now_ns);
}

}  // namespace kvchecks
