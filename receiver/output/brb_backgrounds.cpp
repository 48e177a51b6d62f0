/*
 * Paints the two slate backdrops into a caller's BGRA buffer and does the scaling and blurring
 * they need. paint_night_sky lays a gradient, a glow, the stars from night_sky_stars and then the
 * moon straight onto the canvas. paint_picture_background instead composes in a work buffer
 * through cover_scale, box_blur and resample_triangle, and copies it out once these have
 * succeeded. Both resampling passes take their weights from tent_taps. No state outlives a call,
 * so equal arguments give equal pixels.
 */
#include "receiver/output/brb_backgrounds.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace kvoutput {

namespace {

// 8192 x 8192 pixels, so one buffer at 4 bytes a pixel stays within 256 MiB.
constexpr std::int64_t k_max_pixels = 67108864;

// Widening before the multiplication avoids int overflow. Nothing is clipped here: a negative x or
// y would wrap to a huge offset.
std::size_t px(int x, int y, int w) { return (static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + x) * 4; }

// Moves one channel toward a target by `a` (at most 1).
std::uint8_t toward(std::uint8_t c, int t, double a) {
  if (a > 1) a = 1;
  const double v = (t - c) * a + c + 0.5;
  return static_cast<std::uint8_t>(std::clamp(static_cast<int>(v), 0, 255));
}

// Clipping here lets a star at the border draw its neighbours without checks. Alpha stays as it
// was.
void blend(std::uint8_t* bgra, int w, int h, int x, int y, int r, int g, int b, double a) {
  if (x < 0 || y < 0 || x >= w || y >= h) return;
  std::uint8_t* p = bgra + px(x, y, w);
  p[0] = toward(p[0], b, a);
  p[1] = toward(p[1], g, a);
  p[2] = toward(p[2], r, a);
}

std::uint8_t round_channel(double v) { return static_cast<std::uint8_t>(std::clamp(std::floor(v + 0.5), 0.0, 255.0)); }

// The taps of one target position along one direction.
struct Taps {
  std::vector<int> first;
  std::vector<int> count;
  std::vector<float> weights;  // count[j] weights from offset[j]
  std::vector<std::size_t> offset;
};

// Enlarging keeps the tent one source pixel wide on each side, which is linear interpolation;
// shrinking widens it to f so that no source pixel is skipped. For 4 pixels into 2, f = d = 2 and
// position 0 has c = 0.5: pixels 0, 1 and 2 weigh 0.75, 0.75 and 0.25, and divided by their sum
// 1.75 become 3/7, 3/7 and 1/7.
Taps tent_taps(int source, int target) {
  Taps t;
  t.first.resize(target);
  t.count.resize(target);
  t.offset.resize(target);
  const double f = static_cast<double>(source) / target;
  const double d = std::max(f, 1.0);
  for (int j = 0; j < target; ++j) {
    const double c = (j + 0.5) * f - 0.5;
    // lo to hi are the whole numbers strictly between c - d and c + d, where the tent is above
    // zero, cut to the source's ends.
    const int lo = std::max(0, static_cast<int>(std::floor(c - d)) + 1);
    const int hi = std::min(source, static_cast<int>(std::ceil(c + d))) - 1;
    t.offset[j] = t.weights.size();
    double sum = 0;
    std::vector<double> w;
    for (int i = lo; i <= hi; ++i) {
      const double wi = std::max(0.0, 1.0 - std::fabs(i - c) / d);
      w.push_back(wi);
      sum += wi;
    }
    if (sum <= 0) {
      const int at = c < 0 ? 0 : c > source - 1 ? source - 1 : static_cast<int>(c + 0.5);
      t.first[j] = at;
      t.count[j] = 1;
      t.weights.push_back(1.0f);
      continue;
    }
    t.first[j] = lo;
    t.count[j] = static_cast<int>(w.size());
    // Dividing by the actual sum keeps the borders as bright as the rest, although part of the
    // tent lies outside the source there.
    for (double wi : w) t.weights.push_back(static_cast<float>(wi / sum));
  }
  return t;
}

std::uint8_t tap_value(float v) {
  if (v < 0) return 0;
  if (v > 255) return 255;
  return static_cast<std::uint8_t>(std::floor(v + 0.5f));
}

}  // namespace

std::vector<NightStar> night_sky_stars(int width, int height) {
  std::vector<NightStar> stars;
  if (width < 1 || height < 1) return stars;
  const std::int64_t n = 8 + static_cast<std::int64_t>(width) * height / 9000;
  std::uint32_t s = 625341585u;
  auto next = [&s] {
    // A linear congruential step that relies on unsigned wrap-around. Changing the constants, or
    // the number or order of draws per star, moves the stars.
    s = s * 1664525u + 1013904223u;
    return s;
  };
  stars.reserve(static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i) {
    const std::uint32_t s1 = next(), s2 = next(), s3 = next();
    NightStar st;
    // The low 8 bits are dropped because they repeat with short periods in such a generator. The
    // fraction is below 1, so x stays under width: a draw of 32768 at width 1920 gives 960.
    st.x = static_cast<int>(((s1 >> 8) & 0xFFFF) / 65536.0 * width);
    st.y = static_cast<int>(((s2 >> 8) & 0xFFFF) / 65536.0 * height * 0.92);
    st.k = static_cast<int>(((s3 >> 8) & 0xFFFF) % 100);
    st.brightness = st.k / 100.0 * 0.65 + 0.35;
    // Stars behind the texts stay faint so the words read clearly.
    if (height * 30 / 100 < st.y && st.y < height * 72 / 100 && width / 10 < st.x && st.x < width * 9 / 10)
      st.brightness *= 0.35;
    // Decided by k and not by the dimmed brightness, so a star behind the texts can qualify too.
    st.second_pass = st.k >= 89 && height >= 360;
    stars.push_back(st);
  }
  return stars;
}

// The order of the layers matters: the gradient overwrites the colours, the rest blends over what
// is there, and the moon comes last to cover stars behind it. Alpha is not written, so the
// caller's values remain.
void paint_night_sky(std::uint8_t* bgra, int width, int height) {
  if (!bgra || width < 1 || height < 1) return;
  const double r = 0.075 * height, cx = 0.84 * width, cy = 0.2 * height;
  for (int i = 0; i < height; ++i) {
    // Runs from 0 on the top row to 1 on the bottom one; a single row would otherwise divide zero
    // by zero.
    const double k = height < 2 ? 0.0 : static_cast<double>(i) / (height - 1);
    const std::uint8_t red = round_channel(10 - 7 * k), green = round_channel(16 - 11 * k),
                       blue = round_channel(40 - 25 * k);
    for (int x = 0; x < width; ++x) {
      std::uint8_t* p = bgra + px(x, i, width);
      p[0] = blue;
      p[1] = green;
      p[2] = red;
    }
  }
  const double reach = 3 * r;
  if (reach > 0) {
    for (int y = std::max(0, static_cast<int>(cy - reach)); y <= std::min(height - 1, static_cast<int>(cy + reach)); ++y)
      for (int x = std::max(0, static_cast<int>(cx - reach)); x <= std::min(width - 1, static_cast<int>(cx + reach)); ++x) {
        // u is the distance from the moon's centre as a share of the glow's radius. The strength
        // falls from 0.16 at the centre to 0.04 at u = 0.5 and 0 at the rim.
        const double u = std::hypot(x - cx, y - cy) / reach;
        if (u < 1) blend(bgra, width, height, x, y, 120, 140, 200, 0.16 * (1 - u) * (1 - u));
      }
  }
  for (const NightStar& s : night_sky_stars(width, height)) {
    const double b = s.brightness;
    blend(bgra, width, height, s.x, s.y, 235, 240, 255, b);
    const int nx[4] = {-1, 1, 0, 0}, ny[4] = {0, 0, -1, 1};
    for (int i = 0; i < 4; ++i) blend(bgra, width, height, s.x + nx[i], s.y + ny[i], 235, 240, 255, 0.3 * b);
    if (s.second_pass) {
      blend(bgra, width, height, s.x + 1, s.y, 235, 240, 255, 0.6 * b);
      blend(bgra, width, height, s.x, s.y + 1, 235, 240, 255, 0.6 * b);
      blend(bgra, width, height, s.x + 1, s.y + 1, 235, 240, 255, 0.6 * b);
    }
  }
  // The moon: a disc with a smaller, shifted disc taken out of it, a crescent.
  for (int y = std::max(0, static_cast<int>(cy - r - 2)); y <= std::min(height - 1, static_cast<int>(cy + r + 2)); ++y)
    for (int x = std::max(0, static_cast<int>(cx - r - 2)); x <= std::min(width - 1, static_cast<int>(cx + r + 2)); ++x) {
      // Coverage with a soft edge one pixel wide: 0.5 at distance r exactly, 0 from half a pixel
      // beyond it.
      const double c1 = std::clamp(r - std::hypot(x - cx, y - cy) + 0.5, 0.0, 1.0);
      const double c2 = std::clamp(0.88 * r - std::hypot(x - (cx + 0.42 * r), y - (cy - 0.18 * r)) + 0.5, 0.0, 1.0);
      const double a = c1 * (1 - c2);
      if (a > 0) blend(bgra, width, height, x, y, 238, 236, 214, a);
    }
}

void resample_rows(const std::uint8_t* src, int sw, std::uint8_t* dst, int tw, int rows) {
  const Taps t = tent_taps(sw, tw);
  for (int y = 0; y < rows; ++y) {
    const std::uint8_t* line = src + static_cast<std::size_t>(y) * sw * 4;
    std::uint8_t* out = dst + static_cast<std::size_t>(y) * tw * 4;
    for (int j = 0; j < tw; ++j) {
      float acc[4] = {0, 0, 0, 0};
      const float* w = &t.weights[t.offset[j]];
      const std::uint8_t* p = line + static_cast<std::size_t>(t.first[j]) * 4;
      for (int i = 0; i < t.count[j]; ++i, p += 4)
        for (int c = 0; c < 4; ++c) acc[c] += w[i] * p[c];
      for (int c = 0; c < 4; ++c) out[j * 4 + c] = tap_value(acc[c]);
    }
  }
}

// Refusals come before the first write to dst. Going across and then down costs the sum of the two
// tap counts per pixel, not their product; the middle image is rounded to 8 bits, so values are
// rounded twice. src and dst must not overlap.
bool resample_triangle(const std::uint8_t* src, int sw, int sh, std::uint8_t* dst, int tw, int th) {
  if (!src || !dst || sw < 1 || sh < 1 || tw < 1 || th < 1) return false;
  if (static_cast<std::int64_t>(sw) * sh > k_max_pixels || static_cast<std::int64_t>(tw) * th > k_max_pixels) return false;
  if (sw == tw && sh == th) {
    std::memcpy(dst, src, static_cast<std::size_t>(sw) * sh * 4);
    return true;
  }
  std::vector<std::uint8_t> mid(static_cast<std::size_t>(tw) * sh * 4);
  resample_rows(src, sw, mid.data(), tw, sh);
  const Taps t = tent_taps(sh, th);
  const std::size_t stride = static_cast<std::size_t>(tw) * 4;
  std::vector<float> acc(stride);
  for (int j = 0; j < th; ++j) {
    std::fill(acc.begin(), acc.end(), 0.0f);
    const float* w = &t.weights[t.offset[j]];
    for (int i = 0; i < t.count[j]; ++i) {
      const std::uint8_t* line = mid.data() + static_cast<std::size_t>(t.first[j] + i) * stride;
      for (std::size_t c = 0; c < stride; ++c) acc[c] += w[i] * line[c];
    }
    std::uint8_t* out = dst + static_cast<std::size_t>(j) * stride;
    for (std::size_t c = 0; c < stride; ++c) out[c] = tap_value(acc[c]);
  }
  return true;
}

// The larger ratio leaves no side uncovered: 1080 x 1080 onto 1920 x 1080 scales to 1920 x 1920
// and loses 420 rows at the top and 420 at the bottom. out is replaced only on success.
bool cover_scale(const BrbPicture& picture, int width, int height, std::vector<std::uint8_t>& out) {
  if (!picture.valid() || width < 1 || height < 1) return false;
  const double s = std::max(static_cast<double>(height) / picture.height, static_cast<double>(width) / picture.width);
  // The tiny subtraction keeps a floating-point excess just above 1920 from being rounded up to
  // 1921.
  const double fw = std::ceil(picture.width * s - 1e-9), fh = std::ceil(picture.height * s - 1e-9);
  if (fw * fh > static_cast<double>(k_max_pixels)) return false;
  const int sw = std::max(width, static_cast<int>(fw)), sh = std::max(height, static_cast<int>(fh));
  std::vector<std::uint8_t> scaled(static_cast<std::size_t>(sw) * sh * 4);
  if (!resample_triangle(picture.bgra.data(), picture.width, picture.height, scaled.data(), sw, sh)) return false;
  out.assign(static_cast<std::size_t>(width) * height * 4, 0);
  const int x0 = (sw - width) / 2, y0 = (sh - height) / 2;
  for (int y = 0; y < height; ++y)
    std::memcpy(&out[px(0, y, width)], &scaled[px(x0, y0 + y, sw)], static_cast<std::size_t>(width) * 4);
  return true;
}

void box_blur(std::uint8_t* bgra, int width, int height, int radius) {
  if (!bgra || width < 2 || height < 2 || radius <= 0) return;
  const int window = 2 * radius + 1;
  std::vector<std::uint8_t> tmp(static_cast<std::size_t>(width) * height * 4);
  // One direction: `n` lines of `len` pixels, `step` bytes between pixels and `line` between lines.
  auto pass = [&](const std::uint8_t* from, std::uint8_t* to, int n, int len, std::size_t step, std::size_t line) {
    for (int l = 0; l < n; ++l) {
      const std::uint8_t* in = from + l * line;
      std::uint8_t* out = to + l * line;
      for (int i = 0; i < len; ++i) {
        int sum[3] = {0, 0, 0};
        for (int o = -radius; o <= radius; ++o) {
          // Past an end the edge pixel is repeated, so each sum has exactly `window` terms and an
          // even area keeps its colour.
          const int at = std::clamp(i + o, 0, len - 1);
          for (int c = 0; c < 3; ++c) sum[c] += in[at * step + c];
        }
        for (int c = 0; c < 3; ++c) out[i * step + c] = static_cast<std::uint8_t>(sum[c] / window);
        out[i * step + 3] = 255;
      }
    }
  };
  // A pass reads neighbours it would overwrite if it worked in place, hence tmp: across goes into
  // tmp, down comes back, and the result ends in bgra.
  for (int p = 0; p < 2; ++p) {
    pass(bgra, tmp.data(), height, width, 4, static_cast<std::size_t>(width) * 4);
    pass(tmp.data(), bgra, width, height, static_cast<std::size_t>(width) * 4, 4);
  }
}

bool paint_picture_background(std::uint8_t* bgra, int width, int height, const BrbPicture& picture, bool fill) {
  if (!bgra || width < 16 || height < 16 || !picture.valid()) return false;
  // Composing here and not in bgra is what leaves the canvas untouched when a later step fails.
  std::vector<std::uint8_t> work(static_cast<std::size_t>(width) * height * 4, 0);
  if (fill) {
    if (!cover_scale(picture, width, height, work)) return false;
  } else {
    // The smaller ratio keeps the whole picture visible: 1080 x 1080 on 1920 x 1080 keeps its
    // size, with 420 columns free on each side for the backdrop.
    const double s = std::min(static_cast<double>(height) / picture.height, static_cast<double>(width) / picture.width);
    const int pw = std::clamp(static_cast<int>(std::floor(picture.width * s + 0.5)), 1, width);
    const int ph = std::clamp(static_cast<int>(std::floor(picture.height * s + 0.5)), 1, height);
    if (pw < width || ph < height) {
      // The backdrop is blurred at a sixteenth of the size and scaled up, so its cost stays small.
      const int bw = width > 79 ? width / 16 : 4, bh = height > 79 ? height / 16 : 4;
      std::vector<std::uint8_t> small;
      if (!cover_scale(picture, bw, bh, small)) return false;
      box_blur(small.data(), bw, bh, 2);
      if (!resample_triangle(small.data(), bw, bh, work.data(), width, height)) return false;
      // Alpha is scaled down here as well; the loop near the end sets it to 255 again.
      for (std::uint8_t& c : work) c = static_cast<std::uint8_t>(2 * c / 5);
    }
    std::vector<std::uint8_t> fitted(static_cast<std::size_t>(pw) * ph * 4);
    if (!resample_triangle(picture.bgra.data(), picture.width, picture.height, fitted.data(), pw, ph)) return false;
    const int x0 = (width - pw) / 2, y0 = (height - ph) / 2;
    for (int y = 0; y < ph; ++y)
      std::memcpy(&work[px(x0, y0 + y, width)], &fitted[px(0, y, pw)], static_cast<std::size_t>(pw) * 4);
  }
  // The lower part darkens smoothly so the texts stand out on any picture.
  const int y0 = height * 45 / 100;
  for (int y = y0; y < height; ++y) {
    // k starts at 0 and nears 1 on the last row. The smoothstep curve takes m from 1 to about 0.45
    // with no visible edge where it begins; k = 0.5 gives m = 0.725.
    const double k = static_cast<double>(y - y0) / (height - y0);
    const double m = 1 - 0.55 * k * k * (3 - 2 * k);
    std::uint8_t* p = &work[px(0, y, width)];
    for (int x = 0; x < width; ++x, p += 4)
      for (int c = 0; c < 3; ++c) p[c] = round_channel(p[c] * m);
  }
  for (std::size_t i = 3; i < work.size(); i += 4) work[i] = 255;
  std::memcpy(bgra, work.data(), work.size());
  return true;
}

}  // namespace kvoutput
