/*
 * Checks the painters against values worked out from their formulas, with no stored images. canvas
 * makes flat buffers and pattern a picture with known channel ranges; at finds the pixel to
 * compare. The cases go from the night sky through the fitted and the filling picture to the
 * scaler, the refusals and the blur, and share no state.
 */
#include "receiver/output/brb_backgrounds.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace {

using kvoutput::BrbPicture;

std::vector<std::uint8_t> canvas(int w, int h, std::uint8_t b, std::uint8_t g, std::uint8_t r) {
  std::vector<std::uint8_t> c(static_cast<std::size_t>(w) * h * 4);
  for (std::size_t i = 0; i < c.size(); i += 4) {
    c[i] = b;
    c[i + 1] = g;
    c[i + 2] = r;
    c[i + 3] = 255;
  }
  return c;
}

// A picture whose pixels all differ a little: a pattern of bright values.
BrbPicture pattern(int w, int h) {
  BrbPicture p;
  p.width = w;
  p.height = h;
  p.bgra.resize(static_cast<std::size_t>(w) * h * 4);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      std::uint8_t* q = &p.bgra[(static_cast<std::size_t>(y) * w + x) * 4];
      // Blue stays in 150..249, green in 180..249 and red in 200..249; the backdrop test builds
      // its limits on the red range.
      q[0] = static_cast<std::uint8_t>(150 + (x * 7 + y) % 100);
      q[1] = static_cast<std::uint8_t>(180 + (x + y * 3) % 70);
      q[2] = static_cast<std::uint8_t>(200 + (x ^ y) % 50);
      q[3] = 255;
    }
  return p;
}

const std::uint8_t* at(const std::vector<std::uint8_t>& c, int w, int x, int y) {
  return &c[(static_cast<std::size_t>(y) * w + x) * 4];
}

TEST(BrbBackgrounds, NightSkyIsFixedBySizeAndPutsItsStarsWhereTheGeneratorSays) {
  const auto stars = kvoutput::night_sky_stars(1920, 1080);
  EXPECT_EQ(stars.size(), 238u);
  int second = 0;
  for (const auto& s : stars) {
    EXPECT_GE(s.x, 0);
    EXPECT_LT(s.x, 1920);
    EXPECT_LT(s.y, static_cast<int>(1080 * 0.92) + 1);
    second += s.second_pass ? 1 : 0;
  }
  EXPECT_GT(second, 0);
  for (const auto& s : kvoutput::night_sky_stars(640, 300)) EXPECT_FALSE(s.second_pass);
  EXPECT_EQ(kvoutput::night_sky_stars(640, 300).size(), 8u + 640u * 300u / 9000u);

  // Different starting colours show that nothing of the old canvas remains. Alpha has to match
  // beforehand because the painter does not write it.
  auto a = canvas(1920, 1080, 1, 2, 3), b = canvas(1920, 1080, 9, 9, 9);
  kvoutput::paint_night_sky(a.data(), 1920, 1080);
  kvoutput::paint_night_sky(b.data(), 1920, 1080);
  EXPECT_EQ(a, b);
  // The sky: the top row 10, 16, 40, the bottom row 3, 5, 15 (away from moon and stars).
  EXPECT_EQ(at(a, 1920, 0, 0)[2], 10);
  EXPECT_EQ(at(a, 1920, 0, 0)[1], 16);
  EXPECT_EQ(at(a, 1920, 0, 0)[0], 40);
  // Each star's own pixel is brighter than the sky around it (bright ones by far).
  for (const auto& s : stars) {
    const std::uint8_t* p = at(a, 1920, s.x, s.y);
    const double k = s.y / 1079.0;
    EXPECT_GT(p[0], std::floor(40 - 25 * k + 0.5)) << s.x << "," << s.y;
    // At brightness 0.5 over the darkest red, 3, a star already reaches 3 + 232 x 0.5 = 119.
    if (s.brightness > 0.5) EXPECT_GT(p[2], 100) << s.x << "," << s.y;
  }
  // The moon's crescent: its lit edge near (cx - 0.9 r, cy) is bright.
  const double r = 0.075 * 1080, cx = 0.84 * 1920, cy = 0.2 * 1080;
  // r is 81 here, so the point is (1539, 216), inside the moon's disc and outside the one cut from
  // it.
  EXPECT_GT(at(a, 1920, static_cast<int>(cx - 0.9 * r), static_cast<int>(cy))[2], 200);
}

// At equal size the scaler copies the bytes and no backdrop is drawn, so both modes must keep the
// picture's upper rows exactly.
TEST(BrbBackgrounds, PictureOfTheSlateSizeIsCopiedAndItsLowerPartDarkened) {
  const BrbPicture pic = pattern(1920, 1080);
  for (bool fill : {false, true}) {
    auto c = canvas(1920, 1080, 0, 0, 0);
    ASSERT_TRUE(kvoutput::paint_picture_background(c.data(), 1920, 1080, pic, fill));
    // Darkening starts at row 1080 * 45 / 100 = 486, where its factor is still exactly 1.
    EXPECT_EQ(std::memcmp(c.data(), pic.bgra.data(), 1920u * 487u * 4u), 0) << fill;  // rows 0..486 unchanged
    EXPECT_NE(std::memcmp(at(c, 1920, 0, 600), at(pic.bgra, 1920, 0, 600), 1920 * 4), 0);
    for (int x : {0, 700, 1919}) {
      const std::uint8_t* got = at(c, 1920, x, 1079);
      const std::uint8_t* was = at(pic.bgra, 1920, x, 1079);
      for (int ch = 0; ch < 3; ++ch) EXPECT_NEAR(got[ch], was[ch] * 0.45, 1.0) << x;
    }
  }
}

TEST(BrbBackgrounds, SquarePictureIsFittedOverItsBackdropOrFillsTheSlate) {
  const BrbPicture pic = pattern(1080, 1080);
  auto fit = canvas(1920, 1080, 0, 0, 0);
  ASSERT_TRUE(kvoutput::paint_picture_background(fit.data(), 1920, 1080, pic, false));
  // The fitted picture keeps its size and starts at column (1920 - 1080) / 2 = 420; the chosen
  // rows lie above the darkening.
  for (int y : {0, 100, 485})
    EXPECT_EQ(std::memcmp(at(fit, 1920, 420, y), at(pic.bgra, 1080, 0, y), 1080 * 4), 0) << y;
  // Beside it the backdrop: the picture's colours blurred and darkened to two fifths.
  for (int y : {0, 300, 485})
    for (int x : {0, 200, 419, 1500, 1919}) {
      const std::uint8_t* p = at(fit, 1920, x, y);
      EXPECT_LE(p[2], 250 * 2 / 5) << x << "," << y;
      // One below 80 is allowed because the blur and the darkening both cut off fractions.
      EXPECT_GE(p[2], 200 * 2 / 5 - 1) << x << "," << y;
    }

  auto filled = canvas(1920, 1080, 0, 0, 0);
  ASSERT_TRUE(kvoutput::paint_picture_background(filled.data(), 1920, 1080, pic, true));
  std::vector<std::uint8_t> big(1920u * 1920u * 4u);
  ASSERT_TRUE(kvoutput::resample_triangle(pic.bgra.data(), 1080, 1080, big.data(), 1920, 1920));
  // Covering scales to 1920 x 1920 and cuts 420 rows from the top, so slate row 0 is row 420 of
  // big and slate row 1079 is its row 1499.
  EXPECT_EQ(std::memcmp(filled.data(), at(big, 1920, 0, 420), 1920u * 486u * 4u), 0);
  EXPECT_NE(std::memcmp(at(filled, 1920, 0, 1079), at(big, 1920, 0, 1499), 1920u * 4u), 0);  // darkened
}

TEST(BrbBackgrounds, FlatColoursStayFlatSameSizeCopiesAndSmallSlatesKeepThePreset) {
  auto flat = canvas(37, 23, 12, 130, 250);
  // The sizes include shrinking one side while enlarging the other; weights that sum to 1 must
  // leave an even colour unchanged in each.
  for (auto [w, h] : {std::pair{1, 1}, {5, 900}, {37, 23}, {200, 3}, {1920, 1080}}) {
    std::vector<std::uint8_t> out(static_cast<std::size_t>(w) * h * 4);
    ASSERT_TRUE(kvoutput::resample_triangle(flat.data(), 37, 23, out.data(), w, h));
    EXPECT_EQ(out, canvas(w, h, 12, 130, 250)) << w << "x" << h;
  }
  const BrbPicture pic = pattern(64, 48);
  std::vector<std::uint8_t> same(pic.bgra.size());
  ASSERT_TRUE(kvoutput::resample_triangle(pic.bgra.data(), 64, 48, same.data(), 64, 48));
  EXPECT_EQ(same, pic.bgra);
  // Holds only 16 bytes, so both refusals must come before any write. 9000 x 9000 is 81000000
  // pixels, above the limit of 67108864.
  std::vector<std::uint8_t> none(16);
  EXPECT_FALSE(kvoutput::resample_triangle(pic.bgra.data(), 64, 48, none.data(), 0, 4));
  EXPECT_FALSE(kvoutput::resample_triangle(pic.bgra.data(), 64, 48, none.data(), 9000, 9000));

  // Too narrow, too low, and both: each side needs at least 16.
  for (auto [w, h] : {std::pair{15, 100}, {100, 15}, {2, 2}}) {
    auto c = canvas(w, h, 32, 20, 16);
    const auto before = c;
    EXPECT_FALSE(kvoutput::paint_picture_background(c.data(), w, h, pic, false));
    EXPECT_FALSE(kvoutput::paint_picture_background(c.data(), w, h, pic, true));
    EXPECT_EQ(c, before);
  }
  auto c = canvas(64, 64, 1, 1, 1);
  EXPECT_FALSE(kvoutput::paint_picture_background(c.data(), 64, 64, BrbPicture{}, false));

  // With edge pixels repeated, blue sums to 5 x 60 and divides back to 60 even in the corners.
  auto blur = canvas(20, 20, 60, 70, 80);
  kvoutput::box_blur(blur.data(), 20, 20, 2);
  EXPECT_EQ(blur, canvas(20, 20, 60, 70, 80));
}

}  // namespace
