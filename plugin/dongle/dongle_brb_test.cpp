// The Be Right Back picture in BGRA and NV12: sizes, the conversion's numbers, the drawer missing,
// odd sizes, and the real slate's background.
#include "plugin/dongle/dongle_brb.h"

#include <gtest/gtest.h>

#include "receiver/output/brb_slate.h"

namespace kvdongle {
namespace {

std::uint8_t g_r = 0, g_g = 0, g_b = 0;
int g_draws = 0;

// A slate of one colour, the top-left pixel white.
bool plain_drawer(int width, int height, std::vector<std::uint8_t>& bgra) {
  ++g_draws;
  if (width < 1 || height < 1) return false;
  bgra.assign(static_cast<std::size_t>(width) * height * 4, 255);
  for (std::size_t i = 0; i < bgra.size(); i += 4) {
    bgra[i] = g_b;
    bgra[i + 1] = g_g;
    bgra[i + 2] = g_r;
  }
  bgra[0] = bgra[1] = bgra[2] = 255;
  return true;
}

bool real_drawer(int width, int height, std::vector<std::uint8_t>& bgra) {
  return kvoutput::render_brb_slate(width, height, bgra, kvoutput::BrbSlateSettings{}, nullptr);
}

class DongleBrb : public ::testing::Test {
 protected:
  void SetUp() override { set_dongle_brb_drawer(plain_drawer); }
  void TearDown() override { set_dongle_brb_drawer(nullptr); }
};

TEST_F(DongleBrb, Nv12SizesAndColours) {
  g_r = 16, g_g = 20, g_b = 32;  // the default slate's background
  const std::vector<std::uint8_t> nv12 = dongle_brb_nv12(1920, 1080);
  ASSERT_EQ(nv12.size(), 3'110'400u);
  const std::size_t chroma = 1920 * 1080;
  // Pure white (the top-left pixel, also the top-left of its 2 x 2 block).
  EXPECT_EQ(nv12[0], 255);
  EXPECT_EQ(nv12[chroma], 128);
  EXPECT_EQ(nv12[chroma + 1], 128);
  // The background.
  EXPECT_EQ(nv12[1920 * 10 + 10], 20);
  EXPECT_EQ(nv12[chroma + 1920 * 5 + 10], 135);
  EXPECT_EQ(nv12[chroma + 1920 * 5 + 11], 125);
  EXPECT_EQ(nv12.back(), 125);
}

TEST_F(DongleBrb, NoDrawingGivesFalseOrMidGrey) {
  std::vector<std::uint8_t> bgra;
  EXPECT_FALSE(dongle_brb_slate(0, 1080, bgra));
  EXPECT_FALSE(dongle_brb_slate(1920, 0, bgra));
  EXPECT_TRUE(dongle_brb_nv12(0, 2).empty());
  set_dongle_brb_drawer(nullptr);
  EXPECT_FALSE(dongle_brb_slate(64, 36, bgra));
  const std::vector<std::uint8_t> grey = dongle_brb_nv12(64, 36);
  ASSERT_EQ(grey.size(), 64u * 36 * 3 / 2);
  for (std::uint8_t v : grey) ASSERT_EQ(v, 128);
  EXPECT_EQ(dongle_brb_frame(64, 36), nullptr);
}

TEST_F(DongleBrb, OddSizesKeepTheirBytesInside) {
  g_r = 16, g_g = 20, g_b = 32;
  const std::vector<std::uint8_t> nv12 = dongle_brb_nv12(5, 3);
  // 15 luma bytes, one chroma row of 5 bytes: pairs at columns 0 and 2, the last column left grey.
  ASSERT_EQ(nv12.size(), 20u);
  EXPECT_EQ(nv12[15], 128);  // the white pixel's block
  EXPECT_EQ(nv12[17], 135);
  EXPECT_EQ(nv12[18], 125);
  EXPECT_EQ(nv12[19], 128);
}

TEST_F(DongleBrb, FramesAreMadeOncePerSize) {
  g_draws = 0;
  const auto a = dongle_brb_frame(320, 180);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->size(), 320u * 180 * 4);
  EXPECT_EQ(dongle_brb_frame(320, 180), a);
  EXPECT_EQ(g_draws, 1);
  const auto b = dongle_brb_frame(160, 90);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(b, a);
}

TEST_F(DongleBrb, TheRealSlateHasTheDefaultBackground) {
  set_dongle_brb_drawer(real_drawer);
  std::vector<std::uint8_t> bgra;
  ASSERT_TRUE(dongle_brb_slate(1920, 1080, bgra));
  ASSERT_EQ(bgra.size(), 1920u * 1080 * 4);
  EXPECT_EQ(bgra[0], 32);
  EXPECT_EQ(bgra[1], 20);
  EXPECT_EQ(bgra[2], 16);
  EXPECT_EQ(bgra[3], 255);
  const std::vector<std::uint8_t> nv12 = dongle_brb_nv12(1920, 1080);
  EXPECT_EQ(nv12[0], 20);
  EXPECT_EQ(nv12[1920 * 1080], 135);
  EXPECT_EQ(nv12[1920 * 1080 + 1], 125);
  std::vector<std::uint8_t> none;
  EXPECT_FALSE(dongle_brb_slate(0, 1080, none));
}

}  // namespace
}  // namespace kvdongle
