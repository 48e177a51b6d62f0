/*
 * Draws the mark and its pictures in plain arithmetic, with no drawing library for the shapes.
 * mark_at gives the colour of one sample point, draw_mark averages 16 of them per pixel, and blend
 * lays the result over what the buffer holds. The tray and notice pictures are built on top of
 * that, each in a fixed paint order where later shapes cover earlier ones. No state is kept
 * between calls; each picture is a new buffer handed to the caller.
 */
#include "plugin/ui/mark.h"

#include <algorithm>
#include <cmath>

#include "platform/text_lines.h"
#include "receiver/core/text.h"
#include "plugin/ui/dialog.h"

namespace kvui {
namespace {

// 4 per axis makes 16 samples a pixel, so coverage moves in steps of 1/16.
constexpr int kSamples = 4;  // per axis, for the edges' coverage

// A point is inside when it lies within `radius` of the rectangle shrunk by `radius` on each side.
// With a 100 wide square and radius 10, (2, 2) clamps to (10, 10); 64 + 64 is more than 100, so it
// is outside.
struct RoundRect {
  double left, top, width, height, radius;
  bool contains(double x, double y) const {
    // Right and bottom edges are exclusive. This test must come before the clamps: an empty or
    // negative width, as mark_at's inset square has at sizes 1 and 2, is turned away here.
    if (x < left || y < top || x >= left + width || y >= top + height) return false;
    const double cx = std::clamp(x, left + radius, left + width - radius);
    const double cy = std::clamp(y, top + radius, top + height - radius);
    const double dx = x - cx, dy = y - cy;
    return dx * dx + dy * dy <= radius * radius;
  }
};

struct Triangle {
  double x[3], y[3];
  bool contains(double px, double py) const {
    // The sign tells on which side of the edge a-b the point lies. Three equal signs mean inside,
    // for either order of the corners; a point on an edge counts as inside.
    const auto side = [&](int a, int b) { return (x[b] - x[a]) * (py - y[a]) - (y[b] - y[a]) * (px - x[a]); };
    const double d0 = side(0, 1), d1 = side(1, 2), d2 = side(2, 0);
    return (d0 >= 0 && d1 >= 0 && d2 >= 0) || (d0 <= 0 && d1 <= 0 && d2 <= 0);
  }
};

struct Rgb {
  double r, g, b;
};
// Takes 0xRRGGBB: 0xFFD166 gives 255, 209, 102.
Rgb rgb_of(std::uint32_t v) { return {double((v >> 16) & 0xFF), double((v >> 8) & 0xFF), double(v & 0xFF)}; }

// The colour of the mark at one sample point, or false outside it (painted in the mark's order).
bool mark_at(double x, double y, double size, Rgb* out) {
  // One unit is 1/256 of the size, so a 96 px mark has units of 0.375 px.
  const double u = size / 256.0;
  const bool small = size < 40;
  const RoundRect square{0, 0, size, size, 56 * u};
  if (!square.contains(x, y)) return false;
  // Inset by one pixel, which leaves a one-pixel outline in kDivider. The max keeps the radius
  // from going negative at sizes of 4 and less.
  const RoundRect inside{1, 1, size - 2, size - 2, std::max(0.0, 56 * u - 1)};
  *out = rgb_of(inside.contains(x, y) ? kBackground : kDivider);
  // At 24 px the frame is 2.6 px wide; the factor 18 would give only 1.7.
  const double frame = (small ? 28 : 18) * u;
  const RoundRect outer{40 * u, 40 * u, 176 * u, 176 * u, 36 * u};
  const RoundRect hole{40 * u + frame, 40 * u + frame, 176 * u - 2 * frame, 176 * u - 2 * frame, 24 * u};
  if (outer.contains(x, y) && !hole.contains(x, y)) *out = rgb_of(kButton);
  const double inner = small ? 96 * u : 88 * u;
  const double ml = (size - inner) / 2, mt = (size - inner) / 2;
  const RoundRect middle{ml, mt, inner, inner, 16 * u};
  if (middle.contains(x, y)) *out = rgb_of(kButton);
  const Triangle play{{ml + inner * 0.36, ml + inner * 0.36, ml + inner * 0.76},
                      {mt + inner * 0.26, mt + inner * 0.74, mt + inner * 0.50}};
  if (play.contains(x, y)) *out = rgb_of(kBackground);
  return true;
}

// Overwrites the pixel whatever it held, in the byte order B, G, R, A; blend is the one that
// mixes.
void put(std::vector<std::uint8_t>& bgra, std::size_t at, const Rgb& c, double alpha) {
  bgra[at] = static_cast<std::uint8_t>(std::lround(c.b));
  bgra[at + 1] = static_cast<std::uint8_t>(std::lround(c.g));
  bgra[at + 2] = static_cast<std::uint8_t>(std::lround(c.r));
  bgra[at + 3] = static_cast<std::uint8_t>(std::lround(alpha * 255));
}

// Over a straight-alpha pixel.
void blend(std::uint8_t* p, const Rgb& c, double a) {
  const double under = p[3] / 255.0;
  // Straight alpha needs the mixed colour divided by the resulting alpha. Half coverage over a
  // clear pixel keeps the full colour with alpha 128; without the division it would turn dark.
  const double out = a + under * (1 - a);
  // Nothing on either side: the division below would be by zero.
  if (out <= 0) return;
  const auto mix = [&](double over, double below) { return (over * a + below * under * (1 - a)) / out; };
  p[0] = static_cast<std::uint8_t>(std::lround(mix(c.b, p[0])));
  p[1] = static_cast<std::uint8_t>(std::lround(mix(c.g, p[1])));
  p[2] = static_cast<std::uint8_t>(std::lround(mix(c.r, p[2])));
  p[3] = static_cast<std::uint8_t>(std::lround(out * 255));
}

// A disc's coverage of the pixel at (px, py).
double disc_cover(int px, int py, double cx, double cy, double r) {
  int in = 0;
  for (int sy = 0; sy < kSamples; ++sy)
    for (int sx = 0; sx < kSamples; ++sx) {
      // Samples sit at the middles of the 4 x 4 cells: 0.125, 0.375, 0.625 and 0.875 into the
      // pixel.
      const double x = px + (sx + 0.5) / kSamples - cx, y = py + (sy + 0.5) / kSamples - cy;
      if (x * x + y * y <= r * r) ++in;
    }
  return double(in) / (kSamples * kSamples);
}

// Draws the mark onto BGRA rows of `width` at (left, top).
void draw_mark(std::vector<std::uint8_t>& bgra, int width, int height, int left, int top, int size) {
  for (int y = 0; y < size; ++y) {
    // Rows and columns outside the buffer are skipped, so the mark may hang over an edge, as it
    // does in a notice picture narrower than 96.
    if (top + y < 0 || top + y >= height) continue;
    for (int x = 0; x < size; ++x) {
      if (left + x < 0 || left + x >= width) continue;
      Rgb sum{0, 0, 0};
      int in = 0;
      for (int sy = 0; sy < kSamples; ++sy)
        for (int sx = 0; sx < kSamples; ++sx) {
          Rgb c;
          if (mark_at(x + (sx + 0.5) / kSamples, y + (sy + 0.5) / kSamples, size, &c)) {
            sum.r += c.r, sum.g += c.g, sum.b += c.b;
            ++in;
          }
        }
      // A pixel the mark does not touch keeps what lies below it.
      if (!in) continue;
      // Averaged over the samples inside only; the missing ones count in the alpha. Dividing by
      // all 16 would darken the edges twice.
      const Rgb c{sum.r / in, sum.g / in, sum.b / in};
      blend(&bgra[(static_cast<std::size_t>(top + y) * width + left + x) * 4], c, double(in) / (kSamples * kSamples));
    }
  }
}

}  // namespace

std::vector<std::uint8_t> mark_picture(int size) {
  if (size < 1) return {};
  std::vector<std::uint8_t> bgra(static_cast<std::size_t>(size) * size * 4, 0);
  draw_mark(bgra, size, size, 0, 0, size);
  return bgra;
}

std::vector<std::uint8_t> tray_picture(int index, int size) {
  // A size below 1 gives an empty buffer, and the loops below then do nothing.
  std::vector<std::uint8_t> bgra = mark_picture(size);
  // 0 means no dot: index 0 and any index outside 1 to 4 give the bare mark.
  std::uint32_t dot = 0;
  if (index == 1) dot = kDotGrey;
  if (index == 2 || index == 3) dot = kDotAmber;
  if (index == 4) dot = kDotGreen;
  if (dot) {
    // The discs have fixed places for 16 and 32 px and do not scale with other sizes. The outer
    // one reaches one pixel past the picture and is cut by its edge.
    const bool big = size > 16;
    // The discs of 6..17 and 8..15 (12..33 and 14..31 at 32 px).
    const double c = big ? 22.5 : 11.5, outer = big ? 10.5 : 5.5, inner = big ? 8.5 : 3.5;
    for (int y = 0; y < size; ++y)
      for (int x = 0; x < size; ++x) {
        std::uint8_t* p = &bgra[(static_cast<std::size_t>(y) * size + x) * 4];
        // The dark disc goes first and the coloured one over it, which leaves a dark ring 2 px
        // wide.
        if (const double a = disc_cover(x, y, c, c, outer)) blend(p, rgb_of(kBackground), a);
        if (const double a = disc_cover(x, y, c, c, inner)) blend(p, rgb_of(dot), a);
      }
  }
  // The notification area draws icons best without half-transparent edges.
  for (std::size_t i = 3; i < bgra.size(); i += 4)
    if (bgra[i]) bgra[i] = 255;
  return bgra;
}

std::vector<std::uint8_t> notice_picture_bgra(int width, int height, const std::string& title,
                                              const std::string& subtitle) {
  if (width < 1 || height < 1) return {};
  std::vector<std::uint8_t> bgra(static_cast<std::size_t>(width) * height * 4);
  const Rgb bg = rgb_of(kBackground);
  for (std::size_t i = 0; i < bgra.size(); i += 4) put(bgra, i, bg, 1.0);
  // In a height of 720 the middle is 360: the mark takes rows 240 to 335, the title's band 368 to
  // 423 and the subtitle's 432 to 471.
  const int middle = height / 2;
  draw_mark(bgra, width, height, (width - 96) / 2, middle - 120, 96);
  for (std::size_t i = 3; i < bgra.size(); i += 4) bgra[i] = 255;
  // A line of text sits centred in its band: its em box (about 1.25 em with the line's leading)
  // set from the band's top.
  const auto line = [&](const std::string& text, kvos::TextFace face, int em, int band_top, int band_height,
                        std::uint32_t colour) {
    kvos::TextLine t;
    t.face = face;
    t.pixel_height = em;
    t.text = kvcore::wide_from_utf8(text);
    t.left = 0;
    t.right = width;
    // For the title, 44 * 5 / 4 is 55 in a band of 56, so it starts at the band's top; the
    // subtitle's 35 in 40 starts 2 px down. The max keeps text too tall for its band from starting
    // above it.
    t.top = band_top + std::max(0, (band_height - em * 5 / 4) / 2);
    t.bottom = band_top + band_height;
    t.ellipsis = true;
    t.r = (colour >> 16) & 0xFF, t.g = (colour >> 8) & 0xFF, t.b = colour & 0xFF;
    kvos::draw_text_line(bgra.data(), width, height, t);
  };
  line(title, kvos::TextFace::bold, 44, middle + 8, 56, kPrimaryText);
  line(subtitle, kvos::TextFace::book, 28, middle + 8 + 56 + 8, 40, kSecondaryText);
  return bgra;
}

}  // namespace kvui
