// The parts of the sound features that need no OBS: the two measurements against a plain
// double-precision reference, the return path's sample conversion and mixer, the listen ring, and
// the checks of the texts the panels send.
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "plugin/audio/audio_items.h"
#include "plugin/audio/audio_streams.h"

namespace {

using kvaudio::WindowLevelsResult;

// The correlation of b against a at one lag, straight from its definition.
double reference_c(const std::vector<double>& a, const std::vector<double>& b, int lag) {
  // Both vectors must have the same length, as n comes from a and also indexes b.
  const int n = static_cast<int>(a.size());
  double ma = 0, mb = 0;
  for (int k = 0; k < n; ++k) ma += a[k], mb += b[k];
  // The means cover the whole window, while the sums below cover only the pairs that overlap at
  // this lag. window_levels is held to this same definition, so changing one means changing the
  // other.
  ma /= n, mb /= n;
  double num = 0, da2 = 0, db2 = 0;
  for (int k = 0; k < n; ++k) {
    // b[k] is paired with a[k - lag], so a positive lag means that b is later. Pairs that reach
    // outside the window are left out, not counted as zeros.
    if (k - lag < 0 || k - lag >= n) continue;
    num += (b[k] - mb) * (a[k - lag] - ma);
    db2 += (b[k] - mb) * (b[k] - mb);
    da2 += (a[k - lag] - ma) * (a[k - lag] - ma);
  }
  // A flat signal has no variance and would divide by zero; it counts as no correlation.
  return da2 > 0 && db2 > 0 ? num / std::sqrt(da2 * db2) : 0;
}

// White noise resembles itself only at the true shift, which gives one sharp peak. The fixed seed
// makes each run the same.
std::vector<float> noise(int n, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> d(-1, 1);
  std::vector<float> v(static_cast<std::size_t>(n));
  for (float& x : v) x = d(gen);
  return v;
}

TEST(SoundMeasures, WindowLevelsAgreesWithTheDefinition) {
  // 1600 samples with a maximum lag of 400 is the smallest window allowed, 4*400. The others cover
  // a negative delay, no delay, and 149, one short of the end of the search range.
  struct Case {
    int n, max_lag, delay;
    bool found;
  } cases[] = {
      {1600, 400, 10, true}, {1400, 150, -37, true}, {6000, 400, 0, true}, {1400, 150, 149, true},
  };
  for (const Case& c : cases) {
    // The 400 extra samples leave 200 on each side of the window, so the shifted read below stays
    // inside the vector for every delay used, the largest being 149.
    const std::vector<float> a = noise(c.n + 400, 7);
    std::vector<float> b(static_cast<std::size_t>(c.n));
    std::vector<float> a_cut(a.begin() + 200, a.begin() + 200 + c.n);
    // With a delay of 10, b[10] equals a_cut[0]: b holds the same sound 10 samples later.
    for (int k = 0; k < c.n; ++k) b[static_cast<std::size_t>(k)] = a[static_cast<std::size_t>(200 + k - c.delay)];
    WindowLevelsResult r;
    kvaudio::window_levels(&r, a_cut.data(), b.data(), c.n, c.max_lag);
    EXPECT_EQ(r.found, c.found) << c.delay;
    EXPECT_NEAR(r.lag, c.delay, 0.5) << c.delay;
    // The peak is not exactly 1, because the window means of a and b differ slightly although the
    // overlapping samples are equal.
    EXPECT_NEAR(r.peak, 1.0, 0.05) << c.delay;
    std::vector<double> ad(a_cut.begin(), a_cut.end()), bd(b.begin(), b.end());
    // The reference is taken at the whole-sample delay, so the peak must be the correlation at
    // that lag itself and not a value interpolated between lags.
    EXPECT_NEAR(r.peak, reference_c(ad, bd, c.delay), 1e-9);
    double side = 0;
    // ratio is the peak over the highest correlation more than 30 lags away from it. side starts
    // at 0, so negative correlations do not count.
    for (int j = -c.max_lag; j <= c.max_lag; ++j)
      if (std::abs(j - c.delay) > 30) side = std::max(side, reference_c(ad, bd, j));
    EXPECT_NEAR(r.ratio, r.peak / side, 1e-6 * r.ratio) << c.delay;
  }
}

TEST(SoundMeasures, WindowLevelsMeasuresNothingOnTooFewSamplesOrUnrelatedSound) {
  const std::vector<float> a = noise(1600, 1), b = noise(1600, 2);
  WindowLevelsResult r;
  // The same sound on both sides would match perfectly, but 1599 is one sample below 4*400, so
  // nothing is measured and every field is zero.
  kvaudio::window_levels(&r, a.data(), a.data(), 1599, 400);
  EXPECT_FALSE(r.found);
  EXPECT_EQ(r.lag, 0);
  EXPECT_EQ(r.peak, 0);
  EXPECT_EQ(r.ratio, 0);
  kvaudio::window_levels(&r, a.data(), a.data(), 1600, 0);
  EXPECT_EQ(r.peak, 0);
  // Unrelated noise is measured but not accepted, so only found is checked; the peak need not be
  // 0.
  kvaudio::window_levels(&r, a.data(), b.data(), 1600, 400);
  EXPECT_FALSE(r.found);
  const std::vector<float> flat(1600, 0.25f);
  // A constant has no variance once its mean is removed. r still holds the result of the call
  // before, so a peak of 0 shows that each call overwrites it.
  kvaudio::window_levels(&r, flat.data(), a.data(), 1600, 400);
  EXPECT_FALSE(r.found);
  EXPECT_EQ(r.peak, 0);
}

TEST(SoundMeasures, SampleEnergyIsTheMeanPowerInDb) {
  std::vector<float> square(4800);
  // Every sample is +1 or -1, so the mean square is 1 and the power 0 dB, whatever the period.
  for (std::size_t i = 0; i < square.size(); ++i) square[i] = (i / 24) % 2 ? 1.0f : -1.0f;
  EXPECT_NEAR(kvaudio::sample_energy(square.data(), 4800), 0.0, 1e-9);
  // A count of 0 has no mean, so it gets the -120 floor instead of a division by zero.
  EXPECT_EQ(kvaudio::sample_energy(square.data(), 0), -120.0);
  const std::vector<float> silence(100, 0.0f);
  EXPECT_EQ(kvaudio::sample_energy(silence.data(), 100), -120.0);
  const std::vector<float> n = noise(1000, 3);
  double sum = 0;
  for (float x : n) sum += static_cast<double>(x) * x;
  EXPECT_NEAR(kvaudio::sample_energy(n.data(), 1000), 10 * std::log10(sum / 1000), 1e-9);
  const std::vector<float> half(480, 0.5f);
  // 0.5 squared is 0.25, and 10*log10(0.25) = -6.0206.
  EXPECT_NEAR(kvaudio::sample_energy(half.data(), 480), -6.0206, 1e-3);
}

TEST(ReturnAudio, SamplesBecomeSigned16BitClippedAndRoundedToEven) {
  // The scale is 32767: 0.5 gives 16383.5, a tie that goes to the even 16384, and -1 gives -32767.
  // Only input beyond -1 can reach -32768. NaN needs its own case, since converting it to an
  // integer is undefined in C++.
  const struct {
    float in;
    std::int16_t out;
  } cases[] = {{1.5f, 32767}, {-1.5f, -32768}, {0.5f, 16384}, {1.0f, 32767}, {-1.0f, -32767},
               {0.0f, 0},     {-0.5f, -16384}, {1e-9f, 0},    {NAN, 0}};
  for (const auto& c : cases) EXPECT_EQ(kvaudio::return_sample(c.in), c.out) << c.in;
}

TEST(ReturnAudio, PacketHeaderIsMagicTimeAndCountLittleEndian) {
  std::uint8_t h[16];
  // Every byte of the time is different, so a swapped or shifted byte shows. The time fills bytes
  // 4 to 11 and the count starts at 12. The array starts uninitialised, so the zero in byte 15 has
  // to be written by the function.
  kvaudio::return_packet_header(h, 0x0102030405060708ll, 480);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(h), 4), "KVRA");
  EXPECT_EQ(h[4], 0x08);
  EXPECT_EQ(h[11], 0x01);
  EXPECT_EQ(h[12], 480 & 0xff);
  EXPECT_EQ(h[13], 480 >> 8);
  EXPECT_EQ(h[15], 0);
}

// Each test gets a fresh mixer set to 48000 frames a second, so 480 frames are 10 ms. Time is
// passed in as an argument, which lets the tests place blocks and drains to the nanosecond without
// waiting.
class ReturnMixer : public ::testing::Test {
 protected:
  void SetUp() override { mix_->reset(48000); }
  // Drains every frame due at `now` in 10 ms chunks.
  std::vector<std::int16_t> drain_all(std::int64_t now, std::int64_t* first_ns = nullptr) {
    // A chunk is 480 stereo frames, left and right interleaved, so it takes 960 samples. drain
    // counts in frames, which is why 2 * n samples are copied.
    std::vector<std::int16_t> out, chunk(960);
    bool first = true;
    for (;;) {
      std::int64_t t = 0;
      const int n = mix_->drain(now, 480, chunk.data(), &t);
      if (n == 0) break;
      // Only the first chunk's time is kept; it is the start of everything returned.
      if (first && first_ns) *first_ns = t;
      first = false;
      out.insert(out.end(), chunk.begin(), chunk.begin() + 2 * n);
    }
    return out;
  }
  std::unique_ptr<kvaudio::ReturnMix> mix_ = std::make_unique<kvaudio::ReturnMix>();
  static constexpr std::int64_t kT0 = 5'000'000'000ll;
};

TEST_F(ReturnMixer, SumsSourcesAtTheirTimestampsAndSendsWhatLies30MsBehind) {
  const std::vector<float> one(480, 0.25f), two(480, 0.5f);
  mix_->add(kT0, one.data(), two.data(), 480, 1.0f);
  mix_->add(kT0 + 5'000'000, one.data(), one.data(), 480, 0.5f);  // 240 frames later, half volume
  EXPECT_TRUE(drain_all(kT0 + 29'000'000).empty());  // not yet 30 ms behind
  std::int64_t first = 0;
  // At 50 ms everything older than 20 ms is due, which makes 960 frames. The first block covers
  // frames 0 to 479 and the second 240 to 719: frame 300 holds both, 600 only the second at half
  // volume, and 800 lies past both and is silence.
  const std::vector<std::int16_t> out = drain_all(kT0 + 30'000'000 + 20'000'000, &first);
  EXPECT_EQ(first, kT0);
  ASSERT_EQ(out.size(), 2u * 960);
  EXPECT_EQ(out[0], kvaudio::return_sample(0.25f));
  EXPECT_EQ(out[1], kvaudio::return_sample(0.5f));
  EXPECT_EQ(out[2 * 300], kvaudio::return_sample(0.25f + 0.125f));
  EXPECT_EQ(out[2 * 300 + 1], kvaudio::return_sample(0.5f + 0.125f));
  EXPECT_EQ(out[2 * 600], kvaudio::return_sample(0.125f));
  EXPECT_EQ(out[2 * 800], 0);
  // What was sent is cleared, and a late block for the sent part is dropped.
  mix_->add(kT0, one.data(), one.data(), 480, 1.0f);
  // At 60 ms the due part ends at 30 ms, and 20 ms were already sent, so 480 frames remain. All
  // are zero, because the late block lay entirely in the sent part.
  const std::vector<std::int16_t> later = drain_all(kT0 + 30'000'000 + 30'000'000);
  ASSERT_EQ(later.size(), 2u * 480);
  for (std::int16_t s : later) EXPECT_EQ(s, 0);
}

TEST_F(ReturnMixer, ChunksAreAtMostTenMillisecondsAndTimedOnTheBase) {
  const std::vector<float> block(4800, 0.1f);
  mix_->add(kT0, block.data(), block.data(), 4800, 1.0f);
  std::vector<std::int16_t> chunk(960);
  std::int64_t t = 0;
  // 100 ms are due, but one call gives at most the 480 frames asked for. The second call has the
  // same now and still returns a time 10 ms later, so the time follows the frames sent and not the
  // clock.
  EXPECT_EQ(mix_->drain(kT0 + 130'000'000, 480, chunk.data(), &t), 480);
  EXPECT_EQ(t, kT0);
  EXPECT_EQ(mix_->drain(kT0 + 130'000'000, 480, chunk.data(), &t), 480);
  EXPECT_EQ(t, kT0 + 10'000'000);
}

TEST_F(ReturnMixer, AJumpOfThreeSecondsRestartsAndTwoSecondsInOneBlockKeepTheNewest) {
  const std::vector<float> a(480, 0.2f);
  mix_->add(kT0, a.data(), a.data(), 480, 1.0f);
  mix_->add(kT0 + 3'000'000'000ll, a.data(), a.data(), 480, 1.0f);
  std::int64_t first = 0;
  const std::vector<std::int16_t> out = drain_all(kT0 + 3'000'000'000ll + 40'000'000, &first);
  // The output starts at the new block, without the old block and without three seconds of silence
  // in between.
  EXPECT_EQ(first, kT0 + 3'000'000'000ll);
  ASSERT_EQ(out.size(), 2u * 480);
  EXPECT_EQ(out[0], kvaudio::return_sample(0.2f));

  mix_->reset(48000);
  // These are 192000 frames, 4 s at this rate: 0.9 in the first half and 0.3 in the second. Any
  // 0.9 in the output would be sound that should have been dropped.
  std::vector<float> two_s(96000 * 2);
  for (std::size_t i = 0; i < two_s.size(); ++i) two_s[i] = i < 96000 ? 0.9f : 0.3f;
  mix_->add(kT0, two_s.data(), two_s.data(), static_cast<int>(two_s.size()), 1.0f);
  // Only the newest second stays, sent at its own time.
  EXPECT_TRUE(drain_all(kT0 + 2'000'000'000ll + 30'000'000).empty());
  const std::vector<std::int16_t> late = drain_all(kT0 + 4'000'000'000ll + 30'000'000, &first);
  EXPECT_EQ(first, kT0 + 2'000'000'000ll);
  ASSERT_EQ(late.size(), 2u * 96000);
  for (std::int16_t s : late) ASSERT_EQ(s, kvaudio::return_sample(0.3f));
}

TEST(ListenRing, TwoSecondsOfBacklogGiveOnlyTheNewest250Ms) {
  // The ring is shared by the whole process, so it is emptied before the first take.
  kvaudio::listen_ring_reset();
  std::vector<std::uint8_t> out(kvaudio::kListenRingBytes);
  EXPECT_EQ(kvaudio::listen_ring_take(out.data()), 0u);
  // 2 s of frames, each frame's bytes its index, in one call and then in 40 small ones.
  std::vector<std::uint8_t> two_s(384000);
  // The value repeats every 256 frames, but a shift by a byte or a few frames still shows.
  for (std::size_t i = 0; i < two_s.size(); ++i) two_s[i] = static_cast<std::uint8_t>(i / 4);
  // The first pass writes more in one call than a round returns, the second builds up the same
  // backlog in 40 writes of 9600 bytes. Both must leave the same newest bytes.
  for (int pass = 0; pass < 2; ++pass) {
    if (pass == 0) {
      kvaudio::listen_ring_write(two_s.data(), two_s.size());
    } else {
      for (std::size_t at = 0; at < two_s.size(); at += 9600) kvaudio::listen_ring_write(two_s.data() + at, 9600);
    }
    ASSERT_EQ(kvaudio::listen_ring_take(out.data()), kvaudio::kListenRoundBytes) << pass;
    for (std::size_t i = 0; i < kvaudio::kListenRoundBytes; ++i)
      ASSERT_EQ(out[i], two_s[two_s.size() - kvaudio::kListenRoundBytes + i]) << pass << " " << i;
    // A take also discards the older backlog that it skipped, so nothing is left for a second one.
    EXPECT_EQ(kvaudio::listen_ring_take(out.data()), 0u);
  }
  // A part frame is kept back for the next round.
  const std::uint8_t six[6] = {1, 2, 3, 4, 5, 6};
  // Six bytes hold one whole frame of four. The take counts those four back from the newest byte,
  // so it returns 3, 4, 5 and 6.
  kvaudio::listen_ring_write(six, 6);
  EXPECT_EQ(kvaudio::listen_ring_take(out.data()), 4u);
  EXPECT_EQ(out[0], 3);
  EXPECT_EQ(out[3], 6);
}

TEST(SoundTexts, IdsKindsAndQuoting) {
  // The accepted texts include both limits, 8 and 40 characters; the refused ones have 7 and 41, a
  // letter past f, a trailing space, and no text at all.
  for (const char* ok : {"01234567", "0123456789abcdefABCDEF-0123456789abcdef0", "e3b0c442-98fc-4c14-9afb-f4c8996fb924"})
    EXPECT_TRUE(kvaudio::is_uuid_text(ok)) << ok;
  for (const char* bad : {"0123456", "0123456g", "01234567 ", "0123456789abcdef0123456789abcdef012345678", ""})
    EXPECT_FALSE(kvaudio::is_uuid_text(bad)) << bad;
  // Ids of different platforms are recognised in every build, and an unknown or empty id is
  // "other", never null.
  const struct {
    const char* id;
    const char* kind;
  } kinds[] = {{"pulse_input_capture", "mic"},   {"pulse_output_capture", "desktop"}, {"v4l2_input", "cam"},
               {"browser_source", "alerts"},     {"ffmpeg_source", "media"},          {"vlc_source", "media"},
               {"wasapi_process_output_capture", "app"}, {"kv_test_audio", "other"},  {"", "other"}};
  for (const auto& k : kinds) EXPECT_STREQ(kvaudio::audio_kind_for_id(k.id), k.kind) << k.id;
  std::string q;
  // The length of 9 counts the raw bytes. 1 and the newline are dropped, while the two UTF-8 bytes
  // of the last letter must pass: as signed char they are negative, so a plain comparison with 32
  // would drop them too.
  kvaudio::append_quoted(&q, std::string("a\"b\\c\x01\n\xc3\xa9", 9));
  EXPECT_EQ(q, "\"a\\\"b\\\\c\xc3\xa9\"");
  EXPECT_EQ(kvaudio::level_db(0), -100.0);
  // 1e-9 would be -180 dB and is held at -100.
  EXPECT_EQ(kvaudio::level_db(1e-9f), -100.0);
  EXPECT_NEAR(kvaudio::level_db(0.5f), -6.0206, 1e-3);
  EXPECT_EQ(kvaudio::clamp_db(NAN), -100.0);
  EXPECT_NEAR(kvaudio::multiplier_of_db(12), 1.9953, 1e-4);
  EXPECT_EQ(kvaudio::multiplier_of_db(-60), 0.0f);
}

TEST(ChannelCommands, BadTextIsRefusedBeforeAnySourceIsLookedUp) {
  const std::string unknown = R"({"t":"chan.error","why":"Unknown channel command"})";
  const std::string range = R"({"t":"chan.error","why":"Level must be -60 to 0 dB"})";
  const struct {
    const char* command;
    // The answers are references, so both strings above have to outlive the table.
    const std::string& answer;
  } cases[] = {
      {"", unknown},
      {"mute 01234567 m1", unknown},
      {"set", unknown},
      {"set 0123456 m1", unknown},           // 7 characters
      {"set 0123456g m1", unknown},          // not hex
      {"set 01234567 m2", unknown},
      {"set 01234567 m", unknown},
      {"set 01234567 v", unknown},
      {"set 01234567 x1", unknown},
      {"set 01234567", unknown},
      {"set 01234567 v0.5", range},
      {"set 01234567 v-61", range},
      {"set 01234567 v-3x", range},
      {"set 01234567 vnan", range},
      {"set 01234567 vinf", range},
  };
  // No OBS is started here, so each refusal must come from the text alone. A wrong form, including
  // a "v" with nothing after it, is an unknown command; once something follows the "v", a
  // fraction, trailing letters or a number outside the limits gets the range answer.
  for (const auto& c : cases) {
    std::string answer;
    EXPECT_FALSE(kvaudio::chan_command(c.command, &answer)) << c.command;
    EXPECT_EQ(answer, c.answer) << c.command;
  }
}

}  // namespace
