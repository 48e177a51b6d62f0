/*
 * Sends synthetic sine blocks to sound_frame and checks what lands in the rings of the feed's main
 * and aux blocks. SoundFeed stamps each block with its running sample count, so stream time
 * advances without waiting for real time. The tests then read the written counters and the peak of
 * the ring. A counter that moved with a zero peak means silence was written, while a counter still
 * at zero means the sound was dropped.
 */
#include "receiver/capture/sound_path.h"

#include <gtest/gtest.h>

#include <cmath>

#include "receiver/capture/media_test_support.h"

namespace kvcapture {
namespace {

using testing::ReadyFeed;

// Decoded sound blocks of a sine in the stream's own sample clock.
struct SoundFeed {
  int rate;
  int channels;
  int format;
  AVStream stream{};
  std::int64_t next = 0;  // samples sent so far
  SoundFeed(int rate_, int channels_, int format_ = AV_SAMPLE_FMT_FLTP)
      : rate(rate_), channels(channels_), format(format_) {
    stream.time_base = AVRational{1, rate};
  }
  // Phase and timestamp both come from `next`, so consecutive blocks join without a gap. The right
  // channel is the left one negated, so the two differ wherever the sine is not zero.
  void send(Feed& f, int target, int n, float amplitude = 0.25f) {
    std::vector<float> l(n), r(n);
    for (int i = 0; i < n; ++i) {
      l[i] = amplitude * static_cast<float>(std::sin(2 * M_PI * 440 * static_cast<double>(next + i) / rate));
      r[i] = -l[i];
    }
    // The frame only borrows the two vectors, which end with this call, so sound_frame must be
    // done with the samples when it returns.
    AVFrame fr{};
    fr.format = format;
    fr.nb_samples = n;
    fr.sample_rate = rate;
    fr.ch_layout.nb_channels = channels;
    fr.data[0] = reinterpret_cast<std::uint8_t*>(l.data());
    fr.data[1] = reinterpret_cast<std::uint8_t*>(r.data());
    fr.pts = fr.best_effort_timestamp = next;
    sound_frame(f, target, &fr, &stream);
    next += n;
  }
  void send_seconds(Feed& f, int target, double seconds, float amplitude = 0.25f) {
    // Whole blocks only, the rest is cut: 0.25 s at 48 kHz is 12000 samples, so 11 blocks or 11264
    // samples are sent.
    const int blocks = static_cast<int>(seconds * rate / 1024);
    for (int b = 0; b < blocks; ++b) send(f, target, 1024, amplitude);
  }
};

struct SoundPath : ::testing::Test {
  ReadyFeed rf;
  // Runs before the members are destroyed, so the feed still exists while its slots are freed.
  ~SoundPath() override { sound_slots_free(rf.feed); }
  static std::int64_t written(const kvbridge::RxBlock* h, int track) {
    return kvbridge::rx_load(track < 0 ? h->ring_written : h->track_written[track]);
  }
  // Positions count from the start of the ring's life and are wrapped by rx_ring_pos. An empty
  // range gives 0, so tests for silence first assert that enough was written.
  static double peak(const float* ring, std::int64_t from, std::int64_t to, int channel) {
    double p = 0;
    for (std::int64_t k = from; k < to; ++k) p = std::max(p, std::fabs(static_cast<double>(ring[2 * kvbridge::rx_ring_pos(k) + channel])));
    return p;
  }
};

TEST_F(SoundPath, GameSoundFillsTheGameRingAt48k) {
  SoundFeed s(48000, 2);
  s.send_seconds(rf.feed, k_sound_game, 0.5);
  const std::int64_t n = written(rf.blocks.main, -1);
  EXPECT_GT(n, 20000);
  // 23 blocks make 23552 samples. The output may lag behind the input but, at equal rates, must
  // not exceed it.
  EXPECT_LE(n, s.next);
  const float* ring = kvbridge::rx_main_ring(rf.blocks.main, false);
  EXPECT_NEAR(peak(ring, n / 2, n, 0), 0.25, 0.02);
  EXPECT_NEAR(peak(ring, n / 2, n, 1), 0.25, 0.02);
  EXPECT_GT(kvbridge::rx_load(rf.blocks.main->ring_anchor_ns), 0);
}

// With the A/V check on, beeps are found as they leave for OBS (at the ring's rate), for the
// minute report to pair with the published flashes; without it nothing is kept.
TEST_F(SoundPath, TheAvCheckFindsBeepsAsTheyLeave) {
  for (const bool av_check : {false, true}) {
    // Each pass needs a feed of its own, because a beep kept by one pass would be counted in the
    // other. The fixture frees only `rf`, hence the explicit free below.
    ReadyFeed feed;
    feed.config.av_check = av_check;
    SoundFeed s(48000, 2);
    s.send_seconds(feed.feed, k_sound_game, 0.6, 0.0f);
    s.send_seconds(feed.feed, k_sound_game, 0.3, 0.5f);
    s.send_seconds(feed.feed, k_sound_game, 0.6, 0.0f);
    std::lock_guard<std::mutex> lock(feed.state.mutex);
    EXPECT_EQ(feed.state.av_check_beep_at.size(), av_check ? 1u : 0u) << av_check;
    sound_slots_free(feed.feed);
  }
}

TEST_F(SoundPath, MonoMicLandsOnBothChannels) {
  SoundFeed s(48000, 1);
  s.send_seconds(rf.feed, k_sound_mic, 0.3);
  const std::int64_t n = written(rf.blocks.aux, -1);
  ASSERT_GT(n, 4000);
  const float* ring = kvbridge::rx_main_ring(rf.blocks.aux, true);
  // The frame still carries the negated sine in data[1], so equal channels show that only the
  // first one was used.
  for (std::int64_t k = 0; k < n; ++k) {
    ASSERT_EQ(ring[2 * k], ring[2 * k + 1]) << k;
  }
  EXPECT_GT(peak(ring, n / 2, n, 0), 0.2);
  EXPECT_EQ(written(rf.blocks.main, -1), 0) << "the mic goes to the Aux block only";
}

TEST_F(SoundPath, A44kAppTrackIsConvertedAndARateChangeRemakesTheSlot) {
  SoundFeed s(44100, 2);
  s.send_seconds(rf.feed, 2, 1.0);
  const std::int64_t n = written(rf.blocks.main, 2);
  // 48 kHz out for 44.1 kHz in, less the interpolation's look-ahead.
  const double expected = static_cast<double>(s.next) * 48000.0 / 44100.0;
  EXPECT_GT(static_cast<double>(n), expected - 1500);
  EXPECT_LT(static_cast<double>(n), expected + 10);
  EXPECT_EQ(rf.feed.apps[2].rate, 44100);

  SoundFeed t(48000, 2);
  // Goes on at the same stream time in the new sample clock: 44032 samples at 44.1 kHz become
  // 47925 at 48 kHz, both about 0.998 s.
  t.next = s.next * 48000 / 44100;
  t.send(rf.feed, 2, 1024);
  EXPECT_EQ(rf.feed.apps[2].rate, 48000);
  EXPECT_TRUE(rf.feed.apps[2].active);
}

TEST_F(SoundPath, NonFloatFramesAreIgnored) {
  for (int format : {AV_SAMPLE_FMT_S16P, AV_SAMPLE_FMT_FLT, AV_SAMPLE_FMT_S32P}) {
    SoundFeed s(48000, 2, format);
    s.send_seconds(rf.feed, k_sound_game, 0.2);
    // Planar float alone is accepted, so interleaved float is refused too, and no slot is made for
    // a refused frame.
    EXPECT_EQ(written(rf.blocks.main, -1), 0) << format;
    EXPECT_FALSE(rf.feed.game.active) << format;
  }
}

TEST_F(SoundPath, CueSoundOfNoTestIsSilencedAndATestsCueIsMarked) {
  SoundFeed s(48000, 2);
  const double now = static_cast<double>(kvcore::mono_ns()) / 1e9;
  // One cue at the start of each block, enough to cover the 11 blocks sent next.
  for (int b = 0; b < 12; ++b) rf.feed.sound_cues.add(b * 1024, 5, now);
  s.send_seconds(rf.feed, k_sound_game, 0.25);
  const std::int64_t n = written(rf.blocks.main, -1);
  ASSERT_GT(n, 5000);
  EXPECT_EQ(peak(kvbridge::rx_main_ring(rf.blocks.main, false), 0, n, 0), 0.0);
  EXPECT_EQ(kvbridge::rx_load(rf.blocks.main->sound_cue_count), 0u);

  rf.config.hooks.cue_sound_allowed = [](std::uint32_t cue) { return cue == 6; };
  const std::int64_t base = s.next;
  rf.feed.sound_cues.add(base, 6, now);
  rf.feed.sound_cues.add(base + 1024, 6, now);
  s.send(rf.feed, k_sound_game, 1024);
  const kvbridge::RxBlock* mb = rf.blocks.main;
  ASSERT_EQ(kvbridge::rx_load(mb->sound_cue_count), 1u);
  EXPECT_EQ(mb->sound_cue_id[0], 6u);
  const std::int64_t start = mb->sound_cue_start_ns[0], end = mb->sound_cue_end_ns[0];
  // One block lasts 21.33 ms and the entry is 10 ms longer, so about 31.33 ms, within 0.1 ms.
  EXPECT_NEAR(static_cast<double>(end - start), 1024 * 1e9 / 48000 + 10e6, 1e5);
  s.send(rf.feed, k_sound_game, 1024);
  EXPECT_EQ(kvbridge::rx_load(mb->sound_cue_count), 1u) << "the same beep widens its entry";
  EXPECT_GT(mb->sound_cue_end_ns[0], end);
  EXPECT_EQ(mb->sound_cue_start_ns[0], start);
}

TEST_F(SoundPath, RestartMuteSilencesTheRing) {
  // The mute ends far later than the test runs, so all of the 0.3 s falls inside it.
  rf.feed.mute_end_ns = static_cast<std::int64_t>(kvcore::mono_ns()) + 10'000'000'000LL;
  SoundFeed s(48000, 2);
  s.send_seconds(rf.feed, 0, 0.3);
  const std::int64_t n = written(rf.blocks.main, 0);
  // A mute replaces samples by silence and still advances the ring.
  ASSERT_GT(n, 4000);
  EXPECT_EQ(peak(kvbridge::rx_audio_ring(rf.blocks.main, 0), 0, n, 0), 0.0);
}

TEST_F(SoundPath, NothingBeforeTheClockIsReady) {
  rf.feed.clock.warming = true;
  rf.feed.clock.warm_until = static_cast<std::int64_t>(kvcore::mono_ns()) + 2'000'000'000;
  SoundFeed s(48000, 2);
  s.send_seconds(rf.feed, k_sound_game, 0.2);
  // Unlike a mute, a warming clock lets nothing into the ring, not even silence.
  EXPECT_EQ(written(rf.blocks.main, -1), 0);
}

}  // namespace
}  // namespace kvcapture
