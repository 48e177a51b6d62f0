/*
 * Measures how far the sound trails or leads the picture by matching flashes in a brightness trace
 * with beeps in a sound trace. dongle_sync_start clears the recording and sets a deadline, the
 * record functions append to it, and sync_check_deadline passes it to sync_analyse, stores the
 * outcome in the engine and clears it again. The analysis keeps the longest run of beeps in the
 * clip's rhythm, evens out the frame times, finds the flashes and pairs the two lists. Both
 * detectors must be set beforehand, or the analysis ends in a failure.
 */
#include "plugin/dongle/dongle_sync.h"

#include <algorithm>
#include <atomic>
#include <cmath>

#include "plugin/dongle/dongle_commands.h"
#include "plugin/dongle/engine.h"

namespace kvdongle {
namespace {

constexpr int kMaxFound = 64;
// The clip's intervals differ by at least 200 ms, so with 25 ms either side a gap can fit no more
// than one of them.
constexpr double kIntervalSlackMs = 25;
constexpr std::int64_t kPairWindowNs = 500'000'000;
constexpr double kAgreeMs = 4;
// One minimum for three steps: beeps in the run, beeps paired with a flash, and pairs close to the
// median.
constexpr int kNeeded = 4;

std::atomic<decltype(KvdSyncDetectors::flash_onsets)> g_flash{nullptr};
std::atomic<decltype(KvdSyncDetectors::beep_edges)> g_beep{nullptr};

SyncResult failed(const char* why) {
  SyncResult r;
  r.why = why;
  return r;
}

// Needs a sorted, non-empty list: for zero values n / 2 - 1 would wrap. sync_match calls it with
// at least kNeeded values.
double median_sorted(const std::vector<double>& v) {
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The sample position v (from the first sample) on the capture clock, through the block it fell in.
std::int64_t capture_time(const SyncRecording& r, double v) {
  if (r.block_pos.empty()) return std::llround(v * 1e9 / r.rate);
  std::size_t lo = 0, hi = r.block_pos.size();  // last index with block_pos <= v lies in [lo, hi)
  // With blocks at 0, 480 and 960, v = 500 moves lo to 1 (480 <= 500), then hi to 2 (960 > 500),
  // and block 1 is the answer.
  while (hi - lo > 1) {
    const std::size_t mid = (lo + hi) / 2;
    if (static_cast<double>(r.block_pos[mid]) <= v) lo = mid; else hi = mid;
  }
  // Counting from the block's own stamp keeps gaps between blocks out of the result. For v = 500
  // in the block at 480, 20 samples at 48 kHz add 416,667 ns.
  return r.block_ns[lo] + std::llround((v - static_cast<double>(r.block_pos[lo])) * 1e9 / r.rate);
}

}  // namespace

void set_dongle_sync_detectors(const KvdSyncDetectors& d) {
  g_flash.store(d.flash_onsets);
  g_beep.store(d.beep_edges);
}

KvdSyncDetectors dongle_sync_detectors() {
  KvdSyncDetectors d;
  d.flash_onsets = g_flash.load();
  d.beep_edges = g_beep.load();
  return d;
}

void sync_reset(SyncRecording& r) { r = SyncRecording{}; }

void sync_append_frame(SyncRecording& r, std::int64_t time_ns, double mean_luma) {
  if (r.frame_times.size() >= kSyncMaxFrames) return;
  if (r.frame_times.empty()) {
    r.frame_times.reserve(1024);
    r.frame_luma.reserve(1024);
  }
  r.frame_times.push_back(time_ns);
  r.frame_luma.push_back(mean_luma);
}

void sync_append_sound(SyncRecording& r, std::int64_t block_ns, const std::int16_t* samples, std::int32_t frames,
                       std::int32_t channels) {
  if (!samples || frames <= 0 || channels <= 0 || r.block_pos.size() >= kSyncMaxBlocks) return;
  const std::size_t cap = static_cast<std::size_t>(r.rate) * kSyncMaxSamplesPerSecond;
  // A block that would pass the cap is refused whole, before its index entry is made, so block_pos
  // and block_ns never describe samples that aren't there.
  if (r.samples.size() + static_cast<std::size_t>(frames) > cap) return;
  if (r.samples.empty()) r.samples.reserve(192000);
  r.block_pos.push_back(static_cast<std::int64_t>(r.samples.size()));
  r.block_ns.push_back(block_ns);
  // Averages the channels and scales to -1..1 in one factor: stereo 16384 + 16384 gives 32768 /
  // 65536 = 0.5.
  const float scale = 1.0f / (static_cast<float>(channels) * 32768.0f);
  for (std::int32_t f = 0; f < frames; ++f) {
    std::int32_t sum = 0;
    for (std::int32_t c = 0; c < channels; ++c) sum += samples[static_cast<std::size_t>(f) * channels + c];
    r.samples.push_back(static_cast<float>(sum) * scale);
  }
}

// o must not overlap t, since the last loop still reads t[0] after writing o[0].
void sync_fit_frame_times(const std::int64_t* t, int n, double fps, std::int64_t* o) {
  if (n <= 0) return;
  double period = 1e9 / (fps > 0 ? fps : 60);
  double offset = 0;
  std::vector<double> y(static_cast<std::size_t>(n));
  std::vector<double> k(static_cast<std::size_t>(n));
  std::vector<char> in(static_cast<std::size_t>(n), 1);
  for (int i = 0; i < n; ++i) {
    y[i] = static_cast<double>(t[i] - t[0]);
    // The nearest grid index, not the frame's number: at 60 fps a frame 50 ms after the first gets
    // 3 even if those between were lost.
    k[i] = std::floor(y[i] / period + 0.5);
  }
  for (int fit = 0; fit < 3; ++fit) {
    double count = 0, sk = 0, skk = 0, sy = 0, sky = 0;
    for (int i = 0; i < n; ++i) {
      if (!in[i]) continue;
      count += 1;
      sk += k[i];
      skk += k[i] * k[i];
      sy += y[i];
      sky += k[i] * y[i];
    }
    const double det = count * skk - sk * sk;
    // Too few frames, or all on one index, give no usable line; the period and offset reached so
    // far then stand.
    if (count < 8 || det <= 0) break;
    period = (count * sky - sy * sk) / det;
    offset = (sy - period * sk) / count;
    for (int i = 0; i < n; ++i) {
      k[i] = std::floor((y[i] - offset) / period + 0.5);
      // Frames more than a third of a period off (5.6 ms at 60 Hz) sit out the next fit, but are
      // judged again after it and still get a grid time at the end.
      in[i] = std::fabs(y[i] - (k[i] * period + offset)) < period / 3;
    }
  }
  for (int i = 0; i < n; ++i) o[i] = t[0] + std::llround(period * k[i] + offset);
}

std::vector<std::int64_t> sync_beep_times(const SyncRecording& r) {
  const KvdSyncDetectors det = dongle_sync_detectors();
  if (!det.beep_edges || r.samples.empty()) return {};
  std::int64_t found[kMaxFound];
  // With start 0 the detector's times count from the first sample; they are turned back into
  // sample positions for capture_time to place on the capture clock.
  const int heard = det.beep_edges(r.samples.data(), static_cast<std::int64_t>(r.samples.size()), r.rate, 0, found,
                                   kMaxFound);
  std::vector<std::int64_t> beeps;
  for (int i = 0; i < heard; ++i) beeps.push_back(capture_time(r, static_cast<double>(found[i]) * r.rate / 1e9));
  return beeps;
}

int sync_best_run(const std::vector<std::int64_t>& beeps, int& start) {
  int best = 0;
  start = 0;
  const int n = static_cast<int>(beeps.size());
  // u is the run's second beep, so beeps[j - 1] exists; p is the interval its first gap is tried
  // against. Of equally long runs the earliest wins.
  for (int u = 1; u <= n; ++u) {
    for (int p = 0; p < 4; ++p) {
      int len = 1;
      for (int j = u, q = p; j < n && q < 4; ++j, ++q) {
        const double gap = static_cast<double>(beeps[j] - beeps[j - 1]) / 1e6;
        if (std::fabs(gap - kBeepIntervalsMs[q]) > kIntervalSlackMs) break;
        ++len;
      }
      if (len > best) {
        best = len;
        start = u - 1;
      }
    }
  }
  return best;
}

SyncResult sync_match(const std::int64_t* beeps, int beep_count, const std::int64_t* flashes, int flash_count) {
  std::vector<double> d;
  for (int b = 0; b < beep_count; ++b) {
    int nearest = -1;
    std::int64_t nearest_gap = 0;
    for (int f = 0; f < flash_count; ++f) {
      const std::int64_t gap = std::llabs(beeps[b] - flashes[f]);
      if (nearest < 0 || gap < nearest_gap) {
        nearest = f;
        nearest_gap = gap;
      }
    }
    // Beep minus flash: positive means the sound comes after the picture.
    if (nearest >= 0 && nearest_gap <= kPairWindowNs) d.push_back(static_cast<double>(beeps[b] - flashes[nearest]) / 1e6);
  }
  if (static_cast<int>(d.size()) < kNeeded)
    return failed("No flashes seen with the beeps: is the sync clip on screen, full screen?");
  std::vector<double> sorted = d;
  std::sort(sorted.begin(), sorted.end());
  const double m = median_sorted(sorted);
  int agreeing = 0;
  double spread = 0;
  for (double v : d) {
    if (std::fabs(v - m) <= kAgreeMs) {
      ++agreeing;
      spread = std::max(spread, std::fabs(v - m));
    }
  }
  if (agreeing < kNeeded) return failed("The flashes and beeps don't line up the same way each time: try again.");
  SyncResult ok;
  ok.ok = true;
  ok.offset_ms = m;
  ok.spread_ms = spread;
  return ok;
}

SyncResult sync_analyse(const SyncRecording& r, double fps) {
  const KvdSyncDetectors det = dongle_sync_detectors();
  if (static_cast<std::int64_t>(r.samples.size()) < r.rate || r.frame_times.size() < 60)
    return failed("Not enough picture or sound recorded.");
  // Checked before sync_beep_times, whose empty list for a missing detector would otherwise be
  // reported as silence.
  if (!det.beep_edges || !det.flash_onsets) return failed("The sync test's detectors aren't loaded in this plug-in.");
  const std::vector<std::int64_t> beeps = sync_beep_times(r);
  if (beeps.empty()) return failed("No beeps heard: is the sound coming through the dongle?");
  int start = 0;
  const int best = sync_best_run(beeps, start);
  if (best < kNeeded) return failed("Heard sound, but not the sync clip's beeps: is the sync clip playing?");
  const int frames = static_cast<int>(r.frame_times.size());
  std::vector<std::int64_t> fitted(static_cast<std::size_t>(frames));
  sync_fit_frame_times(r.frame_times.data(), frames, fps, fitted.data());
  std::int64_t flashes[kMaxFound];
  const int seen = det.flash_onsets(fitted.data(), r.frame_luma.data(), frames, flashes, kMaxFound);
  // Beeps outside the rhythmic run are left out, so stray sounds there can't form pairs.
  return sync_match(beeps.data() + start, best, flashes, seen);
}

std::string dongle_sync_start(KvdEngine& e) {
  if (e.live.load()) return dongle_error_reply("Not while you're live: the sync clip's beeps would be on stream.");
  // Takes state_mutex itself, so a caller already holding it would deadlock.
  std::lock_guard<std::mutex> lock(e.state_mutex);
  if (e.device_id.empty()) return dongle_error_reply("Pick a dongle first.");
  const std::int64_t now = KvdEngine::now_ns();
  // A test past its time that nothing ended (no sound came) gives way to a new one.
  if (e.test_state == "running" && now <= e.test_deadline_ns) return dongle_ok_reply("");
  sync_reset(e.sync);
  e.test_state = "running";
  e.test_deadline_ns = now + kSyncRecordNs;
  return dongle_ok_reply("");
}

// Doesn't look at test_state, and neither does sync_record_sound: the caller decides when to
// record.
void sync_record_frame(KvdEngine& e, std::int64_t time_ns, double mean_luma) {
  sync_append_frame(e.sync, time_ns, mean_luma);
}

void sync_record_sound(KvdEngine& e, std::int64_t block_ns, const std::int16_t* samples, std::int32_t frames,
                       std::int32_t channels) {
  sync_append_sound(e.sync, block_ns, samples, frames, channels);
}

void sync_check_deadline(KvdEngine& e, std::int64_t now_ns) {
  if (e.test_state != "running" || now_ns <= e.test_deadline_ns) return;
  SyncResult r;
  if (e.sync.samples.empty()) {
    r.why = "No sound from the dongle.";
  } else {
    r = sync_analyse(e.sync, e.fps > 0 ? e.fps : 60);
  }
  if (r.ok) {
    e.test_state = "done";
    e.test_offset_ms = r.offset_ms;
    e.test_spread_ms = r.spread_ms;
    // The correction is the measured delay negated: sound 83 ms late gives -83. It must be set
    // before the settings are saved.
    e.sound_offset_ms = -r.offset_ms;
    kvd_settings_save(e);
  } else {
    e.test_state = "failed";
    e.test_error = r.why.substr(0, 119);
  }
  sync_reset(e.sync);
}

}  // namespace kvdongle
