#include "plugin/sources/srt_sound.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <cmath>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

namespace kvsources {
namespace {

constexpr std::int64_t ms = 1'000'000;
constexpr std::int64_t sec = 1'000'000'000;
constexpr double k_pi = 3.14159265358979323846;

// Every chunk handed on, per track and channel, with the local time of each sample.
struct Chunks final : SrtSoundSink {
  struct Track {
    int channels = 0, rate = 0, chunks = 0, largest = 0;
    std::vector<std::vector<float>> samples;
    std::vector<std::int64_t> time;
  };
  Track tracks[k_srt_sound_tracks];
  void sound_chunk(int track, const float* const* planes, int channels, int frames, int rate,
                   std::int64_t local_ns) override {
    Track& t = tracks[track];
    t.channels = channels;
    t.rate = rate;
    ++t.chunks;
    t.largest = std::max(t.largest, frames);
    t.samples.resize(static_cast<std::size_t>(channels));
    for (int c = 0; c < channels; ++c) t.samples[c].insert(t.samples[c].end(), planes[c], planes[c] + frames);
    for (int i = 0; i < frames; ++i) t.time.push_back(local_ns + std::llround(i * 1e9 / rate));
  }
};

// One sound track sent steadily (1,024-sample frames, 20 ms on the network) through a timeline
// into the sound output, as the SRT source's listener thread does.
struct SoundRun {
  SrtTimeline timeline{100 * ms};
  Chunks sink;
  SrtSoundOut out{timeline, sink};
  int rate = 48000, channels = 2, frame_samples = 1024;
  std::int64_t start_local = 1000 * sec, sender0 = 5 * sec, shift = 0;
  std::int64_t held_until = 0;  // a stall: nothing arrives before this local time
  std::int64_t frames = 0;
  std::int64_t first_placed = -1;   // the first frame that reached the resampler
  std::int64_t first_local = 0;     // its local time
  std::function<float(int channel, std::int64_t index)> signal = [](int, std::int64_t) { return 0.5f; };

  std::int64_t stamp(std::int64_t frame) const {
    return sender0 + std::llround(static_cast<double>(frame) * frame_samples * 1e9 / rate) + shift;
  }
  std::int64_t arrival(std::int64_t frame) const {
    return std::max<std::int64_t>(held_until, start_local + std::llround(static_cast<double>(frame) * frame_samples * 1e9 / rate) + 20 * ms);
  }
  // The sender time of input sample `index`.
  std::int64_t sample_stamp(std::int64_t index) const { return sender0 + std::llround(static_cast<double>(index) * 1e9 / rate) + shift; }
  void send(int count = 1) {
    for (int k = 0; k < count; ++k, ++frames) {
      std::vector<std::vector<float>> planes(static_cast<std::size_t>(channels));
      std::vector<const void*> data;
      for (int c = 0; c < channels; ++c) {
        for (int j = 0; j < frame_samples; ++j) planes[c].push_back(signal(c, frames * frame_samples + j));
        data.push_back(planes[c].data());
      }
      const SrtSoundFrame f{SrtSampleFormat::float_planar, channels, rate, frame_samples, data.data()};
      deliver(f);
    }
  }
  void deliver(const SrtSoundFrame& f) {
    const std::int64_t now = arrival(frames), s = stamp(frames);
    timeline.timeline_step(1, s, now);
    out.srt_track_sound_out(0, f, s, now);
    const kvcapture::Resampler* r = out.resampler(0);
    if (first_placed < 0 && r && r->written > 0) {
      first_placed = frames;
      first_local = r->base_time;
    }
  }
  void warm_up() {
    while (first_placed < 0 && frames < 1000) send();
    ASSERT_GE(first_placed, 0);
  }
};

TEST(SrtSound, RateOneReproducesTheInputAtItsLocalTimes) {
  SoundRun run;
  run.signal = [](int c, std::int64_t i) { return static_cast<float>((c ? -0.5 : 0.5) * std::sin(2 * k_pi * 1000 * i / 48000.0)); };
  run.warm_up();
  EXPECT_GT(run.first_placed, 90);  // nothing during the 2 s warm-up
  const Chunks::Track& t = run.sink.tracks[0];
  // One frame in: everything up to 257 samples before its end came out, after the filter's first
  // 16 samples.
  ASSERT_EQ(t.samples.size(), 2u);
  EXPECT_EQ(t.samples[0].size(), static_cast<std::size_t>(1024 - 16 - 257 + 1));
  run.send(100);
  EXPECT_DOUBLE_EQ(run.timeline.rate(), 1.0);  // not locked yet: the nominal rate
  // (Time stamps rounded to whole nanoseconds may let one more sample through.)
  EXPECT_NEAR(static_cast<double>(t.samples[0].size()), 101 * 1024 - 16 - 257 + 1, 1);
  EXPECT_LE(t.largest, k_srt_pull_max);
  EXPECT_EQ(t.rate, 48000);
  const std::int64_t base = run.first_placed * 1024;
  for (std::size_t n = 0; n < t.samples[0].size(); ++n) {
    const std::int64_t input = base + 16 + static_cast<std::int64_t>(n);
    ASSERT_NEAR(t.samples[0][n], run.signal(0, input), 2e-3) << n;
    ASSERT_NEAR(t.samples[1][n], run.signal(1, input), 2e-3) << n;
    ASSERT_NEAR(static_cast<double>(t.time[n]), run.first_local + (16.0 + n) * 1e9 / 48000, 1.0) << n;
  }
  EXPECT_EQ(run.out.stats().gaps_filled[0], 0);
  EXPECT_EQ(run.out.stats().resets[0], 0);
  EXPECT_NEAR(run.out.stats().headroom_ms_sum / run.out.stats().headroom_count, 100, 1);
}

TEST(SrtSound, HolesFillWithFadedSilenceAndEarlyFramesStartOver) {
  {
    SoundRun run;
    run.warm_up();
    run.send(10);
    run.shift = 10 * ms;  // the next frame starts 10 ms later than the last one ended
    run.send(10);
    EXPECT_EQ(run.out.stats().gaps_filled[0], 1);
    EXPECT_EQ(run.out.stats().resets[0], 0);
    EXPECT_LT(std::fabs(run.out.stats().last_residual_gap_ms[0]), 0.05);
    const std::vector<float>& s = run.sink.tracks[0].samples[0];
    std::size_t longest = 0, quiet = 0;
    for (float v : s) {
      quiet = std::fabs(v) < 1e-3f ? quiet + 1 : 0;
      longest = std::max(longest, quiet);
    }
    EXPECT_GT(longest, 440u);  // 480 samples of silence, less the filter's reach into the fades
    EXPECT_LT(longest, 490u);
  }
  {
    SoundRun run;
    run.warm_up();
    run.send(10);
    run.shift = -30 * ms;
    run.send(10);
    EXPECT_EQ(run.out.stats().resets[0], 1);
    EXPECT_EQ(run.out.stats().gaps_filled[0], 0);
  }
}

TEST(SrtSound, ChannelsAndSampleFormats) {
  {
    SoundRun run;
    run.channels = 6;
    run.signal = [](int c, std::int64_t) { return 0.1f * (c + 1); };
    run.warm_up();
    run.send(3);
    const Chunks::Track& t = run.sink.tracks[0];
    ASSERT_EQ(t.channels, 6);
    for (int c = 0; c < 6; ++c) EXPECT_NEAR(t.samples[c].back(), 0.1f * (c + 1), 1e-5) << c;
  }
  struct Case {
    SrtSampleFormat format;
    std::int32_t left, right;
  } cases[] = {{SrtSampleFormat::s16_interleaved, 16384, -8192},
               {SrtSampleFormat::s32_interleaved, 1 << 30, -(1 << 29)}};
  for (const Case& k : cases) {
    SoundRun run;
    run.warm_up();
    std::vector<std::int16_t> s16;
    std::vector<std::int32_t> s32;
    for (int j = 0; j < 1024; ++j) {
      s16.push_back(static_cast<std::int16_t>(k.left));
      s16.push_back(static_cast<std::int16_t>(k.right));
      s32.push_back(k.left);
      s32.push_back(k.right);
    }
    const void* data[1] = {k.format == SrtSampleFormat::s16_interleaved ? static_cast<const void*>(s16.data())
                                                                         : static_cast<const void*>(s32.data())};
    const SrtSoundFrame f{k.format, 2, 48000, 1024, data};
    for (int i = 0; i < 3; ++i, ++run.frames) run.deliver(f);
    const Chunks::Track& t = run.sink.tracks[0];
    EXPECT_NEAR(t.samples[0].back(), 0.5f, 1e-5);
    EXPECT_NEAR(t.samples[1].back(), -0.25f, 1e-5);
  }
}

TEST(SrtSound, BadFramesAreDropped) {
  SoundRun run;
  run.warm_up();
  run.send(3);
  const std::size_t before = run.sink.tracks[0].samples[0].size();
  std::vector<float> plane(1024, 0.5f);
  std::vector<const void*> nine(9, plane.data());
  struct Case {
    int track, channels, rate, samples;
    SrtSampleFormat format;
  } cases[] = {{0, 9, 48000, 1024, SrtSampleFormat::float_planar}, {0, 2, 0, 1024, SrtSampleFormat::float_planar},
               {0, 2, 48000, 0, SrtSampleFormat::float_planar},    {0, 2, 48000, 1024, SrtSampleFormat::other},
               {-1, 2, 48000, 1024, SrtSampleFormat::float_planar}, {6, 2, 48000, 1024, SrtSampleFormat::float_planar}};
  std::int64_t dropped = run.out.stats().frames_dropped;
  for (const Case& k : cases) {
    const SrtSoundFrame f{k.format, k.channels, k.rate, k.samples, nine.data()};
    run.out.srt_track_sound_out(k.track, f, run.stamp(run.frames), run.arrival(run.frames));
    EXPECT_EQ(run.out.stats().frames_dropped, ++dropped);
  }
  EXPECT_EQ(run.sink.tracks[0].samples[0].size(), before);
  EXPECT_EQ(run.out.resampler(0)->channels, 2);  // the track's resampler was left alone
  EXPECT_EQ(run.out.stats().resets[0], 0);

  // A frame of more samples than the resampler holds empties it and is not kept; the track goes on.
  std::vector<float> big(kvcapture::k_resampler_buffer + 1, 0.1f);
  const void* bigs[2] = {big.data(), big.data()};
  run.deliver({SrtSampleFormat::float_planar, 2, 48000, kvcapture::k_resampler_buffer + 1, bigs});
  ++run.frames;
  EXPECT_EQ(run.out.resampler(0)->filled, 0);
  run.send(20);
  EXPECT_GT(run.out.resampler(0)->filled, 0);
  EXPECT_GT(run.sink.tracks[0].samples[0].size(), before + 10 * 1024);
}

TEST(SrtSound, TimelineRestartRemakesEachResamplerAndCountsAReset) {
  SoundRun run;
  run.warm_up();
  run.send(5);
  run.out.remake_resamplers();
  EXPECT_EQ(run.out.stats().resets[0], 1);
  EXPECT_EQ(run.out.resampler(0)->written, 0);
  EXPECT_EQ(run.out.resampler(0)->channels, 2);
  EXPECT_EQ(run.out.resampler(1), nullptr);  // tracks that never had sound stay off
}

// The resampler as the plug-in sets it up: output at the input's rate.
TEST(SrtSound, ResamplerFollowsTheTimelinesRateAndRefusesGarbageRates) {
  kvcapture::Resampler r;
  ASSERT_EQ(kvcapture::resampler_init(r, 1, 48000, 48000), 0);
  const double rate = 1.0001, period = rate * 1e9 / 48000;
  std::vector<float> block(1024, 0.25f);
  const float* in[1] = {block.data()};
  std::vector<float> buf(k_srt_pull_max);
  float* out[1] = {buf.data()};
  std::int64_t first = 0, produced = 0;
  for (int k = 0; k < 60 * 48000 / 1024; ++k) {
    kvcapture::resampler_write(r, in, 1024, 1000 * sec + std::llround(k * 1024 * period), rate);
    for (int got; (got = kvcapture::resampler_read(r, out, k_srt_pull_max, first)) > 0;) produced += got;
  }
  // Each output second takes 0.01 % fewer input samples than the nominal rate.
  EXPECT_NEAR((r.last_position - 15) / static_cast<double>(produced), 1 / 1.0001, 2e-7);
  EXPECT_EQ(r.gaps_filled, 0);
  const double kept = r.input_period;
  for (double bad : {std::nan(""), static_cast<double>(INFINITY), -static_cast<double>(INFINITY)}) {
    kvcapture::resampler_write(r, in, 1024, r.base_time, bad);
    EXPECT_EQ(r.input_period, kept);
    EXPECT_TRUE(std::isfinite(r.base_index));
  }
  kvcapture::resampler_free(r);
}

TEST(SrtSound, TheFilterTableIsBuiltOnceWhenTwoPortsStartTogether) {
  kvcapture::Resampler a, b;
  int ra = -1, rb = -1;
  std::thread one([&] { ra = kvcapture::resampler_init(a, 2, 48000, 48000); });
  std::thread two([&] { rb = kvcapture::resampler_init(b, 2, 44100, 44100); });
  one.join();
  two.join();
  ASSERT_EQ(ra, 0);
  ASSERT_EQ(rb, 0);
  EXPECT_EQ(a.table, b.table);
  std::vector<float> fresh(kvcapture::k_filter_phases * kvcapture::k_filter_taps);
  kvcapture::build_filter_table(fresh.data(), 0.95);
  for (std::size_t i = 0; i < fresh.size(); ++i) ASSERT_EQ(a.table[i], fresh[i]) << i;
  kvcapture::resampler_free(a);
  kvcapture::resampler_free(b);
}

}  // namespace
}  // namespace kvsources

namespace kvsources {
namespace {

// The connection's queues as the SRT source keeps them: decoded pictures waiting for their local
// times in a ring, the sound in each track's resampler; a clock move reaches both.
struct MovedQueues final : SrtTimelineRestart {
  SrtSoundOut* sound = nullptr;
  static constexpr int kSize = 8;
  std::int64_t local[kSize] = {};
  int head = 5, count = 0;  // a ring that wraps
  int moves = 0;
  void flush_pictures() override { count = 0; }
  void remake_resamplers() override { sound->remake_resamplers(); }
  void forget_sound_times() override {}
  void clock_moved(std::int64_t from, std::int64_t by) override {
    ++moves;
    delay_queued_times(local, kSize, head, count, from, by);
    sound->delay_from(from, by);
  }
  std::int64_t& picture(int n) { return local[(head + n) % kSize]; }
  void queue(std::int64_t t) { local[(head + count++) % kSize] = t; }
};

// The local time at which the loud part of the signal first came out, or 0.
std::int64_t first_loud(const Chunks::Track& t, std::int64_t after) {
  for (std::size_t n = 0; n < t.samples[0].size(); ++n)
    if (t.time[n] > after && std::fabs(t.samples[0][n]) > 0.25f) return t.time[n];
  return 0;
}

// Late data moves the whole clock: the pictures and the sound queued for the sender times from the
// late frame on go later together, so that the sound of a picture's sender time still plays when
// the picture is shown. Either kind can be the late one: sound lagging behind the pictures (the
// pictures of its times are queued already), or a late picture (the sound of its times is still
// held in the resampler).
TEST(SrtSound, AClockMoveTakesTheQueuedPicturesAndSoundAlong) {
  for (const bool sound_late : {true, false}) {
    SCOPED_TRACE(sound_late ? "late sound" : "late picture");
    SoundRun run;
    MovedQueues queues;
    queues.sound = &run.out;
    run.timeline.timeline_attach(queues);
    // 30 s of frames: locked, and settled for more than 3 s, so that late data moves the clock at
    // once. Frame k is the first after that.
    const std::int64_t k = 30 * 48000 / 1024;
    // The loud samples mark the sender time whose sound must stay with its picture: in frame k + 1
    // when the sound is late, at the end of frame k - 1 (still held in the resampler) when a
    // picture of its time is.
    const std::int64_t loud_from = sound_late ? (k + 1) * 1024 : (k - 1) * 1024 + 1000;
    const std::int64_t loud_to = sound_late ? loud_from + 1024 : k * 1024;
    run.signal = [&](int, std::int64_t i) { return i >= loud_from && i < loud_to ? 0.75f : 0.0f; };
    run.warm_up();
    while (run.frames < k) run.send();
    ASSERT_TRUE(run.timeline.locked());
    const std::int64_t marker = run.sample_stamp(loud_from);
    std::int64_t late_at = 0;  // the old local time from which everything moves
    if (sound_late) {
      // Pictures of the sound frames k - 2 .. k + 2 came ahead of their sound and are queued.
      for (std::int64_t j = k - 2; j <= k + 2; ++j)
        queues.queue(run.timeline.timeline_to_local(run.stamp(j), run.arrival(k - 1)));
      for (int n = 0; n < queues.count; ++n) ASSERT_NE(queues.picture(n), 0);
      late_at = kvcapture::clock_map(run.timeline.clock(), run.stamp(k));
      // The network stalls: frame k and the next arrive together, 50 ms after frame k was due out.
      run.held_until = late_at + 50 * ms;
    } else {
      // A picture of a time near the end of frame k - 1 comes 40 ms late; the sound stalled with it.
      const std::int64_t picture = run.sample_stamp((k - 1) * 1024 + 800);
      late_at = kvcapture::clock_map(run.timeline.clock(), picture);
      EXPECT_NE(run.timeline.timeline_to_local(picture, late_at + 40 * ms), 0);
      run.held_until = late_at + 40 * ms;
    }
    run.send(12);
    ASSERT_EQ(queues.moves, 1);
    ASSERT_EQ(run.timeline.clock_moves(), 1);
    const std::int64_t moved_to = kvcapture::clock_map(run.timeline.clock(), marker);
    EXPECT_GT(moved_to - 60 * ms, late_at - 30 * ms) << "the clock moved by the lateness and its 30 ms margin";
    if (sound_late) {
      // The pictures before the late frame keep their times, the others show at the moved clock's.
      for (int n = 0; n < queues.count; ++n) {
        if (n < 2)
          EXPECT_LT(queues.picture(n), late_at) << n;
        else
          EXPECT_NEAR(static_cast<double>(queues.picture(n)),
                      static_cast<double>(kvcapture::clock_map(run.timeline.clock(), run.stamp(k - 2 + n))), 2)
              << n;
      }
      EXPECT_NEAR(static_cast<double>(queues.picture(3)), static_cast<double>(moved_to), 2);
    }
    // The sound of the marked sender time comes out at the moved clock's time for it.
    const std::int64_t heard = first_loud(run.sink.tracks[0], late_at - 100 * ms);
    ASSERT_NE(heard, 0);
    EXPECT_NEAR(static_cast<double>(heard - moved_to) / 1e6, 0, 0.1) << "ms from where the moved clock puts it";
  }
}

}  // namespace
}  // namespace kvsources
