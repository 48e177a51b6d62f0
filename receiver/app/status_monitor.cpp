/*
 * Turns timestamps and running totals in the shared receiver State into a verdict on the feed,
 * status text and statistics. While cycle() holds the State mutex, the loss check comes first, so
 * the figures and status lines built after it already show the new feed state. Those steps leave
 * their results in local strings and flags; after unlocking, cycle() publishes them to the feed
 * blocks, the console, the ring file and the hooks. Once a second, totals become differences that
 * fill a minute, and finished minutes are folded into the session. The ring functions stand apart
 * and need nothing but a file handle.
 */
#include "receiver/app/status_monitor.h"

#include <algorithm>
#include <cstdarg>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "receiver/bridge/rx_feed.h"
#include "receiver/app/obs_state_readers.h"
#include "receiver/capture/feed_stats.h"
#include "receiver/core/log.h"
#include "receiver/core/picture_probe.h"
#include "receiver/core/text.h"
#include "receiver/link/rx_process.h"
#include "receiver/link/rx_state.h"
#include "receiver/link/remote_live.h"

namespace kvrx {
namespace {

// Loss limits in seconds. When a sender stops completely, the packet limit trips before the longer
// picture limit; the picture limit catches a sender whose packets still come without pictures.
constexpr double kPacketLossS = 0.7;
constexpr double kPictureLossS = 1.2;
constexpr double kSoundFirstS = 10.0;
constexpr double kSoundAnchorS = 3.5;
constexpr double kSoundLossS = 1.0;
// A feed that stays lost adds seconds to the live statistics for its first two minutes; after that
// its seconds are left out.
constexpr double kCountedAfterLossS = 120.0;
constexpr int kPeriodSeconds = 60;
constexpr double kDiskEveryS = 5.0;
constexpr double kDiskPrintEveryS = 600.0;
constexpr std::uint64_t kDiskMaxAgeNs = 150'000'000'000ull;

constexpr const char* kLostFeed =
    "Lost the feed from your gaming PC. Viewers see your Be Right Back screen. It comes back by itself.\n";
constexpr const char* kLostSound =
    "Lost the game sound from your gaming PC (the capture card still brings the picture). It comes back by itself.\n";
constexpr const char* kNoSoundTrack =
    "Can't play the game sound from your gaming PC (its sound track could not be opened).\n";

// The attribute lets the compiler check the arguments against the format string, which a variadic
// function does not get by itself.
std::string format(const char* f, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* f, ...) {
  char buffer[512];
  va_list args;
  va_start(args, f);
  // Output beyond 511 bytes is cut and still terminated, so a very long sender name shortens the
  // line instead of overrunning the buffer.
  std::vsnprintf(buffer, sizeof buffer, f, args);
  va_end(args);
  return buffer;
}

// Writes the lowest byte first whatever the machine's own byte order, so 0x0102 in two bytes is
// stored as 02 01. get_le rebuilds the value from the highest byte down.
void put_le(std::uint8_t* p, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint64_t get_le(const std::uint8_t* p, int bytes) {
  std::uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// The newest beep minus its nearest flash, in ms, when they lie within half a second.
std::string sync_offset(const std::vector<double>& beeps, const std::vector<double>& flashes) {
  // An empty result means no measurement: the ring record then ends in an empty column and the
  // second carries no A/V offset.
  if (beeps.empty() || flashes.empty()) return {};
  const double beep = beeps.back();
  double best = flashes.front();
  for (double f : flashes)
    if (std::fabs(beep - f) < std::fabs(beep - best)) best = f;
  if (std::fabs(beep - best) >= 0.5) return {};
  // Positive means the sound came after the picture: a beep at 10.0 with flashes at 9.98 and 20
  // picks 9.98 and gives "20.0".
  return format("%.1f", (beep - best) * 1000.0);
}

}  // namespace

kvos::File open_stats_ring(const std::string& path) {
  kvos::OpenOptions o;
  o.read = true;
  o.write = true;
  o.create = kvos::Create::open_always;
  o.no_follow = true;
  kvos::File f = kvos::File::open(path, o);
  kvos::FileInfo info;
  // The type is asked of the open handle, so it describes the very file that will be written. A
  // directory or device ends up as an invalid handle, which the read and write functions turn into
  // false.
  if (f && (!f.info(&info) || info.type != kvos::FileType::regular)) f.reset();
  return f;
}

bool write_stats_record(kvos::File& ring, std::uint64_t unix_seconds, const std::string& text) {
  if (!ring) return false;
  // The zero fill is part of the format. Text starts at byte 8 and takes at most 115 bytes, so
  // byte 123 stays zero and ends even a cut text.
  std::uint8_t record[kStatsRingRecordSize] = {};
  put_le(record, unix_seconds, 8);
  std::memcpy(record + 8, text.data(), std::min<std::size_t>(text.size(), 115));
  // The checksum covers the time, the text and the zero padding, so it must be computed after all
  // three are in place.
  put_le(record + 124, kvcore::png_crc32(record, 124), 4);
  // Second 1000 goes to slot 100, at offset 12800. The 900 slots hold the last 15 minutes, and a
  // second write in the same second replaces the first.
  return ring.seek((unix_seconds % kStatsRingRecords) * kStatsRingRecordSize) && ring.write_all(record, sizeof record);
}

bool read_stats_record(kvos::File& ring, std::uint64_t unix_seconds, std::string* text) {
  if (!ring) return false;
  std::uint8_t record[kStatsRingRecordSize];
  // A file that does not reach this slot yet gives a short read, which counts as no record.
  if (!ring.seek((unix_seconds % kStatsRingRecords) * kStatsRingRecordSize) ||
      ring.read_full(record, sizeof record) != static_cast<std::int64_t>(sizeof record))
    return false;
  // Seconds 900 apart share a slot, so the stored time must match too; a valid checksum alone
  // would let an older record pass for this one.
  if (get_le(record, 8) != unix_seconds || get_le(record + 124, 4) != kvcore::png_crc32(record, 124)) return false;
  if (text) text->assign(reinterpret_cast<const char*>(record + 8), strnlen(reinterpret_cast<const char*>(record + 8), 116));
  return true;
}

std::string level_meter(double level_db) {
  int filled = 0;
  if (level_db >= 0) filled = 6;
  else if (level_db > -60) filled = static_cast<int>(std::lround((level_db + 60) / 10));
  filled = std::clamp(filled, 0, 6);
  std::string out;
  for (int i = 0; i < 6; ++i) out += i < filled ? "▮" : "▯";
  return out;
}

void monitor_log_line(const std::string& line) { kvlog::out("%s", line.c_str()); }

StatusMonitor::StatusMonitor(MonitorSetup setup) : s_(std::move(setup)) {}

void StatusMonitor::emit(const std::string& line) {
  if (s_.print)
    s_.print(line);
  else
    kvlog::out("%s", line.c_str());
}

std::string StatusMonitor::stamped(const std::string& text) const {
  char when[32];
  kvcore::iso_time_utc(s_.clock->unix_ms(), when, sizeof when);
  return std::string(when) + " live " + text + "\n";
}

void StatusMonitor::summarize(std::vector<std::string>& lines) {
  // The minute is added to the session first, so the session figures in the line below already
  // include it.
  kvsupport::session_stats_add(session_, minute_);
  char text[kvsupport::k_session_line_size];
  std::string line(text, kvsupport::session_stats_line(minute_, session_, s_.clock->unix_ms(), text, sizeof text));
  if (line.find(" live min ") != std::string::npos) {
    // The control link's logins and quiet sessions of the minute go into its line.
    std::int64_t logins = 0, quiet = 0;
    // This runs inside take_second, with the State mutex held, so the hook must not lock that
    // mutex. Without a hook both counts print as 0.
    if (s_.take_ctl_counts) s_.take_ctl_counts(&logins, &quiet);
    std::size_t at = line.find(" | cast");
    // With no cast part, the counts go in before the line's last character, so the line ending
    // stays last.
    if (at == std::string::npos) at = line.size() - 1;
    line.insert(at, format(" ctl_logins %lld ctl_quiet %lld", static_cast<long long>(logins),
                           static_cast<long long>(quiet)));
  }
  if (!line.empty()) lines.push_back(line);
  minute_ = kvsupport::MinuteStats();
}

void StatusMonitor::count_second(const Second& sec, std::vector<std::string>& lines, double) {
  kvsupport::MinuteStats& m = minute_;
  ++m.seconds;
  // A negative fps means no picture rate applies, as for a sound-only feed. A negative fps_min
  // means no value yet, so the first real rate replaces it instead of losing to it.
  if (sec.fps >= 0) m.fps_min = m.fps_min < 0 ? sec.fps : std::min(m.fps_min, sec.fps);
  m.missing += sec.missing;
  m.late += sec.late_count;
  m.moves += sec.moves;
  m.sound_gaps += sec.gaps;
  m.holds += sec.holds;
  m.gap_max_ms = std::max(m.gap_max_ms, sec.gap_ms);
  if (sec.lost) ++m.lost_seconds;
  const std::int32_t delay = kvcapture::delay_copy.load();
  if (delay >= 1) {
    m.delay_min = m.delay_min < 0 ? delay : std::min(m.delay_min, static_cast<double>(delay));
    m.delay_max = std::max(m.delay_max, static_cast<double>(delay));
  }
  // The latest offset measured in the minute wins; seconds without one leave it standing.
  if (sec.av_present) {
    m.av_ms = sec.av_ms;
    m.av_present = true;
  }
  // The minute closes after 60 counted seconds, not 60 seconds of wall time. Seconds skipped
  // during a long loss stretch it.
  if (m.seconds >= kPeriodSeconds) summarize(lines);
}

// Decides whether the feed is lost this cycle; true when the loss is counted (the arrival state
// changed, and its line is in `lines`).
bool StatusMonitor::judge_feed_loss(State& st, double now, std::vector<std::string>& lines) {
  bool loss_counted = false;
  // Pictures are held back while the stream clock warms up after each anchor; that time counts
  // as alive, so a feed start or a timeline restart is not taken for a lost feed.
  if (st.clock_not_ready) warm_seen_at_ = now;

  bool sound_lost = false;
  if (st.sound_only) {
    // Three cases for sound: none has arrived yet, none since the last anchor (or the clock is
    // still warming up), and sound that was running. Their limits are 10, 3.5 and 1 s.
    if (st.first_game_sound_at <= 0) {
      sound_lost = now - st.feed_started_at >= kSoundFirstS;
    } else if (st.sound_event_at <= 0 || st.sound_event_at < st.last_reanchor_at || st.clock_not_ready) {
      // Waiting starts at the latest of these events. With the last sound at 99 and an anchor at
      // 100, the loss comes at 103.5 rather than at 100.
      const double since = std::max({st.sound_event_at, st.last_reanchor_at, st.first_game_sound_at});
      sound_lost = now - since >= kSoundAnchorS;
    } else {
      sound_lost = now - st.sound_event_at >= kSoundLossS;
    }
  }
  // The picture limit restarts when warm-up ends: with the last picture at 48 and the last warm-up
  // cycle at 50, pictures are overdue after 51.2. A picture_at of 0 means none has come yet, so
  // this rule stays out.
  const double picture_due = std::max(st.picture_at, warm_seen_at_);
  const bool picture_lost = !st.sound_only && st.picture_at > 0 && now - picture_due > kPictureLossS;
  if (st.feed_state == 1 && (now - st.feed_data_at > kPacketLossS || picture_lost || sound_lost)) {
    st.feed_state = 2;
    st.feed_state_since = now;
    // The feed can turn lost without a message. The line and the count need an arrival state of 1,
    // or a sound-only feed not yet marked 2; setting 2 here prevents a repeat while that mark
    // stands.
    if (st.arrival_state != 2 && (st.arrival_state == 1 || st.sound_only)) {
      st.arrival_state = 2;
      loss_counted = true;
      lines.push_back(!st.sound_only ? kLostFeed : st.game_track_failed ? kNoSoundTrack : kLostSound);
    }
  }
  return loss_counted;
}

// The once-a-second part: counts the second into the live statistics (their lines go to `live`),
// refreshes the drop-check figures and returns the statistics file's record.
std::string StatusMonitor::take_second(State& st, double now, std::vector<std::string>& live) {
  const bool receiving = st.feed_state == 1;
  const char* word = st.feed_state == 1 ? "receiving" : st.feed_state == 2 ? "lost" : "waiting";
  // Rate and bitrate are recorded as 0 unless the feed is being received, whatever the state still
  // holds from before.
  std::string stats_text = format("%.1f,%.0f,%lld,%.1f,%s,%s", receiving ? st.fps : 0.0, receiving ? st.kbps : 0.0,
                                  static_cast<long long>(st.lost_pictures), st.late_ms, word,
                                  sync_offset(st.beep_times, st.flash_times).c_str());

  // Live statistics.
  if (st.cast_changed) {
    // The part-filled minute belongs to the old cast, so it must be summarized before the session
    // is replaced.
    if (minute_.seconds > 0) summarize(live);
    session_ = kvsupport::SessionStats();
    session_.cast = st.cast_id;
    minute_ = kvsupport::MinuteStats();
    live.push_back(stamped(format("cast %lld start (from %s)", static_cast<long long>(st.cast_id),
                                  kvlog::text(st.active_name).c_str())));
    st.cast_changed = false;
  }
  Second sec;
  const std::int64_t missing = st.lost_pictures, late = static_cast<std::int64_t>(st.late_backlog_drops);
  // The first sample has nothing to compare with and counts as 0; otherwise the whole total so far
  // would land in one second. A total that drops, say from 12 to 3, also counts as 0, and 3
  // becomes the new base.
  if (have_prev_) {
    sec.missing = std::max<std::int64_t>(0, missing - prev_missing_);
    sec.late_count = std::max<std::int64_t>(0, late - prev_late_);
    sec.moves = std::max<std::int64_t>(0, st.late_moves - prev_moves_);
    sec.gaps = std::max<std::int64_t>(0, st.sound_gaps - prev_gaps_);
    sec.holds = std::max<std::int64_t>(0, st.holds - prev_holds_);
  }
  // The bases move on even in seconds that are not counted, so what happens in a long loss does
  // not pile up in the next counted second.
  have_prev_ = true;
  prev_missing_ = missing;
  prev_late_ = late;
  prev_moves_ = st.late_moves;
  prev_gaps_ = st.sound_gaps;
  prev_holds_ = st.holds;
  const bool counted = receiving || (st.feed_state == 2 && now - st.feed_state_since < kCountedAfterLossS);
  if (counted) {
    sec.fps = st.sound_only ? -1 : st.fps;
    sec.late = st.late_ms;
    sec.gap_ms = st.longest_gap_ms;
    sec.lost = st.feed_state == 2;
    // The longest gap is used up here. In seconds that are not counted it stays in the state and
    // reaches the next counted one.
    st.longest_gap_ms = 0;
    const std::string av = sync_offset(st.beep_times, st.flash_times);
    if (!av.empty()) {
      sec.av_ms = std::atof(av.c_str());
      sec.av_present = true;
    }
    if (sec.gap_ms > 500) {
      const int hold = !st.sound_only && now - st.picture_at > 0.4 ? 1 : 0;
      live.push_back(stamped(format(
          "gap %.0f ms: decoder errors %lld, packets without a picture %lld, missing %lld, late %lld, clock moves "
          "%lld, clock gaps %lld, holds %lld, hold %d, brb %d",
          sec.gap_ms, static_cast<long long>(st.decoder_errors), static_cast<long long>(st.packets_without_decoder), static_cast<long long>(sec.missing),
          static_cast<long long>(sec.late_count), static_cast<long long>(sec.moves),
          static_cast<long long>(sec.gaps), static_cast<long long>(sec.holds), hold, st.feed_state == 2 ? 1 : 0)));
    }
    count_second(sec, live, now);
  }
  const kvsupport::MinuteStats& m = minute_;
  const kvsupport::SessionStats& ss = session_;
  // The session holds finished minutes, so adding the open minute gives current totals. summarize
  // empties the minute as it folds it in, so nothing is counted twice.
  std::string json = format(
      "\"dc_live_min\":%d,\"dc_live_drop\":%lld,\"dc_live_late\":%lld,\"dc_live_moves\":%lld,\"dc_live_gap_ms\":%.1f,"
      "\"dc_live_lost_s\":%d,\"dc_live_pauses\":%d,\"dc_live_restart_gap_ms\":%.1f",
      ss.minutes, static_cast<long long>(ss.dropped + m.missing + m.late), static_cast<long long>(ss.late_total + m.late),
      static_cast<long long>(ss.moves_total + m.moves), std::max(ss.worst_gap_ms, m.gap_max_ms),
      ss.lost_seconds_total + m.lost_seconds, ss.pauses, ss.restart_gap_ms);
  if (ss.delay_min >= 0)
    json += format(",\"dc_live_dmin\":%.0f,\"dc_live_dmax\":%.0f", ss.delay_min, ss.delay_max);
  // The status reply appends it after its own members: it starts with the separating comma.
  st.drop_check = "," + json;
  if (st.feed_state == 2) st.push_feed_health(-1.0f);
  return stats_text;
}

// The two status lines the plug-in shows for the feed.
void StatusMonitor::status_lines(const State& st, double now, std::string& line1, std::string& line2) const {
  const std::string& name = st.active_name;
  const double level = st.game_db;
  const char* tick = "✔";
  if (st.feed_state == 1) {
    // A last_gap_at of 0 means no gap so far and is passed on as one a very long time ago.
    const bool weak = kvcapture::feed_weak(st.sound_only, st.fps, st.nominal_fps,
                                           st.last_gap_at > 0 ? now - st.last_gap_at : 1e9);
    line1 = format("From %s · %s · %s", name.c_str(), s_.network_text.c_str(), weak ? "Weak" : "Good");
  } else if (st.feed_state == 2) {
    line1 = st.sound_only ? format("Lost the sound from %s · your capture card still shows the picture", name.c_str())
                          : format("Lost the feed from %s · showing Be Right Back", name.c_str());
  } else {
    line1 = format("Waiting for %s to start sending", name.c_str());
  }
  if (st.sound_only && st.feed_state == 1) {
    // The tick uses a lower limit than the meter: at -65 dB the meter is empty but the tick shows.
    line2 = format("🎮 Picture from your capture card   🔊 Game sound %s %s", level_meter(level).c_str(),
                   level > -70 ? tick : "-");
  } else {
    // A sound-only feed that is waiting or lost also ends up here, with dashes in place of both
    // ticks.
    const bool receiving = st.feed_state == 1;
    line2 = format("🎮 Game %.0f a second %s   🔊 Game sound %s %s", st.fps, receiving ? tick : "-",
                   level_meter(level).c_str(), receiving && !st.sound_only && level > -70 ? tick : "-");
  }
}

// Now and then, the OBS PC's free disk space, as OBS last reported it.
void StatusMonitor::print_disk_space(double now, std::uint64_t now_ns) {
  if (now < next_disk_) return;
  next_disk_ = now + kDiskEveryS;
  ObsBlockHolder obs = open_obs_block();
  DiskRecord d;
  // The print time moves only after a successful read, so a missing or stale record is tried again
  // in 5 s instead of 10 minutes. Its start value of -1e9 lets the first good record print at
  // once.
  if (now - last_disk_print_ >= kDiskPrintEveryS && obs_disk_space(obs.view(), now_ns, kDiskMaxAgeNs, d)) {
    std::string text = "Disk:";
    bool first = false;
    if (d.system_drive) {
      text += format(" %c: %.1f GB free of %.0f GB", d.system_drive, d.system_free_gib, d.system_size_gib);
      first = true;
    }
    // When recordings go to the system drive, it is listed once.
    if (d.recording_drive && d.recording_drive != d.system_drive)
      text += format("%s %c: %.1f GB free of %.0f GB", first ? ";" : "", d.recording_drive, d.recording_free_gib,
                     d.recording_size_gib);
    emit(text + "\n");
    last_disk_print_ = now;
  }
}

void StatusMonitor::cycle() {
  kvbridge::RxBlock* main = s_.main;
  if (!main) return;
  const std::uint64_t now_ns = s_.clock->mono_ns();
  const double now = static_cast<double>(now_ns) / 1e9;

  if (now - last_card_check_ >= 1.0) {
    // The first check has no earlier time to measure from and reports 1 s.
    const double elapsed = last_card_check_ > 0 ? now - last_card_check_ : 1.0;
    last_card_check_ = now;
    if (s_.card_sound_check) s_.card_sound_check(elapsed);
  }

  std::vector<std::string> lines;     // console lines, printed after the lock
  std::vector<std::string> live;      // live statistics lines (logged and printed)
  std::string stats_text;
  bool per_second = false;
  std::uint32_t feed_state = 0;
  std::string line1, line2, name;
  bool loss_counted = false;
  {
    State& st = state();
    std::lock_guard<std::mutex> lock(st.mutex);
    loss_counted = judge_feed_loss(st, now, lines);
    if (now >= next_second_) {
      per_second = true;
      // Counting on from now rather than from the due time means a stalled thread takes one second
      // late instead of a burst of them.
      next_second_ = now + 1;
      stats_text = take_second(st, now, live);
    }
    feed_state = static_cast<std::uint32_t>(st.feed_state);
    name = st.active_name;
    status_lines(st, now, line1, line2);
  }
  kvbridge::rx_write_status(main, s_.aux, static_cast<std::int64_t>(now_ns), feed_state, line1, line2, name);
  // A Remote gaming PC's media key expires from the time its feed stops.
  kvrw::live().note_feed_live(feed_state == 1);

  if (loss_counted && s_.feed_loss_counted) s_.feed_loss_counted();
  for (const std::string& l : lines) emit(l);
  if (!per_second) return;
  if (s_.ring && s_.ring->valid())
    write_stats_record(*s_.ring, static_cast<std::uint64_t>(s_.clock->unix_ms() / 1000), stats_text);
  for (const std::string& l : live) {
    if (s_.live_log) s_.live_log(l);
    emit(l);
  }
  print_disk_space(now, now_ns);
  if (s_.once_a_second) s_.once_a_second();
}

void status_monitor_main(MonitorSetup setup) {
  // Both values are copied out before setup is moved into the monitor. The loop checks stop and
  // deadline before its sleep, so one more cycle can run after either comes true.
  const kvos::Clock* clock = setup.clock;
  const double deadline = setup.deadline;
  StatusMonitor monitor(std::move(setup));
  for (;;) {
    if (stop_requested.load()) return;
    if (deadline > 0 && static_cast<double>(clock->mono_ns()) / 1e9 >= deadline) return;
    kvos::sleep_ms(50);
    monitor.cycle();
  }
}

}  // namespace kvrx
