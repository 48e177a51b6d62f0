/*
 * Checks the slate stage by stage: coverage coding, box filter, colour targets, placement, whole
 * pictures and the cache. The picture tests go through the slate helper and so through
 * fill_slate_or_black with its size check and cache, while the others call one stage directly. The
 * cache lives as long as the process, so pictures drawn by one test can still be there in the
 * next. Expected positions and colours are literals, so a change to the masks or the layout must
 * be repeated here.
 */
#include "camera/ring/slate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace kvvc {
namespace {

constexpr int kBack = 0, kFront = 1, kHeadline = 2, kSubline = 3;

// The buffer starts as 0xAB, a value that is neither black nor background, so bytes the fill
// skipped would stand out.
std::vector<std::uint8_t> slate(std::int32_t w, std::int32_t h, int variant) {
  std::vector<std::uint8_t> pic(static_cast<std::size_t>(w) * h * 3 / 2, 0xAB);
  fill_slate_or_black(pic.data(), w, h, variant);
  return pic;
}

std::uint8_t y_at(const std::vector<std::uint8_t>& pic, std::int32_t w, std::int32_t x, std::int32_t y) {
  return pic[static_cast<std::size_t>(y) * w + x];
}

TEST(SlateCoding, DecodesRunsLiteralsAndALoneTrailingMarker) {
  // 00 05 is five zeros, 80 is a literal 128 and FF 02 is two times 255, eight bytes in all.
  const std::uint8_t example[] = {0x00, 0x05, 0x80, 0xFF, 0x02};
  EXPECT_EQ(unpack_coverage(example, sizeof example, 8), (std::vector<std::uint8_t>{0, 0, 0, 0, 0, 128, 255, 255}));
  const std::uint8_t trailing[] = {0x10, 0xFF};
  EXPECT_EQ(unpack_coverage(trailing, sizeof trailing, 2), (std::vector<std::uint8_t>{16, 255}));
  // A run of zero stands for nothing; short input pads with 0, long input is cut.
  const std::uint8_t empty_run[] = {0xFF, 0x00, 0x07};
  EXPECT_EQ(unpack_coverage(empty_run, sizeof empty_run, 3), (std::vector<std::uint8_t>{7, 0, 0}));
  const std::uint8_t long_run[] = {0xFF, 0x09};
  EXPECT_EQ(unpack_coverage(long_run, sizeof long_run, 4), (std::vector<std::uint8_t>(4, 255)));
}

TEST(SlateCoding, PackedCoverageDecodesBackAndEveryMaskIsAntiAliasedAtItsSize) {
  // Packs to 00 02, FF 03, 07, 00 01, FE, 01, FF 01: even a single 0 or 255 takes a pair, so these
  // ten bytes become eleven.
  const std::vector<std::uint8_t> cov = {0, 0, 255, 255, 255, 7, 0, 254, 1, 255};
  const auto rle = pack_coverage(cov);
  EXPECT_EQ(unpack_coverage(rle.data(), rle.size(), cov.size()), cov);
  const int sizes[4][2] = {{256, 256}, {256, 256}, {948, 74}, {782, 48}};
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(slate_masks[i].width, sizes[i][0]);
    EXPECT_EQ(slate_masks[i].height, sizes[i][1]);
    const auto c = unpack_mask(slate_masks[i]);
    ASSERT_EQ(c.size(), static_cast<std::size_t>(sizes[i][0] * sizes[i][1]));
    int partial = 0, full = 0;
    for (auto v : c) partial += v > 0 && v < 255, full += v == 255;
    EXPECT_GT(partial, 100);
    EXPECT_GT(full, 100);
  }
}

TEST(SlateCoding, TextFillsItsGlyphBox) {
  struct Case {
    int mask, x0, y0, x1, y1;
  } cases[] = {{kHeadline, 4, 13, 943, 70}, {kSubline, 3, 8, 778, 36}};
  for (const Case& c : cases) {
    const SlateMask& m = slate_masks[c.mask];
    const auto cov = unpack_mask(m);
    // Starts inverted, so the first covered pixel sets all four bounds; the maxima are inclusive.
    int x0 = m.width, y0 = m.height, x1 = -1, y1 = -1;
    for (int y = 0; y < m.height; ++y)
      for (int x = 0; x < m.width; ++x)
        if (cov[static_cast<std::size_t>(y) * m.width + x]) x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
    EXPECT_EQ(x0, c.x0);
    EXPECT_EQ(y0, c.y0);
    EXPECT_EQ(x1, c.x1);
    EXPECT_EQ(y1, c.y1);
  }
}

TEST(SlateFilter, BoxTapsSplitSourcePixelsByArea) {
  // The step is 1.5: target 0 spans 0 to 1.5 and takes all of source 0 and half of source 1, hence
  // 1 / 1.5 and 0.5 / 1.5. Target 1 mirrors it.
  const auto taps = resample_taps(3, 2);
  ASSERT_EQ(taps.size(), 2u);
  ASSERT_EQ(taps[0].size(), 2u);
  EXPECT_EQ(taps[0][0].first, 0);
  EXPECT_FLOAT_EQ(taps[0][0].second, 2.0f / 3);
  EXPECT_EQ(taps[0][1].first, 1);
  EXPECT_FLOAT_EQ(taps[0][1].second, 1.0f / 3);
  ASSERT_EQ(taps[1].size(), 2u);
  EXPECT_EQ(taps[1][0].first, 1);
  EXPECT_EQ(taps[1][1].first, 2);
  EXPECT_FLOAT_EQ(taps[1][1].second, 2.0f / 3);
  // Same length: the identity.
  const auto same = resample_taps(4, 4);
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(same[i].size(), 1u);
    EXPECT_EQ(same[i][0].first, i);
    EXPECT_FLOAT_EQ(same[i][0].second, 1.0f);
  }
  const std::vector<std::uint8_t> cov = {255, 0, 255, 255};
  const auto half = resample_mask(cov, 4, 1, 2, 1);
  EXPECT_FLOAT_EQ(half[0], 0.5f);
  EXPECT_FLOAT_EQ(half[1], 1.0f);
}

TEST(SlateColour, FourBlendTargets) {
  struct Case {
    int mask;
    double y, u, v;
  } cases[] = {{kHeadline, 235.0, 128.0, 128.0},
               {kBack, 147.97, 175.97, 102.53},
               {kFront, 172.42, 162.50, 63.78},
               {kSubline, 194.72, 133.64, 124.04}};
  for (const Case& c : cases) {
    const SlateMask& m = slate_masks[c.mask];
    const SlateTarget t = slate_target(m.red, m.green, m.blue);
    // The expected values carry two decimals, so rounding alone can put them off by 0.005; 0.006
    // leaves a little room for that.
    EXPECT_NEAR(t.y, c.y, 0.006) << c.mask;
    EXPECT_NEAR(t.u, c.u, 0.006) << c.mask;
    EXPECT_NEAR(t.v, c.v, 0.006) << c.mask;
  }
  // Ties the colour to the bytes 30, 130 and 127 that render_slate writes directly; if the
  // background changes, both places must follow.
  const SlateTarget bg = slate_target(15, 17, 21);
  EXPECT_EQ(std::lround(bg.y), 30);
  EXPECT_EQ(std::lround(bg.u), 130);
  EXPECT_EQ(std::lround(bg.v), 127);
}

TEST(SlatePlace, DesignPositionsAndScaledSizes) {
  // Variant 0 adds 31 rows before the even step: 618 + 31 = 649 gives 648. At 1280x720 the scale
  // is 2/3, so 948 x 74 becomes 632 x 49 and then 632 x 48; at 1920x540 it is 0.5 with 480 free
  // columns on either side.
  struct Case {
    int mask, w, h, variant, x, y, sw, sh;
  } cases[] = {
      {kBack, 1920, 1080, 1, 832, 326, 256, 256},      {kFront, 1920, 1080, 1, 832, 326, 256, 256},
      {kHeadline, 1920, 1080, 1, 486, 618, 948, 74},   {kSubline, 1920, 1080, 1, 568, 706, 782, 48},
      {kBack, 1920, 1080, 0, 832, 356, 256, 256},      {kHeadline, 1920, 1080, 0, 486, 648, 948, 74},
      {kHeadline, 1280, 720, 1, 324, 412, 632, 48},    {kHeadline, 1920, 540, 1, 722, 308, 474, 36},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.mask << " " << c.w << "x" << c.h << " v" << c.variant);
    const SlatePlacement p = place_mask(slate_masks[c.mask], c.w, c.h, c.variant);
    EXPECT_EQ(p.x, c.x);
    EXPECT_EQ(p.y, c.y);
    EXPECT_EQ(p.width, c.sw);
    EXPECT_EQ(p.height, c.sh);
  }
}

// At full size each mask is drawn unscaled: every fully covered pixel takes the rounded target
// exactly, uncovered pixels keep the background. Variant 0 moves everything 31 rows down, icon to
// 357 and headline to 649, which the even alignment NV12 chroma needs puts on rows 356 and 648.
TEST(SlateRender, FullSizeMasksAtTheirRowsInBothVariants) {
  struct Case {
    int variant, mask, top;
  } cases[] = {{1, kBack, 326}, {1, kFront, 326}, {1, kHeadline, 618}, {1, kSubline, 706},
               {0, kBack, 356}, {0, kFront, 356}, {0, kHeadline, 648}};
  // Back and front masks have the same size and position, so index i names the same picture pixel
  // in both.
  const auto front = unpack_mask(slate_masks[kFront]);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "variant " << c.variant << " mask " << c.mask);
    const auto pic = slate(1920, 1080, c.variant);
    const SlateMask& m = slate_masks[c.mask];
    const auto cov = unpack_mask(m);
    const SlateTarget t = slate_target(m.red, m.green, m.blue);
    int full_checked = 0, empty_checked = 0;
    for (int k = 0; k < m.height; ++k)
      for (int j = 0; j < m.width; ++j) {
        const std::size_t i = static_cast<std::size_t>(k) * m.width + j;
        if (c.mask == kBack && front[i] != 0) continue;  // the front monitor lies over it
        const auto v = y_at(pic, 1920, m.x + j, c.top + k);
        if (cov[i] == 255) {
          ASSERT_EQ(v, std::lround(t.y)) << j << "," << k;
          ++full_checked;
        } else if (cov[i] == 0 && c.mask != kFront) {
          // The front mask's empty pixels may hold the back screen; the others lie on background.
          ASSERT_EQ(v, 30) << j << "," << k;
          ++empty_checked;
        }
      }
    // Guards against a loop that skipped everything and so compared nothing.
    EXPECT_GT(full_checked, 1000);
    if (c.mask != kFront) {
      EXPECT_GT(empty_checked, 1000);
    }
  }
  // Variant 0 shows no subline: its rows stay background.
  const auto v0 = slate(1920, 1080, 0);
  // Shifted like the rest, a subline would cover rows 736 to 783, and this range takes in most of
  // them; the headline's mask ends at row 721.
  for (int y = 740; y < 800; ++y)
    for (int x = 0; x < 1920; ++x) ASSERT_EQ(y_at(v0, 1920, x, y), 30);
}

TEST(SlateRender, FullyCoveredChromaTakesTheTargetAndBackgroundFillsAnOtherAspect) {
  const auto pic = slate(1920, 1080, 1);
  const std::size_t luma = 1920u * 1080u;
  // The middle of the front monitor's body (design 832 + 168, 326 + 150) is fully covered.
  const std::size_t uv = luma + static_cast<std::size_t>((326 + 150) / 2) * 1920 + 832 + 168;
  const SlateTarget t = slate_target(67, 209, 255);
  EXPECT_EQ(pic[uv], std::lround(t.u));
  EXPECT_EQ(pic[uv + 1], std::lround(t.v));
  EXPECT_EQ(pic[luma], 130);
  EXPECT_EQ(pic[luma + 1], 127);
  // A wide 1920x540 mode: the canvas is halved and centred, the sides are background.
  const auto wide = slate(1920, 540, 1);
  // The halved canvas is 960 wide and starts at column 480, so 479 and 1441 lie just outside it.
  for (int y = 0; y < 540; ++y)
    for (int x : {0, 100, 479, 1441, 1919}) ASSERT_EQ(y_at(wide, 1920, x, y), 30);
  int lit = 0;
  for (int y = 0; y < 540; ++y)
    for (int x = 480; x < 1440; ++x) lit += y_at(wide, 1920, x, y) != 30;
  EXPECT_GT(lit, 1000);
}

TEST(SlateFill, InvalidSizesGiveBlack) {
  struct Case {
    int w, h;
  } cases[] = {{1922, 1080}, {1920, 1082}, {1281, 720}, {1280, 721}, {0, 0}, {1, 2}, {2, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
    const std::size_t luma = static_cast<std::size_t>(c.w) * c.h;
    // One byte more than the picture needs; for 0x0 it is the only byte.
    std::vector<std::uint8_t> pic(luma * 3 / 2 + 1, 0xAB);
    fill_slate_or_black(pic.data(), c.w, c.h, 1);
    for (std::size_t i = 0; i < luma; ++i) ASSERT_EQ(pic[i], 16);
    for (std::size_t i = luma; i < luma + luma / 2; ++i) ASSERT_EQ(pic[i], 128);
    EXPECT_EQ(pic[luma + luma / 2], 0xAB);  // nothing written past the picture
    // A refused size returns before the cache is reached, so nothing is stored under it.
    EXPECT_FALSE(slate_cache_holds(1, c.w, c.h));
  }
  // The smallest valid size is a slate (rendered and cached), not black.
  const auto tiny = slate(2, 2, 0);
  // Black luma is 16, while the background is 30 and each mask colour is brighter still, so a
  // drawn slate pixel cannot be 16.
  EXPECT_NE(tiny[0], 16);
  EXPECT_TRUE(slate_cache_holds(0, 2, 2));
}

TEST(SlateCache, FifthSizeEvictsTheFirstRenderedEvenIfJustUsed) {
  const int sizes[5][2] = {{640, 360}, {320, 180}, {800, 450}, {960, 540}, {1024, 576}};
  // These four sizes push out whatever earlier tests left in this list, so the count is 4 and
  // 640x360 is the oldest entry.
  for (int i = 0; i < 4; ++i) slate_cache_get(0, sizes[i][0], sizes[i][1]);
  EXPECT_EQ(slate_cache_size(0), 4u);
  const SlatePicture first = slate_cache_get(0, 640, 360);     // a hit: same picture, no reorder
  EXPECT_EQ(first.get(), slate_cache_get(0, 640, 360).get());
  // The two hits above did not move 640x360 from the front, so it is the one dropped.
  slate_cache_get(0, sizes[4][0], sizes[4][1]);
  EXPECT_EQ(slate_cache_size(0), 4u);
  EXPECT_FALSE(slate_cache_holds(0, 640, 360));
  for (int i = 1; i < 5; ++i) EXPECT_TRUE(slate_cache_holds(0, sizes[i][0], sizes[i][1]));
  // The evicted picture stays valid for whoever still holds it, and a sample equals the cache.
  ASSERT_EQ(first->size(), 640u * 360u * 3 / 2);
  // 640x360 is out of the cache by now, so this draws it afresh and drops 320x180; the bytes must
  // match because drawing depends only on size and variant.
  const auto again = slate(640, 360, 0);
  EXPECT_EQ(0, std::memcmp(again.data(), first->data(), again.size()));
}

}  // namespace
}  // namespace kvvc
