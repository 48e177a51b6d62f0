// Text lines drawn with the system's fonts: where the ink lands (centred, on the rectangle's
// bottom or top, never outside it), its colour, the ellipsis, and what draws nothing. The same
// figures hold for FreeType on Linux and GDI on Windows; the glyphs themselves are each system's.
#include "platform/text_lines.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace {

constexpr int k_w = 400, k_h = 200;
constexpr std::uint8_t k_bg = 20;

struct Ink {
  int left = k_w, top = k_h, right = -1, bottom = -1;  // inclusive bounds of the changed pixels
  int pixels = 0;
  bool any() const { return pixels > 0; }
  double centre_x() const { return (left + right) / 2.0; }
};

std::vector<std::uint8_t> canvas() {
  std::vector<std::uint8_t> p(static_cast<std::size_t>(k_w) * k_h * 4, k_bg);
  for (std::size_t i = 3; i < p.size(); i += 4) p[i] = 255;
  return p;
}

Ink ink_of(const std::vector<std::uint8_t>& p) {
  Ink ink;
  for (int y = 0; y < k_h; ++y)
    for (int x = 0; x < k_w; ++x) {
      const std::uint8_t* px = &p[(static_cast<std::size_t>(y) * k_w + x) * 4];
      if (px[0] == k_bg && px[1] == k_bg && px[2] == k_bg) continue;
      ++ink.pixels;
      ink.left = std::min(ink.left, x);
      ink.right = std::max(ink.right, x);
      ink.top = std::min(ink.top, y);
      ink.bottom = std::max(ink.bottom, y);
    }
  return ink;
}

kvos::TextLine line(const char16_t* text, int left, int top, int right, int bottom, bool at_bottom) {
  kvos::TextLine t;
  t.face = kvos::TextFace::bold;
  t.pixel_height = 32;
  t.text = text;
  t.left = left;
  t.top = top;
  t.right = right;
  t.bottom = bottom;
  t.at_bottom = at_bottom;
  t.r = 240;
  t.g = 120;
  t.b = 10;
  return t;
}

TEST(TextLines, TheLineIsCentredOnItsEdgeAndStaysInItsRectangle) {
  const std::string missing = kvos::text_faces_missing();
  if (!missing.empty()) GTEST_SKIP() << missing;
  for (const bool at_bottom : {true, false}) {
    for (const kvos::TextFace face : {kvos::TextFace::bold, kvos::TextFace::book}) {
      std::vector<std::uint8_t> p = canvas();
      kvos::TextLine t = line(u"Be right back", 40, 30, 360, 170, at_bottom);
      t.face = face;
      kvos::draw_text_line(p.data(), k_w, k_h, t);
      const Ink ink = ink_of(p);
      ASSERT_TRUE(ink.any()) << at_bottom;
      EXPECT_GE(ink.left, 40);
      EXPECT_LT(ink.right, 360);
      EXPECT_GE(ink.top, 30);
      EXPECT_LT(ink.bottom, 170);
      EXPECT_NEAR(ink.centre_x(), 200.0, 6.0) << at_bottom;
      // The letters stand within one line's height of their edge.
      if (at_bottom)
        EXPECT_GE(ink.top, 170 - 2 * t.pixel_height) << "bottom";
      else
        EXPECT_LE(ink.bottom, 30 + 2 * t.pixel_height) << "top";
      // Full coverage somewhere gives the colour itself; every changed pixel lies between the
      // background and the colour.
      bool full = false;
      for (std::size_t i = 0; i < p.size(); i += 4) {
        if (p[i] == 10 && p[i + 1] == 120 && p[i + 2] == 240) full = true;
        EXPECT_LE(p[i], k_bg);
        EXPECT_GE(p[i + 2], k_bg);
        EXPECT_EQ(p[i + 3], 255);
      }
      EXPECT_TRUE(full);
    }
  }
}

TEST(TextLines, ALineTooWideIsCutAtItsEdgesOrEndsInAnEllipsis) {
  const std::string missing = kvos::text_faces_missing();
  if (!missing.empty()) GTEST_SKIP() << missing;
  const char16_t* long_text = u"This line is far too wide for the little box it is given";
  std::vector<std::uint8_t> cut = canvas();
  kvos::draw_text_line(cut.data(), k_w, k_h, line(long_text, 100, 50, 300, 150, true));
  const Ink c = ink_of(cut);
  ASSERT_TRUE(c.any());
  EXPECT_GE(c.left, 100);
  EXPECT_LT(c.right, 300);

  std::vector<std::uint8_t> dots = canvas();
  kvos::TextLine t = line(long_text, 100, 50, 300, 150, true);
  t.ellipsis = true;
  kvos::draw_text_line(dots.data(), k_w, k_h, t);
  const Ink d = ink_of(dots);
  ASSERT_TRUE(d.any());
  EXPECT_GE(d.left, 100);
  EXPECT_LT(d.right, 300);
  // The shortened line is centred again: ink on both sides of the middle, not running to one edge.
  EXPECT_NEAR(d.centre_x(), 200.0, 12.0);
  EXPECT_NE(cut, dots);

  // A rectangle past the picture's edge draws only inside the picture.
  std::vector<std::uint8_t> edge = canvas();
  kvos::draw_text_line(edge.data(), k_w, k_h, line(long_text, -200, -10, 600, 60, true));
  EXPECT_TRUE(ink_of(edge).any());
}

TEST(TextLines, NothingIsDrawnForAnEmptyLineOrRectangle) {
  const std::vector<std::uint8_t> blank = canvas();
  const struct {
    const char* what;
    kvos::TextLine t;
  } cases[] = {
      {"empty text", line(u"", 0, 0, k_w, k_h, true)},
      {"empty rectangle", line(u"Back soon", 100, 100, 100, 150, true)},
      {"upside-down rectangle", line(u"Back soon", 100, 150, 200, 100, true)},
      {"outside the picture", line(u"Back soon", k_w + 10, 0, k_w + 300, k_h, true)},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> p = canvas();
    kvos::draw_text_line(p.data(), k_w, k_h, c.t);
    EXPECT_EQ(p, blank) << c.what;
  }
  std::vector<std::uint8_t> p = canvas();
  kvos::TextLine zero = line(u"Back soon", 0, 0, k_w, k_h, true);
  zero.pixel_height = 0;
  kvos::draw_text_line(p.data(), k_w, k_h, zero);
  EXPECT_EQ(p, blank);
}

}  // namespace
