/*
 * Keeps one settable drawing callback and serves its BGRA picture checked for size, converted to
 * NV12, or cached per size. The conversion and the cache both draw through dongle_brb_slate, so a
 * missing drawer, a failed draw or a buffer of the wrong length reaches them as a plain false.
 * Until set_dongle_brb_drawer has run, the NV12 form is mid grey and the cached form null.
 */
#include "plugin/dongle/dongle_brb.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <utility>

namespace kvdongle {
namespace {

std::atomic<KvdBrbDrawer> g_drawer{nullptr};

// Adding 0.5 after the clamp rounds to nearest and cannot wrap: 255.5 is cut back to 255 by the
// cast.
std::uint8_t clamp_round(double v) { return static_cast<std::uint8_t>(std::clamp(v, 0.0, 255.0) + 0.5); }

}  // namespace

void set_dongle_brb_drawer(KvdBrbDrawer drawer) { g_drawer.store(drawer); }

bool dongle_brb_slate(int width, int height, std::vector<std::uint8_t>& bgra) {
  const KvdBrbDrawer drawer = g_drawer.load();
  if (width < 1 || height < 1 || !drawer) return false;
  if (!drawer(width, height, bgra)) return false;
  return bgra.size() == static_cast<std::size_t>(width) * height * 4;
}

std::vector<std::uint8_t> dongle_brb_nv12(int width, int height) {
  if (width < 1 || height < 1) return {};
  const std::size_t w = static_cast<std::size_t>(width), h = static_cast<std::size_t>(height);
  const std::size_t chroma_rows = h / 2;
  std::vector<std::uint8_t> out(w * h + chroma_rows * w, 128);
  std::vector<std::uint8_t> bgra;
  if (!dongle_brb_slate(width, height, bgra)) return out;
  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t x = 0; x < w; ++x) {
      const std::uint8_t* p = bgra.data() + (y * w + x) * 4;
      // For R 16, G 20, B 32 the luma is 20.17, stored as 20, and the chroma 134.68 and 125.02,
      // stored as 135 and 125.
      const double b = p[0], g = p[1], r = p[2];
      out[y * w + x] = clamp_round(0.299 * r + 0.587 * g + 0.114 * b);
      // One chroma pair per 2 x 2 block, from its top-left pixel; a lone last column has no pair.
      if (y % 2 || x % 2 || y / 2 >= chroma_rows || x + 1 >= w) continue;
      std::uint8_t* c = out.data() + w * h + (y / 2) * w + x;
      c[0] = clamp_round(128 - 0.168736 * r - 0.331264 * g + 0.5 * b);
      c[1] = clamp_round(128 + 0.5 * r - 0.418688 * g - 0.081312 * b);
    }
  }
  return out;
}

std::shared_ptr<const std::vector<std::uint8_t>> dongle_brb_frame(int width, int height) {
  static std::mutex mutex;
  static auto* made = new std::map<std::pair<int, int>, std::shared_ptr<const std::vector<std::uint8_t>>>;
  std::lock_guard<std::mutex> lock(mutex);
  auto& slot = (*made)[{width, height}];
  if (!slot) {
    auto bgra = std::make_shared<std::vector<std::uint8_t>>();
    if (!dongle_brb_slate(width, height, *bgra)) {
      // The lookup has already made an empty slot; removing it means a failed draw is not kept and
      // the next call tries again.
      made->erase({width, height});
      return nullptr;
    }
    slot = std::move(bgra);
  }
  return slot;
}

}  // namespace kvdongle
