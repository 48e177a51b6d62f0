/*
 * Checks the envelope through its public functions: means per millisecond, the limits of a
 * readable window, restarts on stamp jumps, broken samples and the decibel conversion. The stamps
 * are made up, so no test waits for real time.
 */
#include "plugin/card/level_envelope.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

namespace kvcard {
namespace {

constexpr std::int64_t kMs = 1'000'000;

// `ms` milliseconds of a constant level from `from_ms` on, in 10 ms blocks at 48 kHz.
void feed(LevelEnvelope& e, std::int64_t from_ms, int ms, float level) {
  // 480 samples at 48 kHz are exactly 10 ms, so consecutive blocks join without a gap.
  std::vector<float> block(480, level);
  for (int t = 0; t < ms; t += 10) level_envelope_add(e, 48000, (from_ms + t) * kMs, block.data(), 480);
}

TEST(LevelEnvelope, HoldsOneMeanPerMillisecondAndRefusesUnwrittenWindows) {
  auto e = std::make_unique<LevelEnvelope>();
  // The level is negative and reads back as 0.25, because magnitudes are averaged.
  feed(*e, 10'000, 3000, -0.25f);
  std::vector<float> out(2000);
  // The last written millisecond is the one being filled: a window may end there, not after it.
  EXPECT_EQ(e->first_ms, 10'000);
  EXPECT_EQ(e->last_ms, 12'999);
  ASSERT_TRUE(level_envelope_read(*e, 12'999, 2000, out.data()));
  for (float v : out) ASSERT_FLOAT_EQ(v, 0.25f);
  EXPECT_FALSE(level_envelope_read(*e, 13'000, 2000, out.data())) << "a millisecond not yet written";
  EXPECT_FALSE(level_envelope_read(*e, 11'000, 2000, out.data())) << "before the first";
  EXPECT_FALSE(level_envelope_read(*e, 12'000, 0, out.data()));
  std::vector<float> big(kEnvelopeWindowMax + 1);
  feed(*e, 13'000, 15'000, 0.5f);
  // The window starts at 27990 - 16284 = 11706, after the first millisecond, 10000, and within the
  // last lap of the ring.
  EXPECT_TRUE(level_envelope_read(*e, 27'990, kEnvelopeWindowMax, big.data()));
  EXPECT_FALSE(level_envelope_read(*e, 27'990, kEnvelopeWindowMax + 1, big.data())) << "over the window limit";
}

TEST(LevelEnvelope, StampJumpsStartAgainAndBrokenSamplesCountAsSilence) {
  // After the first block sequence the millisecond being filled is 1099, so stamps from 1049 to
  // 3099 continue the envelope: 1051 and 3000 stay, 1048 and 4200 restart it.
  struct Case {
    const char* what;
    std::int64_t next_ms;  // where the second block starts (the first ends at 1100)
    bool restarted;
  } cases[] = {
      {"next block on time", 1100, false},
      {"49 ms back stays", 1051, false},
      {"51 ms back restarts", 1048, true},
      {"a gap of 1.9 s is filled with silence", 3000, false},
      {"3 s away restarts", 4200, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto e = std::make_unique<LevelEnvelope>();
    feed(*e, 1000, 100, 0.5f);
    feed(*e, c.next_ms, 100, 0.5f);
    // A restart moves first_ms to the second block's start, and no case starts that block at 1000.
    EXPECT_EQ(e->first_ms == 1000, !c.restarted);
  }
  auto e = std::make_unique<LevelEnvelope>();
  feed(*e, 1000, 100, 0.5f);
  feed(*e, 3000, 100, 0.5f);
  std::vector<float> out(100);
  // The window is [1900, 2000), wholly between the two feeds, so out[50] is millisecond 1950.
  ASSERT_TRUE(level_envelope_read(*e, 2000, 100, out.data()));
  EXPECT_EQ(out[50], 0.0f) << "the gap";
  auto broken = std::make_unique<LevelEnvelope>();
  std::vector<float> block(480, std::numeric_limits<float>::quiet_NaN());
  block[0] = std::numeric_limits<float>::infinity();
  level_envelope_add(*broken, 48000, 0, block.data(), 480);
  // The second block closes millisecond 9; without it the window ending at 10 would be refused.
  level_envelope_add(*broken, 48000, 10 * kMs, block.data(), 480);
  ASSERT_TRUE(level_envelope_read(*broken, 10, 10, out.data()));
  EXPECT_EQ(out[0], 0.0f);
  level_envelope_add(*broken, 0, 20 * kMs, block.data(), 480);  // rate 0: nothing
  level_envelope_add(*broken, 48000, 20 * kMs, nullptr, 480);
  // The last accepted block covers 10 to 19 ms, so 19 shows that neither ignored call moved the
  // envelope.
  EXPECT_EQ(broken->last_ms, 19);
}

TEST(LevelEnvelope, LevelInDecibels) {
  const float half[4] = {0.5f, 0.5f, 0.5f, 0.5f};
  const float zero[4] = {};
  // The mean square is 0.25, and 10 log10(0.25) equals 20 log10(0.5), about -6.02.
  EXPECT_NEAR(level_db(half, 4), 20 * std::log10(0.5), 1e-9);
  EXPECT_EQ(level_db(zero, 4), -120.0);
  EXPECT_EQ(level_db(half, 0), -120.0);
  EXPECT_EQ(level_db(nullptr, 4), -120.0);
}

}  // namespace
}  // namespace kvcard
