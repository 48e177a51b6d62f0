#pragma once
// Where the projector window goes: the monitor list, the choice for a placement, and the window
// size for the thread's DPI mode.
#include <cstdint>
#include <string>
#include <vector>

#include "projector/core/projector_text.h"

namespace kvproj {

inline constexpr std::size_t kMaxMonitors = 16;

struct MonitorEntry {
  std::int32_t left = 0, top = 0, width = 0, height = 0;
  bool primary = false;
  std::uint32_t dpi = 96;
};

struct PlacementChoice {
  std::int32_t x = 0, y = 0;
  std::uint32_t width = 0, height = 0;  // the wanted size
  int monitor = -1;                     // index into the list, -1 for none
  bool behind = false, fits = false, covers = false;
  std::string description;
};

// The first entry flagged primary, else 0; -1 for an empty list.
int main_monitor(const std::vector<MonitorEntry>& monitors);

// The place for a window of w by h under `placement`.
PlacementChoice choose_place(const std::vector<MonitorEntry>& monitors, const Placement& placement,
                             std::uint32_t w, std::uint32_t h);

struct WindowSize {
  std::uint32_t width = 0, height = 0;
};
// Window pixels to ask for: w by h in DPI modes 0..2; scaled from 96 DPI in mode 3 (unaware).
WindowSize window_size_for(int dpi_mode, std::uint32_t dpi, std::uint32_t w, std::uint32_t h);

// The info line's scale percentage: (dpi * 100 + 48) / 96, 100 for dpi 0.
std::uint32_t scale_percent(std::uint32_t dpi);

}  // namespace kvproj
