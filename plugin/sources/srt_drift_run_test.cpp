// Hours of an SRT connection in virtual time: a sender whose clock runs 100 ppm fast or slow, with
// network jitter and a few bursts, sends one video stream and two sound tracks; everything goes
// through the sender timeline, the sound output's resamplers and the picture due rule. Every 10 s of
// sender time the sender marks the same moment with a click in both sound tracks and a flash
// picture: the click and the flash must leave within one frame of each other, all the way through.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "plugin/sources/srt_arrivals_test_support.h"
#include "plugin/sources/srt_sound.h"
#include "plugin/sources/srt_timeline.h"
#include "testing/sanitizer.h"

namespace kvsources {
namespace {

constexpr std::int64_t ms = 1'000'000;
constexpr std::int64_t sec = 1'000'000'000;
constexpr std::int64_t k_frame = 16'666'667;  // OBS's frame interval at 60 fps
constexpr int k_rate = 8000;                  // the sound tracks' rate (the resamplers' work sets the run time)
constexpr std::int64_t k_marker_every = 10 * sec;
#if defined(KV_ADDRESS_SANITIZER)
constexpr std::int64_t k_run = 30 * 60 * sec;  // the instrumented build runs half an hour
#else
constexpr std::int64_t k_run = 6 * 3600 * sec;
#endif

// Finds the clicks in each track's output: the loudest sample of each run of loud ones.
struct ClickSink final : SrtSoundSink {
  struct Track {
    std::vector<std::int64_t> clicks;
    bool open = false;
    float peak = 0;
    std::int64_t peak_at = 0, last_loud = 0;
  };
  Track tracks[2];
  void sound_chunk(int track, const float* const* planes, int, int frames, int rate, std::int64_t local) override {
    Track& t = tracks[track];
    for (int i = 0; i < frames; ++i) {
      const float v = std::fabs(planes[0][i]);
      if (v < 0.5f) continue;
      const std::int64_t at = local + std::llround(i * 1e9 / rate);
      if (t.open && at - t.last_loud > 100 * ms) finish(t);
      if (!t.open || v > t.peak) {
        t.peak = v;
        t.peak_at = at;
      }
      t.open = true;
      t.last_loud = at;
    }
  }
  static void finish(Track& t) {
    if (t.open) t.clicks.push_back(t.peak_at);
    t.open = false;
    t.peak = 0;
  }
};

struct Restarts final : SrtTimelineRestart {
  SrtSoundOut* sound = nullptr;
  int flushes = 0, forgets = 0;
  void flush_pictures() override { ++flushes; }
  void remake_resamplers() override { sound->remake_resamplers(); }
  void forget_sound_times() override { ++forgets; }
  void clock_moved(std::int64_t from, std::int64_t by) override { sound->delay_from(from, by); }
};

void drift_run(double ppm) {
  kvtest::SrtArrivalPlan plan;
  plan.seed = ppm > 0 ? 7 : 11;
  plan.ppm = ppm;
  plan.network = 30 * ms;
  plan.jitter = 5 * ms;
  plan.tracks = {{0, true}, {1, false, k_rate, 1024, 0}, {2, false, k_rate, 1024, 4 * ms}};
  for (std::int64_t at : {10 * 60 * sec, 3600 * sec, 9000 * sec, 14400 * sec, 19800 * sec})
    plan.holds.push_back({plan.start_local + at, plan.start_local + at + 30 * ms});  // bursts
  const std::int64_t sender_start = plan.sender_start;
  kvtest::SrtArrivals arrivals(plan);

  SrtTimeline timeline(60 * ms);
  ClickSink sink;
  SrtSoundOut sound(timeline, sink);
  Restarts restarts;
  restarts.sound = &sound;
  timeline.timeline_attach(restarts);

  std::vector<float> silence(1024, 0.0f), with_click(1024, 0.0f);
  std::vector<std::int64_t> flashes;  // output time of each flash picture, in marker order
  std::int64_t pictures_dropped_after_lock = 0;
  std::int32_t gaps_at_lock[2] = {}, resets_at_lock[2] = {};
  std::int64_t lock_at = 0;
  double worst_hold = 0;
  std::int32_t most_filled = 0;
  const auto wall = std::chrono::steady_clock::now();

  for (;;) {
    const kvtest::SrtArrival a = arrivals.next();
    if (a.sent - plan.start_local >= k_run) break;
    const std::int64_t now = a.local;
    timeline.timeline_packet(a.track, a.sender, now, restarts);
    if (timeline.locked() && lock_at == 0) {
      lock_at = now;
      for (int k = 0; k < 2; ++k) {
        gaps_at_lock[k] = sound.stats().gaps_filled[k];
        resets_at_lock[k] = sound.stats().resets[k];
      }
    }
    if (a.video) {
      // Decoded at once, queued, and handed to OBS when the due rule says so (or at once when
      // that moment has passed already).
      if (!timeline.started() || timeline.warming()) continue;
      const std::int64_t local = timeline.timeline_to_local(a.sender, now);
      if (local == 0) {
        pictures_dropped_after_lock += lock_at != 0;
        continue;
      }
      const bool flash = a.frame > 0 && (a.sender - sender_start) % k_marker_every == 0;
      if (flash) flashes.push_back(std::max(picture_due(local, 0, k_frame), now));
    } else {
      // The click is the sample at the marker's sender time.
      const std::int64_t first = a.frame * 1024;
      const std::int64_t per_marker = k_marker_every / (sec / k_rate);
      const std::int64_t next_marker = (first + per_marker - 1) / per_marker * per_marker;
      const bool click = next_marker > 0 && next_marker < first + 1024;
      if (click) with_click[static_cast<std::size_t>(next_marker - first)] = 0.9f;
      const void* planes[1] = {click ? with_click.data() : silence.data()};
      sound.srt_track_sound_out(a.track - 1, {SrtSampleFormat::float_planar, 1, k_rate, 1024, planes}, a.sender, now);
      if (click) with_click[static_cast<std::size_t>(next_marker - first)] = 0.0f;
      if (const kvcapture::Resampler* r = sound.resampler(a.track - 1)) most_filled = std::max(most_filled, r->filled);
    }
    if (lock_at != 0 && now - lock_at > 60 * sec)
      worst_hold = std::max(worst_hold, std::fabs(timeline.hold_error() - timeline.target() - timeline.stream_skew()));
  }
  for (ClickSink::Track& t : sink.tracks) ClickSink::finish(t);

  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall).count();
  ASSERT_NE(lock_at, 0);
  EXPECT_EQ(timeline.epoch(), 0u);
  EXPECT_EQ(restarts.flushes, 0);
  EXPECT_NEAR(timeline.rate_base(), 1 / (1 + ppm * 1e-6), 2e-6);
  EXPECT_EQ(pictures_dropped_after_lock, 0);
  // Markers from 10 s of sender time on, one each 10 s (the last may still sit in the buffers).
  const std::size_t markers = static_cast<std::size_t>(k_run / k_marker_every) - 1;
  EXPECT_GE(flashes.size(), markers - 1);
  double worst = 0;
  for (int k = 0; k < 2; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(sound.stats().gaps_filled[k], gaps_at_lock[k]);
    EXPECT_EQ(sound.stats().resets[k], resets_at_lock[k]);
    EXPECT_EQ(sound.stats().resets[k], 0);
    const std::vector<std::int64_t>& clicks = sink.tracks[k].clicks;
    ASSERT_GE(clicks.size(), flashes.size() - 1);
    for (std::size_t m = 0; m < std::min(clicks.size(), flashes.size()); ++m) {
      const double offset = static_cast<double>(clicks[m] - flashes[m]);
      worst = std::max(worst, std::fabs(offset));
      ASSERT_LT(std::fabs(offset), static_cast<double>(k_frame)) << "marker " << m + 1;
    }
  }
  // The buffers neither grow nor drain over the hours.
  EXPECT_LT(most_filled, 3 * 1024);
  EXPECT_LT(worst_hold, 10.0 * ms);
  std::printf("drift run %+.0f ppm, %.1f h: %zu markers, worst click-to-flash offset %.2f ms, worst hold error %.2f ms, "
              "rate base %.8f, most resampler fill %d samples, %.1f s\n",
              ppm, static_cast<double>(k_run) / 3600e9, flashes.size(), worst / 1e6, worst_hold / 1e6,
              timeline.rate_base(), most_filled, seconds);
}

TEST(SrtDriftRun, SenderClock100PpmFast) { drift_run(100); }
TEST(SrtDriftRun, SenderClock100PpmSlow) { drift_run(-100); }

}  // namespace
}  // namespace kvsources
