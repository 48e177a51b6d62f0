/*
 * Draws a limited-range NV12 picture from coded coverage masks and keeps finished sizes, so that a
 * repeated request costs a lookup and a copy. fill_slate_or_black refuses a bad size, otherwise
 * copies the picture that slate_cache_get returns. On a miss the cache runs render_slate, which
 * places, unpacks and resamples each mask, then blends its colour into the luma plane and the
 * half-size chroma plane. Masks are blended in array order, each over what the earlier ones left.
 * Both cache lists share one mutex.
 */
#include "camera/ring/slate.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <list>
#include <mutex>

namespace kvvc {
namespace {

constexpr std::int32_t kDesignW = 1920;
constexpr std::int32_t kDesignH = 1080;
constexpr std::size_t kSizesPerVariant = 4;
// Everything moves down this far in variant 0 so that icon and headline are centred alone.
constexpr double kVariant0Shift = 31.0;

double nearest(double x) { return std::round(x); }  // halves away from zero
std::int32_t floor_even(std::int32_t v) { return v & ~1; }

void fill_black(std::uint8_t* dest, std::int32_t width, std::int32_t height) noexcept {
  if (width <= 0 || height <= 0) return;
  const std::size_t luma = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  // In limited range 16 is black luma and 128 is neutral chroma. Nothing here allocates or throws,
  // so the catch path of fill_slate_or_black can use it.
  std::memset(dest, 16, luma);
  std::memset(dest + luma, 128, luma / 2);
}

// NV12 stores one U and V pair for each 2x2 block of pixels, so both sides must be even. The upper
// limit also keeps the scale in place_mask at 1 or below.
bool slate_size_ok(std::int32_t width, std::int32_t height) {
  return width >= 2 && height >= 2 && width <= kDesignW && height <= kDesignH && width % 2 == 0 && height % 2 == 0;
}

struct CacheEntry {
  std::int32_t width;
  std::int32_t height;
  SlatePicture picture;
};

// mu guards both lists. The front entry of a list is its oldest rendered one, the next to be
// dropped.
struct SlateCache {
  std::mutex mu;
  std::list<CacheEntry> lists[2];
};

SlateCache& slate_cache() {
  static SlateCache cache;
  return cache;
}

// Folds unexpected values to 0, which keeps the list index in range and makes a picture's shift
// and mask count agree with the list it is stored in.
int variant_index(int variant) { return variant == 1 ? 1 : 0; }

}  // namespace

std::vector<std::uint8_t> unpack_coverage(const std::uint8_t* rle, std::size_t size, std::size_t count) {
  std::vector<std::uint8_t> out;
  out.reserve(count);
  for (std::size_t i = 0; i < size && out.size() < count; ++i) {
    const std::uint8_t b = rle[i];
    if ((b == 0x00 || b == 0xFF) && i + 1 < size) {
      // A run is cut to the room left, so the output cannot grow past count however long the run
      // claims to be.
      const std::size_t n = std::min<std::size_t>(rle[i + 1], count - out.size());
      out.insert(out.end(), n, b);
      ++i;
    } else {
      out.push_back(b);
    }
  }
  out.resize(count, 0);
  return out;
}

std::vector<std::uint8_t> unpack_mask(const SlateMask& m) {
  const std::size_t count = m.width > 0 && m.height > 0
                                ? static_cast<std::size_t>(m.width) * static_cast<std::size_t>(m.height)
                                : 0;
  return unpack_coverage(m.rle, static_cast<std::size_t>(m.rle_size), count);
}

std::vector<std::uint8_t> pack_coverage(const std::vector<std::uint8_t>& coverage) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < coverage.size();) {
    const std::uint8_t b = coverage[i];
    if (b == 0x00 || b == 0xFF) {
      // The count must fit one byte, so long runs are split: 300 zeros are coded as 00 FF 00 2D,
      // that is 255 and then 45.
      std::size_t n = 1;
      while (i + n < coverage.size() && coverage[i + n] == b && n < 255) ++n;
      out.push_back(b);
      out.push_back(static_cast<std::uint8_t>(n));
      i += n;
    } else {
      out.push_back(b);
      ++i;
    }
  }
  return out;
}

std::vector<std::vector<std::pair<std::int32_t, float>>> resample_taps(std::int32_t n, std::int32_t m) {
  std::vector<std::vector<std::pair<std::int32_t, float>>> taps(m > 0 ? static_cast<std::size_t>(m) : 0);
  if (n <= 0 || m <= 0) return taps;
  // The span of one target pixel, in source pixels. From 4 to 2 it is 2 and each target takes two
  // sources at 0.5; from 1 to 2 it is 0.5 and both targets take source 0 at 0.5 / 0.5 = 1.
  const double a = static_cast<double>(n) / static_cast<double>(m);
  for (std::int32_t i = 0; i < m; ++i) {
    const double lo = i * a;
    const double hi = lo + a;
    for (auto j = static_cast<std::int32_t>(std::floor(lo)); j < n && j < hi; ++j) {
      const double overlap = std::min(static_cast<double>(j) + 1.0, hi) - std::max(static_cast<double>(j), lo);
      if (overlap > 0) taps[static_cast<std::size_t>(i)].emplace_back(j, static_cast<float>(overlap / a));
    }
  }
  return taps;
}

std::vector<float> resample_mask(const std::vector<std::uint8_t>& coverage, std::int32_t w, std::int32_t h,
                                 std::int32_t sw, std::int32_t sh) {
  if (w <= 0 || h <= 0 || sw <= 0 || sh <= 0) return {};
  // The filter is separable: rows are resampled first into h x sw values, then columns. The
  // coverage must hold at least w x h bytes, as unpack_mask provides.
  const auto xt = resample_taps(w, sw);
  const auto yt = resample_taps(h, sh);
  std::vector<float> horiz(static_cast<std::size_t>(h) * static_cast<std::size_t>(sw));
  for (std::int32_t r = 0; r < h; ++r) {
    const std::uint8_t* row = coverage.data() + static_cast<std::size_t>(r) * static_cast<std::size_t>(w);
    for (std::int32_t c = 0; c < sw; ++c) {
      float sum = 0.0f;
      for (const auto& [j, wt] : xt[static_cast<std::size_t>(c)]) sum += static_cast<float>(row[j]) * wt;
      horiz[static_cast<std::size_t>(r) * static_cast<std::size_t>(sw) + static_cast<std::size_t>(c)] = sum / 255.0f;
    }
  }
  std::vector<float> out(static_cast<std::size_t>(sh) * static_cast<std::size_t>(sw));
  for (std::int32_t r = 0; r < sh; ++r) {
    for (std::int32_t c = 0; c < sw; ++c) {
      float sum = 0.0f;
      for (const auto& [j, wt] : yt[static_cast<std::size_t>(r)])
        sum += wt * horiz[static_cast<std::size_t>(j) * static_cast<std::size_t>(sw) + static_cast<std::size_t>(c)];
      // Float weights can add up to slightly more than 1, so full coverage is capped here.
      out[static_cast<std::size_t>(r) * static_cast<std::size_t>(sw) + static_cast<std::size_t>(c)] =
          std::min(sum, 1.0f);
    }
  }
  return out;
}

SlatePlacement place_mask(const SlateMask& m, std::int32_t width, std::int32_t height, int variant) {
  // The smaller ratio fits the whole design canvas into the picture, and ox and oy centre it. At
  // 1920x540 s is 0.5 and ox is 480, so a mask at design x 486 lands at 243 + 480 = 723, made even
  // as 722.
  const double s = std::min(static_cast<double>(height) / kDesignH, static_cast<double>(width) / kDesignW);
  const double ox = (width - kDesignW * s) * 0.5;
  const double oy = (height - kDesignH * s) * 0.5 + (variant == 0 ? kVariant0Shift * s : 0.0);
  SlatePlacement p;
  // Rounding comes before the even step: 74 rows at scale 2/3 are 49.33, then 49, then 48.
  p.width = floor_even(std::max(2, static_cast<std::int32_t>(nearest(m.width * s))));
  p.height = floor_even(std::max(2, static_cast<std::int32_t>(nearest(m.height * s))));
  p.x = floor_even(static_cast<std::int32_t>(nearest(m.x * s + ox)));
  p.y = floor_even(static_cast<std::int32_t>(nearest(m.y * s + oy)));
  return p;
}

SlateTarget slate_target(std::uint8_t red, std::uint8_t green, std::uint8_t blue) {
  const double r = red / 255.0;
  const double g = green / 255.0;
  const double b = blue / 255.0;
  // The divisors are 2 x (1 - 0.0722) and 2 x (1 - 0.2126), which bring both colour differences
  // into -0.5 to 0.5. White has L = 1 and gives 235, 128, 128.
  const double L = 0.7152 * g + 0.2126 * r + 0.0722 * b;
  return SlateTarget{219.0 * L + 16.0, (b - L) * 224.0 / 1.8556 + 128.0, (r - L) * 224.0 / 1.5748 + 128.0};
}

void render_slate(std::uint8_t* dest, std::int32_t width, std::int32_t height, int variant) {
  const std::int32_t W = width;
  const std::int32_t H = height;
  if (W <= 0 || H <= 0) return;
  const std::size_t luma = static_cast<std::size_t>(W) * static_cast<std::size_t>(H);
  // Background RGB (15, 17, 21) in BT.709 limited range.
  std::memset(dest, 30, luma);
  for (std::size_t i = 0; i < luma / 2; ++i) dest[luma + i] = i % 2 == 0 ? 130 : 127;
  const int masks = variant == 1 ? 4 : 3;
  for (int mi = 0; mi < masks; ++mi) {
    const SlateMask& m = slate_masks[mi];
    const SlatePlacement at_size = place_mask(m, W, H, variant);
    const std::int32_t sw = at_size.width;
    const std::int32_t sh = at_size.height;
    const std::int32_t px = at_size.x;
    const std::int32_t py = at_size.y;
    const std::vector<float> cov = resample_mask(unpack_mask(m), m.width, m.height, sw, sh);
    const SlateTarget target = slate_target(m.red, m.green, m.blue);
    const double yc = target.y;
    const double cb = target.u;
    const double cr = target.v;
    auto blend = [](double target, std::uint8_t cur, double c) {
      // Starts from the byte already there, so a soft edge mixes with earlier masks: from 30
      // towards 235 at c = 0.5 gives 132.5, stored as 133.
      const double v = std::clamp((target - cur) * c + cur, 0.0, 255.0);
      return static_cast<std::uint8_t>(nearest(v));
    };
    auto at = [&](std::int32_t k, std::int32_t j) {
      return static_cast<double>(cov[static_cast<std::size_t>(k) * static_cast<std::size_t>(sw) + static_cast<std::size_t>(j)]);
    };
    for (std::int32_t k = 0; k < sh; ++k) {
      const std::int32_t y = py + k;
      if (y < 0 || y >= H) continue;
      for (std::int32_t j = 0; j < sw; ++j) {
        const std::int32_t x = px + j;
        if (x < 0 || x >= W) continue;
        const double c = at(k, j);
        if (c <= 0) continue;
        std::uint8_t& Y = dest[static_cast<std::size_t>(y) * static_cast<std::size_t>(W) + static_cast<std::size_t>(x)];
        Y = blend(yc, Y, c);
      }
    }
    if (sw <= 1) continue;
    // px and py are even, so each 2x2 block of the mask falls on exactly one chroma pair; an odd
    // start would spread it over several.
    for (std::int32_t k = 0; k + 1 < sh; k += 2) {
      if (py + k < 0) continue;
      const std::int32_t crow = (py + k) / 2;
      if (crow >= H / 2) continue;
      for (std::int32_t j = 0; j + 1 < sw; j += 2) {
        const std::int32_t x = px + j;
        if (x < 0 || x + 1 >= W) continue;
        const double q = (at(k, j) + at(k, j + 1) + at(k + 1, j) + at(k + 1, j + 1)) / 4.0;
        if (q <= 0) continue;
        // A chroma row is W bytes long like a luma row, and x is even here, so x itself is the
        // offset of the U byte.
        std::uint8_t* uv = dest + luma + static_cast<std::size_t>(crow) * static_cast<std::size_t>(W) + static_cast<std::size_t>(x);
        uv[0] = blend(cb, uv[0], q);
        uv[1] = blend(cr, uv[1], q);
      }
    }
  }
}

SlatePicture slate_cache_get(int variant, std::int32_t width, std::int32_t height) {
  SlateCache& cache = slate_cache();
  // Holding the lock through the rendering keeps two callers from drawing the same new size twice.
  std::lock_guard<std::mutex> lock(cache.mu);
  auto& list = cache.lists[variant_index(variant)];
  for (const CacheEntry& e : list)
    if (e.width == width && e.height == height) return e.picture;
  auto picture = std::make_shared<std::vector<std::uint8_t>>(
      static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3 / 2);
  // Drawn before anything is dropped, so a failed allocation up to here leaves the cached pictures
  // in place.
  render_slate(picture->data(), width, height, variant_index(variant));
  if (list.size() >= kSizesPerVariant) list.pop_front();
  list.push_back(CacheEntry{width, height, picture});
  return picture;
}

void fill_slate_or_black(std::uint8_t* dest, std::int32_t width, std::int32_t height, int variant) noexcept {
  if (!slate_size_ok(width, height)) {
    fill_black(dest, width, height);
    return;
  }
  try {
    const SlatePicture picture = slate_cache_get(variant, width, height);
    // The copy runs outside the lock; the local shared pointer keeps the picture alive even if
    // another thread evicts it meanwhile.
    std::memcpy(dest, picture->data(), picture->size());
  } catch (...) {
    // An exception leaving this noexcept function would end the process.
    fill_black(dest, width, height);
  }
}

std::size_t slate_cache_size(int variant) {
  SlateCache& cache = slate_cache();
  std::lock_guard<std::mutex> lock(cache.mu);
  return cache.lists[variant_index(variant)].size();
}

// Looks without rendering or reordering, so a check does not change what it observes.
bool slate_cache_holds(int variant, std::int32_t width, std::int32_t height) {
  SlateCache& cache = slate_cache();
  std::lock_guard<std::mutex> lock(cache.mu);
  for (const CacheEntry& e : cache.lists[variant_index(variant)])
    if (e.width == width && e.height == height) return true;
  return false;
}

}  // namespace kvvc
