/*
 * Reduces the sound of tapped OBS sources and mix tracks to one mean absolute level per
 * millisecond and hands out stretches of those levels. Starting prepares empty rings and then
 * registers the taps. OBS calls the taps with packets, which pass through feed into
 * envelope_ring_add under the capture lock, and the window readers take the same lock. Stopping
 * removes the taps first and drops the rings afterwards.
 */
#include "plugin/music/envelope.h"

#include <obs.h>
#include <util/platform.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "plugin/audio/audio_items.h"
#include "plugin/core/obs_boundary.h"
#include "plugin/core/obs_compat.h"

namespace kvmusic {
namespace {

// Overlap up to this far back is tolerated; those late frames are added to the millisecond in
// progress, because finished ones are not reopened.
constexpr std::int64_t kBehindMs = 50;
constexpr std::int64_t kAheadMs = 2000;
constexpr std::int64_t kGapMs = 2;
constexpr std::int64_t kRecentMs = 300;

// Leaves the old values and the running totals in place. The values cannot be read again, since
// oldest_ms restarts at the next frame, and the totals go on describing the whole capture.
void ring_empty(EnvelopeRing& r) {
  r.oldest_ms = r.current_ms = r.gap_ms = 0;
  r.sum = 0;
  r.count = 0;
}

// Each slot's tap gets its slot number as its parameter; the values live for the program's life.
constexpr std::uintptr_t kSlotParams[kSlots] = {0, 1, 2, 3, 4, 5};

// obs_time and feed each take the capture lock. The time is worked out as an argument, before feed
// is entered, so the lock is not taken twice at once.
void source_tap(void* param, obs_source_t*, const audio_data* data, bool muted) {
  kvplugin::from_obs("the music check's source tap", [&] {
    const int slot = static_cast<int>(*static_cast<const std::uintptr_t*>(param));
    MusicCapture& c = music_capture();
    c.feed(slot, reinterpret_cast<const float* const*>(data->data), data->frames,
           c.obs_time(slot, data->timestamp, data->frames, os_gettime_ns()), muted);
  });
}

// Track rings follow the source rings, so mix 2 lands in ring 8. Mix timestamps are used as they
// come, without the clock placement that sources need.
void mix_track_tap(void* param, size_t mix, audio_data* data) {
  kvplugin::from_obs("the music check's track tap", [&] {
    (void)param;
    if (mix > 5) return;
    music_capture().feed(kSlots + static_cast<int>(mix), reinterpret_cast<const float* const*>(data->data),
                         data->frames, data->timestamp, false);
  });
}

// Also turns away the empty text, so a caller can leave a slot unused. Upper-case digits pass
// here, unlike in check_uuid_ok.
bool slot_uuid_ok(const std::string& uuid) {
  if (uuid.size() < 8 || uuid.size() > 40) return false;
  for (char c : uuid)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-')) return false;
  return true;
}

}  // namespace

// Averages the absolute values over the channels for each frame, then over the frames of each
// millisecond. A millisecond is stored when a frame of a later one arrives, so current_ms is still
// being summed and has no readable value yet.
void envelope_ring_add(EnvelopeRing& r, const float* const* planes, int channels, std::uint32_t frames,
                       std::uint64_t timestamp_ns, std::uint32_t rate, bool muted) {
  if (channels < 1 || rate < 1 || frames == 0) return;
  const int used = std::min(channels, 8);
  for (int c = 0; c < used; ++c)
    if (!planes[c]) return;
  if (r.current_ms != 0) {
    const std::int64_t d = static_cast<std::int64_t>(timestamp_ns / 1'000'000ull);
    // With current_ms at 11999, a packet at 14999 or 11899 restarts the ring and one at 12009
    // marks a gap. One at 12001 does neither, and the single missing millisecond simply becomes 0.
    if (d < r.current_ms - kBehindMs || d > r.current_ms + kAheadMs) {
      r.restarts++;
      ring_empty(r);
    } else if (d > r.current_ms + kGapMs) {
      r.gap_ms = d;
    }
  }
  r.frames += frames;
  if (muted) r.muted_frames += frames;
  for (std::uint32_t k = 0; k < frames; ++k) {
    // Each frame is timed from the packet's own stamp, so rounding does not build up. At 48000 Hz,
    // frame 47 is 979,166 ns in and frame 48 begins the next millisecond.
    const std::int64_t f =
        static_cast<std::int64_t>((timestamp_ns + static_cast<std::uint64_t>(k) * 1'000'000'000ull / rate) / 1'000'000ull);
    if (r.current_ms == 0) r.oldest_ms = r.current_ms = f;
    if (f > r.current_ms) {
      r.values[r.current_ms % kRingMs] = r.count ? static_cast<float>(r.sum / r.count) : 0.0f;
      // A long hole writes each slot of the ring at most once.
      const std::int64_t first_hole = std::max(r.current_ms + 1, f - kRingMs);
      for (std::int64_t m = first_hole; m < f; ++m) r.values[m % kRingMs] = 0.0f;
      // Readable history stays 100 ms shorter than the ring, so a slot is out of reach before it
      // is written again.
      if (r.oldest_ms < f - kRingWindowMax) r.oldest_ms = f - kRingWindowMax;
      r.sum = 0;
      r.count = 0;
      r.current_ms = f;
    }
    float total = 0;
    for (int c = 0; c < used; ++c) {
      const float v = planes[c][k];
      // A skipped sample still counts in the divisor and so acts as silence. Added to the sum, one
      // NaN would spoil the whole millisecond.
      if (!std::isfinite(v)) {
        r.non_finite++;
        continue;
      }
      const float a = std::fabs(v);
      total += a;
      if (a > r.peak) r.peak = a;
    }
    r.count++;
    r.sum += total / static_cast<float>(used);
  }
}

bool envelope_ring_window(const EnvelopeRing& r, std::int64_t end_ms, int length, float* out) {
  const std::int64_t start = end_ms - length;
  if (length < 1 || length > kRingWindowMax || r.current_ms == 0) return false;
  // Refuses a gap inside the window or after it; start must lie beyond gap_ms. Keeping the latest
  // gap is enough, because a window that starts after it also starts after the earlier ones.
  if (r.gap_ms != 0 && r.gap_ms >= start) return false;
  // end_ms is exclusive, so current_ms may equal it: ending at 6999 with length 1400 reads 5599 to
  // 6998.
  if (start < r.oldest_ms || r.current_ms < end_ms) return false;
  for (std::int64_t m = start; m < end_ms; ++m) *out++ = r.values[m % kRingMs];
  return true;
}

MusicCapture& music_capture() {
  static MusicCapture capture;
  return capture;
}

void MusicCapture::start_detached(std::uint32_t rate, int channels, int seconds, std::uint64_t now_ns) {
  stop();
  // Allocated before the lock is taken, so the audio thread waits for a pointer move and not for
  // clearing the rings.
  auto rings = std::make_unique<EnvelopeRing[]>(kRings);
  std::memset(static_cast<void*>(rings.get()), 0, sizeof(EnvelopeRing) * kRings);
  if (seconds < 1 || seconds > 120) seconds = 120;
  std::lock_guard<std::mutex> hold(lock_);
  rings_ = std::move(rings);
  std::fill(std::begin(clocks_), std::end(clocks_), kvaudio::SourceClock{});
  rate_ = rate;
  channels_ = channels;
  end_ns_ = now_ns + static_cast<std::uint64_t>(seconds) * 1'000'000'000ull;
  running_ = rate >= 1 && channels >= 1;
}

int MusicCapture::start(const std::string* uuids, int count, std::uint32_t track_mask, int seconds) {
  obs_audio_info oai{};
  const bool have_audio = obs_get_audio_info(&oai);
  start_detached(have_audio ? oai.samples_per_sec : 0, have_audio ? static_cast<int>(audio_output_get_channels(obs_get_audio())) : 0,
                 seconds, os_gettime_ns());
  // Without OBS audio the rate and channel count are 0, which leaves running_ false; stop then
  // drops the rings just made.
  if (!running()) {
    stop();
    return 0;
  }
  int taps = 0;
  for (int i = 0; i < std::min(count, kSlots); ++i) {
    if (!slot_uuid_ok(uuids[i])) continue;
    bool earlier = false;
    for (int j = 0; j < i; ++j) earlier = earlier || (weak_[j] && uuids_[j] == uuids[i]);
    if (earlier) continue;
    obs_source_t* source = kvcompat::source_by_uuid(uuids[i].c_str());
    if (!source) continue;
    // The lookup handed over a reference, so each path from here has to release it.
    if (kvaudio::skip_in_audio_list(source)) {
      obs_source_release(source);
      continue;
    }
    uuids_[i] = uuids[i];
    // A weak reference lets the source be destroyed while it is tapped.
    weak_[i] = obs_source_get_weak_source(source);
    obs_source_add_audio_capture_callback(source, source_tap, const_cast<std::uintptr_t*>(&kSlotParams[i]));
    obs_source_release(source);
    tapped_slots_ |= 1u << i;
    ++taps;
  }
  for (int t = 0; t < kTracks; ++t) {
    if (!(track_mask & (1u << t))) continue;
    obs_add_raw_audio_callback(static_cast<size_t>(t), nullptr, mix_track_tap, nullptr);
    tapped_tracks_ |= 1u << t;
    ++taps;
  }
  if (taps == 0) stop();
  return taps;
}

// Can be called repeatedly. The taps are removed without holding lock_, because a tap waits for
// that lock while OBS is calling it, and removal could then wait on the tap for good.
void MusicCapture::stop() {
  for (int i = 0; i < kSlots; ++i) {
    if (!weak_[i]) continue;
    if (obs_source_t* source = obs_weak_source_get_source(weak_[i])) {
      obs_source_remove_audio_capture_callback(source, source_tap, const_cast<std::uintptr_t*>(&kSlotParams[i]));
      obs_source_release(source);
    }
    obs_weak_source_release(weak_[i]);
    weak_[i] = nullptr;
    uuids_[i].clear();
  }
  for (int t = 0; t < kTracks; ++t)
    if (tapped_tracks_ & (1u << t)) obs_remove_raw_audio_callback(static_cast<size_t>(t), mix_track_tap, nullptr);
  tapped_slots_ = tapped_tracks_ = 0;
  // Declared outside the locked block, so the memory is freed after the lock is released.
  std::unique_ptr<EnvelopeRing[]> rings;
  {
    std::lock_guard<std::mutex> hold(lock_);
    rings = std::move(rings_);
    running_ = false;
  }
}

bool MusicCapture::running() {
  std::lock_guard<std::mutex> hold(lock_);
  return running_;
}

bool MusicCapture::life_over(std::uint64_t now_ns) {
  bool over;
  {
    std::lock_guard<std::mutex> hold(lock_);
    over = running_ && now_ns > end_ns_;
  }
  // stop takes the same non-recursive lock, so it has to run after the block above has let go.
  if (over) stop();
  return over;
}

void MusicCapture::feed(int ring, const float* const* planes, std::uint32_t frames, std::uint64_t timestamp_ns,
                        bool muted) {
  std::lock_guard<std::mutex> hold(lock_);
  // Checking the end time here stops the recording on time even if life_over is called late.
  if (!running_ || !rings_ || ring < 0 || ring >= kRings || os_gettime_ns() > end_ns_) return;
  envelope_ring_add(rings_[ring], planes, channels_, frames, timestamp_ns, rate_, muted);
}

std::uint64_t MusicCapture::obs_time(int slot, std::uint64_t timestamp_ns, std::uint32_t frames, std::uint64_t now_ns) {
  std::lock_guard<std::mutex> hold(lock_);
  if (slot < 0 || slot >= kSlots) return timestamp_ns;
  const std::int64_t placed = clocks_[slot].place(static_cast<std::int64_t>(timestamp_ns), static_cast<int>(frames),
                                                  static_cast<int>(rate_), static_cast<std::int64_t>(now_ns));
  // A negative time cast to unsigned would become a huge one, so it is held at 0.
  return placed > 0 ? static_cast<std::uint64_t>(placed) : 0;
}

bool MusicCapture::window(int ring, std::int64_t end_ms, int length, float* out) {
  std::lock_guard<std::mutex> hold(lock_);
  if (!running_ || !rings_ || ring < 0 || ring >= kRings) return false;
  return envelope_ring_window(rings_[ring], end_ms, length, out);
}

bool MusicCapture::recent_window(int ring, std::int64_t end_ms, float* out) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (!running_ || !rings_ || ring < 0 || ring >= kRings) return false;
    const EnvelopeRing& r = rings_[ring];
    if (r.frames == 0 || r.current_ms < end_ms || r.current_ms > end_ms + kRecentMs) return false;
  }
  // window locks again, so the block above must end first. A stop in between makes it return
  // false.
  return window(ring, end_ms, kWindowMs, out);
}

EnvelopeRing* MusicCapture::ring_for_test(int ring) {
  std::lock_guard<std::mutex> hold(lock_);
  // The pointer outlives the lock but not the rings: the next stop or start frees them.
  return rings_ && ring >= 0 && ring < kRings ? &rings_[ring] : nullptr;
}

}  // namespace kvmusic
