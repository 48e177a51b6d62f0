// Colour range detection: test patterns, moving-picture windows, full-picture checks and quantiles.
#include "plugin/dongle/dongle_range.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace kvdongle {
namespace {

constexpr int W = 64, H = 36;
constexpr std::int64_t kSec = 1'000'000'000ll;

using Thumb = std::vector<std::uint8_t>;

// A grey thumbnail with a left patch and a right patch (the test pattern's places) on `ground`;
// `noise` adds +-noise in a checkerboard to both patches.
Thumb pattern(int left, int right, int ground = 128, int noise = 0) {
  Thumb t(W * H, static_cast<std::uint8_t>(ground));
  for (int y = H / 8; y < 3 * H / 8; ++y) {
    for (int x = W / 8; x < 3 * W / 8; ++x) t[y * W + x] = static_cast<std::uint8_t>(left + ((x + y) % 2 ? noise : -noise));
    for (int x = W / 2 + W / 8; x < W / 2 + 3 * W / 8; ++x)
      t[y * W + x] = static_cast<std::uint8_t>(right + ((x + y) % 2 ? noise : -noise));
  }
  return t;
}

// A moving picture whose values spread evenly over lo..hi, shifted by `phase` so that each
// thumbnail differs from the one before; `extreme` of its pixels are set to `extreme_value`.
Thumb moving(int phase, int lo, int hi, int extreme = 0, int extreme_value = 0) {
  Thumb t(W * H);
  for (int i = 0; i < W * H; ++i) t[i] = static_cast<std::uint8_t>(lo + (i * 7 + phase * 37) % (hi - lo + 1));
  for (int i = 0; i < extreme; ++i) t[(i * 97 + phase) % (W * H)] = static_cast<std::uint8_t>(extreme_value);
  return t;
}

// One window of 5 s: `frames` thumbnails from `make` 6 per second, ending the window at its last.
template <typename F>
void window(KvdRangeRecord& r, std::int64_t& now, int frames, F make) {
  const std::int64_t base = now;
  for (int i = 0; i < frames; ++i) {
    now = base + 5 * kSec * i / (frames - 1);
    const Thumb t = make(i);
    range_update(r, t.data(), W, H, now);
  }
}

TEST(DongleRange, TestPatternsDecideAtOnce) {
  const struct {
    int left, right, noise;
    int found;
    std::int32_t limited;
  } cases[] = {
      {3, 252, 1, 1, 0},   // full range pattern
      {18, 232, 1, 1, 1},  // video range pattern
      {21, 235, 0, 0, 0},  // 21 is more than 4 from 16
      {3, 252, 3, 0, 0},   // variance 9 is above 4
  };
  for (const auto& c : cases) {
    KvdRangeRecord r;
    const Thumb t = pattern(c.left, c.right, 128, c.noise);
    EXPECT_EQ(range_test_pattern(r, t.data(), W, H, 7), c.found) << c.left << "/" << c.right;
    EXPECT_EQ(r.limited, c.limited) << c.left;
    EXPECT_EQ(r.decided, c.found) << c.left;
    EXPECT_EQ(r.how, c.found ? 2 : 0) << c.left;
    if (c.found) EXPECT_EQ(r.decided_ns, 7);
  }
  // A pattern of the other kind switches a decision at once; by hand nothing changes.
  KvdRangeRecord r;
  Thumb t = pattern(18, 232);
  range_update(r, t.data(), W, H, 1);
  t = pattern(3, 252);
  EXPECT_EQ(range_update(r, t.data(), W, H, 2), 0);
  EXPECT_EQ(r.previous_size, 0);
  range_set_by_hand(r, true);
  t = pattern(3, 252);
  EXPECT_EQ(range_test_pattern(r, t.data(), W, H, 3), 1);
  EXPECT_EQ(r.limited, 1);
  EXPECT_EQ(r.how, 3);
}

TEST(DongleRange, AStillPictureDecidesNothing) {
  KvdRangeRecord r;
  std::int64_t now = 0;
  for (int w = 0; w < 3; ++w) window(r, now, 40, [](int) { return moving(0, 16, 235, 60, 255); });
  EXPECT_EQ(r.windows, 3);
  EXPECT_EQ(r.last_verdict, 0);
  EXPECT_EQ(r.decided, 0);
  EXPECT_EQ(r.hist_total, 0u);
}

TEST(DongleRange, FewerThanTwelveMovingThumbnailsGiveNoVerdict) {
  KvdRangeRecord r;
  std::int64_t now = 0;
  // 11 moving among 30: the rest repeat the one before.
  window(r, now, 30, [](int i) { return moving(i < 22 ? i / 2 : 100, 0, 255); });
  EXPECT_EQ(r.windows, 1);
  EXPECT_EQ(r.last_verdict, 0);
  EXPECT_EQ(r.candidate, 0);
}

TEST(DongleRange, TwoAgreeingWindowsDecideThreeDisagreeingOnlyAskForARecheck) {
  KvdRangeRecord r;
  std::int64_t now = 0;
  // 0.6 % of values at 255: a full range verdict, deciding only at the second window.
  const auto full = [](int i) { return moving(i, 16, 235, 14, 255); };
  const auto video = [](int i) { return moving(i, 16, 235); };
  window(r, now, 30, full);
  EXPECT_EQ(r.last_verdict, 1);
  EXPECT_EQ(r.decided, 0);
  window(r, now, 30, video);  // a different verdict starts the count again
  EXPECT_EQ(r.last_verdict, 2);
  EXPECT_EQ(r.decided, 0);
  window(r, now, 30, video);
  EXPECT_EQ(r.decided, 1);
  EXPECT_EQ(r.limited, 1);
  EXPECT_EQ(r.how, 1);
  EXPECT_EQ(r.decided_ns, now);
  for (int w = 0; w < 2; ++w) window(r, now, 30, full);
  EXPECT_EQ(r.changed, 0);
  window(r, now, 30, full);
  EXPECT_EQ(r.changed, 1);
  EXPECT_EQ(r.limited, 1);
  window(r, now, 30, video);
  EXPECT_EQ(r.disagree_count, 0);
  EXPECT_EQ(r.changed, 1);
  EXPECT_EQ(r.limited, 1);
}

TEST(DongleRange, FullPictureChecksBlockAVideoRangeVerdict) {
  const struct {
    double low;
    int verdict;
  } cases[] = {{0.0, 2}, {0.05, 0}, {0.2, 1}};
  for (const auto& c : cases) {
    KvdRangeRecord r;
    for (int i = 0; i < 30; ++i) {
      if (i % 3 == 0) range_add_full_check(r, c.low, 0);
      const Thumb t = moving(i, 16, 235);
      range_update(r, t.data(), W, H, 5 * kSec * i / 29);
    }
    EXPECT_EQ(r.last_verdict, c.verdict) << c.low;
    EXPECT_NEAR(r.full_low_avg, c.low, 1e-9);
    EXPECT_EQ(r.full_checks, 0);  // the next window starts empty
  }
  double low = 0, high = 0;
  std::vector<std::uint8_t> grey(8 * 4, 128);
  grey[0] = 3;         // sampled
  grey[1] = 0;         // odd column: not sampled
  grey[2 * 8] = 250;   // sampled (row 2)
  ASSERT_TRUE(range_full_shares(grey.data(), 8, 4, 8, low, high));
  EXPECT_DOUBLE_EQ(low, 100.0 / 8);
  EXPECT_DOUBLE_EQ(high, 100.0 / 8);
  EXPECT_FALSE(range_full_shares(grey.data(), 0, 4, 8, low, high));
}

TEST(DongleRange, Quantiles) {
  std::uint32_t h[256] = {};
  EXPECT_EQ(histogram_quantile(h, 0, 0.01), 255);
  h[16] = 2304;
  EXPECT_EQ(histogram_quantile(h, 2304, 0.01), 16);
  EXPECT_EQ(histogram_quantile(h, 2304, 0.99), 16);
  std::uint32_t split[256] = {};
  split[10] = 1;
  split[200] = 99;
  EXPECT_EQ(histogram_quantile(split, 100, 0.01), 200);  // 1 does not exceed 1
  EXPECT_EQ(histogram_quantile(split, 100, 0.009), 10);
}

TEST(DongleRange, AutoKeepsTheRangeAndBadThumbnailsChangeNothing) {
  KvdRangeRecord r;
  range_set_by_hand(r, true);
  range_clear_keep_limited(r);
  EXPECT_EQ(r.limited, 1);
  EXPECT_EQ(r.by_hand, 0);
  EXPECT_EQ(r.how, 0);
  EXPECT_EQ(r.decided_ns, -1);
  const Thumb big(2305, 255);
  EXPECT_EQ(range_update(r, big.data(), 2305, 1, 0), 1);
  EXPECT_EQ(range_update(r, big.data(), 0, 36, 0), 1);
  EXPECT_EQ(r.window_frames, 0u);
  // Odd sizes within the limit are measured like any other.
  const Thumb odd(33 * 17, 128);
  range_update(r, odd.data(), 33, 17, 0);
  EXPECT_EQ(r.previous_size, 33 * 17);
}

}  // namespace
}  // namespace kvdongle
