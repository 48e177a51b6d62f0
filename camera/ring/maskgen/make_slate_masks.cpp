// Draws the four coverage masks of the camera slate and writes them as C++ source in the slate's
// run-length coding: two screens drawn as anti-aliased signed-distance shapes, two lines of text in
// DejaVu Sans Bold and Book through FreeType, each fitted to its glyph box inside its mask.
//   make_slate_masks <out.cpp> [bold.ttf regular.ttf]
// The output is committed as camera/ring/slate_masks.cpp; run again only to change the artwork.
#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <string>
#include <vector>

#include "camera/ring/slate.h"

namespace {

struct Box {
  double x0, y0, x1, y1, r;  // inclusive pixel span as continuous [x0, x1 + 1)
};

double rounded_box_distance(const Box& b, double px, double py) {
  const double cx = (b.x0 + b.x1 + 1) / 2, cy = (b.y0 + b.y1 + 1) / 2;
  const double hx = (b.x1 + 1 - b.x0) / 2, hy = (b.y1 + 1 - b.y0) / 2;
  const double qx = std::fabs(px - cx) - (hx - b.r), qy = std::fabs(py - cy) - (hy - b.r);
  const double ox = std::max(qx, 0.0), oy = std::max(qy, 0.0);
  return std::sqrt(ox * ox + oy * oy) + std::min(std::max(qx, qy), 0.0) - b.r;
}

template <typename Inside>
std::vector<std::uint8_t> draw_shape(int w, int h, Inside inside) {
  constexpr int kSub = 8;  // 8 x 8 samples per pixel give the anti-aliased edge
  std::vector<std::uint8_t> out(static_cast<std::size_t>(w) * h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      int hits = 0;
      for (int sy = 0; sy < kSub; ++sy)
        for (int sx = 0; sx < kSub; ++sx)
          if (inside(x + (sx + 0.5) / kSub, y + (sy + 0.5) / kSub)) ++hits;
      out[static_cast<std::size_t>(y) * w + x] = static_cast<std::uint8_t>(std::lround(hits * 255.0 / (kSub * kSub)));
    }
  return out;
}

// Renders `text` large, then box-filters its ink box onto the target glyph box of a w x h mask.
std::vector<std::uint8_t> draw_text(const char* font, const std::string& text, int w, int h, int gx0, int gy0,
                                    int gx1, int gy1) {
  FT_Library lib;
  FT_Face face;
  if (FT_Init_FreeType(&lib) || FT_New_Face(lib, font, 0, &face)) {
    std::fprintf(stderr, "cannot load font %s\n", font);
    std::exit(1);
  }
  const int scale = 8;
  FT_Set_Pixel_Sizes(face, 0, static_cast<FT_UInt>((gy1 - gy0 + 1) * scale));
  const int cw = (gx1 - gx0 + 1) * scale * 3, ch = (gy1 - gy0 + 1) * scale * 3;
  std::vector<std::uint8_t> canvas(static_cast<std::size_t>(cw) * ch);
  int pen = scale * 4;
  const int base = ch * 2 / 3;
  FT_UInt prev = 0;
  for (unsigned char c : text) {
    const FT_UInt gi = FT_Get_Char_Index(face, c);
    if (prev && FT_HAS_KERNING(face)) {
      FT_Vector k;
      FT_Get_Kerning(face, prev, gi, FT_KERNING_DEFAULT, &k);
      pen += static_cast<int>(k.x >> 6);
    }
    FT_Load_Glyph(face, gi, FT_LOAD_RENDER);
    const FT_GlyphSlot g = face->glyph;
    for (unsigned r = 0; r < g->bitmap.rows; ++r)
      for (unsigned col = 0; col < g->bitmap.width; ++col) {
        const int x = pen + g->bitmap_left + static_cast<int>(col), y = base - g->bitmap_top + static_cast<int>(r);
        if (x >= 0 && x < cw && y >= 0 && y < ch) {
          std::uint8_t& d = canvas[static_cast<std::size_t>(y) * cw + x];
          d = std::max(d, g->bitmap.buffer[r * static_cast<unsigned>(g->bitmap.pitch) + col]);
        }
      }
    pen += static_cast<int>(g->advance.x >> 6);
    prev = gi;
  }
  int ix0 = cw, iy0 = ch, ix1 = -1, iy1 = -1;
  for (int y = 0; y < ch; ++y)
    for (int x = 0; x < cw; ++x)
      if (canvas[static_cast<std::size_t>(y) * cw + x]) {
        ix0 = std::min(ix0, x), ix1 = std::max(ix1, x), iy0 = std::min(iy0, y), iy1 = std::max(iy1, y);
      }
  const int iw = ix1 - ix0 + 1, ih = iy1 - iy0 + 1;
  std::vector<std::uint8_t> ink(static_cast<std::size_t>(iw) * ih);
  for (int y = 0; y < ih; ++y)
    for (int x = 0; x < iw; ++x) ink[static_cast<std::size_t>(y) * iw + x] = canvas[static_cast<std::size_t>(y + iy0) * cw + x + ix0];
  const int tw = gx1 - gx0 + 1, th = gy1 - gy0 + 1;
  const std::vector<float> fitted = kvvc::resample_mask(ink, iw, ih, tw, th);
  std::vector<std::uint8_t> out(static_cast<std::size_t>(w) * h);
  for (int y = 0; y < th; ++y)
    for (int x = 0; x < tw; ++x)
      out[static_cast<std::size_t>(y + gy0) * w + x + gx0] =
          static_cast<std::uint8_t>(std::lround(fitted[static_cast<std::size_t>(y) * tw + x] * 255.0f));
  FT_Done_Face(face);
  FT_Done_FreeType(lib);
  return out;
}

void emit(std::FILE* f, const char* name, const std::vector<std::uint8_t>& coverage) {
  const std::vector<std::uint8_t> rle = kvvc::pack_coverage(coverage);
  std::fprintf(f, "const std::uint8_t %s[%zu] = {", name, rle.size());
  for (std::size_t i = 0; i < rle.size(); ++i) std::fprintf(f, "%s%u,", i % 24 == 0 ? "\n    " : "", rle[i]);
  std::fprintf(f, "\n};\n\n");
}

}  // namespace

// The generator links the slate's coding and filter but not the masks it is about to make.
namespace kvvc {
const SlateMask slate_masks[4] = {};
}

int main(int argc, char** argv) {
  if (argc != 2 && argc != 4) {
    std::fprintf(stderr, "usage: make_slate_masks <out.cpp> [bold.ttf regular.ttf]\n");
    return 2;
  }
  const char* bold = argc == 4 ? argv[2] : "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";
  const char* book = argc == 4 ? argv[3] : "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
  const Box back{16, 32, 159, 143, 24};
  const Box body{96, 96, 239, 207, 24};
  const Box stem{144, 208, 191, 223, 0};
  const Box foot{120, 224, 215, 239, 8};
  const auto back_mask = draw_shape(256, 256, [&](double x, double y) {
    // The cut keeps 16 pixels clear around the front body; its inner corner rounds with radius 40.
    return rounded_box_distance(back, x, y) <= 0 && rounded_box_distance(body, x, y) > 16;
  });
  const auto front_mask = draw_shape(256, 256, [&](double x, double y) {
    return rounded_box_distance(body, x, y) <= 0 || rounded_box_distance(stem, x, y) <= 0 ||
           rounded_box_distance(foot, x, y) <= 0;
  });
  const auto headline = draw_text(bold, "Korvanel: waiting for your game", 948, 74, 4, 13, 943, 70);
  const auto subline = draw_text(book, "Turn on Without OBS in the Korvanel dock", 782, 48, 3, 8, 778, 36);

  std::FILE* f = std::fopen(argv[1], "w");
  if (!f) {
    std::fprintf(stderr, "cannot write %s\n", argv[1]);
    return 1;
  }
  std::fprintf(f,
               "// Generated by camera/ring/maskgen/make_slate_masks from DejaVu Sans Bold and Book; do not edit.\n"
               "#include \"camera/ring/slate.h\"\n\nnamespace kvvc {\nnamespace {\n\n");
  emit(f, "kBackScreen", back_mask);
  emit(f, "kFrontMonitor", front_mask);
  emit(f, "kHeadline", headline);
  emit(f, "kSubline", subline);
  std::fprintf(f,
               "}  // namespace\n\nconst SlateMask slate_masks[4] = {\n"
               "    {256, 256, 832, 326, 108, 157, 255, kBackScreen, sizeof kBackScreen},\n"
               "    {256, 256, 832, 326, 67, 209, 255, kFrontMonitor, sizeof kFrontMonitor},\n"
               "    {948, 74, 486, 618, 255, 255, 255, kHeadline, sizeof kHeadline},\n"
               "    {782, 48, 568, 706, 201, 209, 220, kSubline, sizeof kSubline},\n"
               "};\n\n}  // namespace kvvc\n");
  std::fclose(f);
  return 0;
}
