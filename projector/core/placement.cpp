#include "projector/core/placement.h"

namespace kvproj {

int main_monitor(const std::vector<MonitorEntry>& monitors) {
  for (std::size_t i = 0; i < monitors.size(); ++i)
    if (monitors[i].primary) return static_cast<int>(i);
  return monitors.empty() ? -1 : 0;
}

namespace {

void on_monitor(PlacementChoice& c, const std::vector<MonitorEntry>& monitors, int index) {
  const MonitorEntry& m = monitors[static_cast<std::size_t>(index)];
  c.monitor = index;
  const bool room = static_cast<std::int64_t>(m.width) >= c.width && static_cast<std::int64_t>(m.height) >= c.height;
  if (room) {
    c.x = m.left + static_cast<std::int32_t>((static_cast<std::int64_t>(m.width) - c.width) / 2);
    c.y = m.top + static_cast<std::int32_t>((static_cast<std::int64_t>(m.height) - c.height) / 2);
    c.fits = true;
  } else {
    c.x = m.left;
    c.y = m.top;
    c.fits = false;
  }
  c.covers = static_cast<std::int64_t>(m.width) == c.width && static_cast<std::int64_t>(m.height) == c.height;
}

}  // namespace

PlacementChoice choose_place(const std::vector<MonitorEntry>& monitors, const Placement& placement,
                             std::uint32_t w, std::uint32_t h) {
  PlacementChoice c;
  c.width = w;
  c.height = h;
  const int main = main_monitor(monitors);
  if (monitors.empty()) {
    c.behind = true;
    c.description = "no monitor list: top-left, behind";
    return c;
  }
  if (placement.kind == kOffscreen) {
    std::int64_t right = 0;
    bool first = true;
    for (const MonitorEntry& m : monitors) {
      const std::int64_t r = static_cast<std::int64_t>(m.left) + m.width;
      if (first || r > right) right = r;
      first = false;
    }
    c.x = static_cast<std::int32_t>(right + 64);
    c.y = monitors[static_cast<std::size_t>(main)].top;
    c.behind = true;
    c.description = "off-screen test mode";
    return c;
  }
  if (placement.kind == kBehind) {
    on_monitor(c, monitors, main);
    c.behind = true;
    c.description = "behind other windows on the main monitor";
    return c;
  }
  if (placement.kind == kMonitor && placement.monitor >= 0 &&
      static_cast<std::size_t>(placement.monitor) < monitors.size()) {
    on_monitor(c, monitors, placement.monitor);
    c.description = "the chosen monitor";
    return c;
  }
  const bool chosen = placement.kind == kMonitor;
  int best = -1;
  std::int64_t best_area = 0;
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    if (static_cast<int>(i) == main) continue;
    const MonitorEntry& m = monitors[i];
    if (static_cast<std::int64_t>(m.width) < w || static_cast<std::int64_t>(m.height) < h) continue;
    if (static_cast<std::int64_t>(m.width) == w && static_cast<std::int64_t>(m.height) == h) {
      best = static_cast<int>(i);
      break;
    }
    const std::int64_t area = static_cast<std::int64_t>(m.width) * m.height;
    if (best < 0 || area < best_area) {
      best = static_cast<int>(i);
      best_area = area;
    }
  }
  if (best >= 0) {
    on_monitor(c, monitors, best);
    c.description = chosen ? "chosen monitor missing: second monitor" : "second monitor";
  } else {
    on_monitor(c, monitors, main);
    c.behind = true;
    c.description = chosen ? "chosen monitor missing: behind on the main monitor"
                           : "no second monitor fits: behind on the main monitor";
  }
  return c;
}

WindowSize window_size_for(int dpi_mode, std::uint32_t dpi, std::uint32_t w, std::uint32_t h) {
  if (dpi == 0) dpi = 96;
  if (dpi_mode != 3) return {w, h};
  const auto scale = [dpi](std::uint32_t v) {
    return static_cast<std::uint32_t>((static_cast<std::uint64_t>(v) * 96 + dpi / 2) / dpi);
  };
  return {scale(w), scale(h)};
}

std::uint32_t scale_percent(std::uint32_t dpi) { return dpi == 0 ? 100 : (dpi * 100 + 48) / 96; }

}  // namespace kvproj
