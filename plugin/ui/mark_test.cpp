// The mark and the pictures drawn from it without a window system (the Windows plug-in's dialogs,
// tray icons and slates).
#include "plugin/ui/mark.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "platform/text_lines.h"
#include "plugin/ui/dialog.h"

namespace {

// Packs the pixel as 0xRRGGBB to compare with the colour constants. Alpha is left out, so a clear
// pixel reads as 0; the coordinates must lie inside the picture.
std::uint32_t rgb_at(const std::vector<std::uint8_t>& bgra, int width, int x, int y) {
  const std::uint8_t* p = &bgra[(static_cast<std::size_t>(y) * width + x) * 4];
  return static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[1]) << 8 | p[0];
}
int alpha_at(const std::vector<std::uint8_t>& bgra, int width, int x, int y) {
  return bgra[(static_cast<std::size_t>(y) * width + x) * 4 + 3];
}

TEST(Mark, RoundedSquareWithCyanFrameAndDarkPlayTriangle) {
  // One size on each side of the 40 px limit, so both line widths are drawn.
  for (int size : {24, 96}) {
    const std::vector<std::uint8_t> mark = kvui::mark_picture(size);
    ASSERT_EQ(mark.size(), static_cast<std::size_t>(size) * size * 4);
    EXPECT_EQ(alpha_at(mark, size, 0, 0), 0) << "round corners leave the corner pixel clear";
    EXPECT_EQ(alpha_at(mark, size, size / 2, size / 2), 255);
    // The frame's left side at 40/256 plus half its width, the middle of the play triangle.
    const int frame = (40 + (size < 40 ? 14 : 9)) * size / 256;
    // Column 5 at 24 px and column 18 at 96 px. Both lie wholly within the frame (3.75 to 6.375
    // and 15 to 21.75), so no background is mixed in and the colour matches exactly.
    EXPECT_EQ(rgb_at(mark, size, frame, size / 2), kvui::kButton) << size;
    EXPECT_EQ(rgb_at(mark, size, size / 2, size / 2), kvui::kBackground) << size;
    EXPECT_EQ(rgb_at(mark, size, size / 2, size * 120 / 256), kvui::kBackground) << "inside the triangle";
    // At 96 px this is pixel (37, 34): the middle square starts at 31.5 and the triangle only at
    // row 40.
    EXPECT_EQ(rgb_at(mark, size, size / 2 - size * 30 / 256, size / 2 - size * 38 / 256), kvui::kButton)
        << size << ": the cyan middle square above the triangle's corner";
  }
  EXPECT_TRUE(kvui::mark_picture(0).empty());
}

TEST(Mark, TrayIconsHaveTheirDotAndOnlyOpaqueOrClearPixels) {
  struct Case {
    int index;
    std::uint32_t colour;
  } cases[] = {{1, kvui::kDotGrey}, {2, kvui::kDotAmber}, {3, kvui::kDotAmber}, {4, kvui::kDotGreen}};
  for (int size : {16, 32}) {
    // The pixel around the dot's centre, 11.5 or 22.5. In the same column, row 7 or 13 lies
    // between the outer disc's edge (6 or 12) and the inner one's (8 or 14).
    const int dot = size == 16 ? 11 : 22;
    const std::vector<std::uint8_t> bare = kvui::tray_picture(0, size);
    // The bare icon must not show a dot's colour here, or the checks below would prove nothing.
    EXPECT_NE(rgb_at(bare, size, dot, dot), kvui::kDotGreen);
    for (const Case& c : cases) {
      const std::vector<std::uint8_t> icon = kvui::tray_picture(c.index, size);
      EXPECT_EQ(rgb_at(icon, size, dot, dot), c.colour) << size << " " << c.index;
      // The dark ring between the dot and the mark.
      EXPECT_EQ(rgb_at(icon, size, dot, size == 16 ? 7 : 13), kvui::kBackground) << size << " " << c.index;
      // Starting at 3 in steps of 4 visits the alpha bytes only.
      for (std::size_t i = 3; i < icon.size(); i += 4) ASSERT_TRUE(icon[i] == 0 || icon[i] == 255) << size;
    }
  }
}

TEST(Mark, NoticePictureIsOpaqueWithTheMarkAboveTheMiddleAndItsTitleBelow) {
  const int w = 1280, h = 720;
  const std::vector<std::uint8_t> picture = kvui::notice_picture_bgra(w, h, "Waiting for the gaming PC", "Korvanel");
  ASSERT_EQ(picture.size(), static_cast<std::size_t>(w) * h * 4);
  for (std::size_t i = 3; i < picture.size(); i += 4) ASSERT_EQ(picture[i], 255);
  EXPECT_EQ(rgb_at(picture, w, 0, 0), kvui::kBackground);
  // The mark of 96 centred, its top 120 px above the middle: its frame's left side in cyan.
  EXPECT_EQ(rgb_at(picture, w, (w - 96) / 2 + 20, h / 2 - 120 + 48), kvui::kButton);
  // The checks above need no text, so they run even where the faces are missing.
  if (!kvos::text_faces_missing().empty()) GTEST_SKIP() << kvos::text_faces_missing();
  // Counts exact colour matches, so edge pixels mixed with the background are not counted. The
  // bands are rows 368 to 423 and 432 to 471.
  int title = 0, subtitle = 0;
  for (int y = h / 2 + 8; y < h / 2 + 64; ++y)
    for (int x = 0; x < w; ++x) title += rgb_at(picture, w, x, y) == kvui::kPrimaryText;
  for (int y = h / 2 + 72; y < h / 2 + 112; ++y)
    for (int x = 0; x < w; ++x) subtitle += rgb_at(picture, w, x, y) == kvui::kSecondaryText;
  EXPECT_GT(title, 200) << "the title in the primary text colour in its band";
  EXPECT_GT(subtitle, 50) << "the subtitle in the secondary text colour in its band";
}

}  // namespace
