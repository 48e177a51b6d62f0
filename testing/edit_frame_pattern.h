#pragma once
// The picture the editor host stand-in renders into the edit frame block: smooth ramps, so that a
// JPEG of it decodes back within a small error.
#include <cstdint>

namespace kvtest {

inline void edit_frame_pattern(int width, int height, int x, int y, std::uint8_t rgb[3]) {
  rgb[0] = static_cast<std::uint8_t>(width > 1 ? 255 * x / (width - 1) : 0);
  rgb[1] = static_cast<std::uint8_t>(height > 1 ? 255 * y / (height - 1) : 0);
  rgb[2] = static_cast<std::uint8_t>(255 - (rgb[0] + rgb[1]) / 2);
}

}  // namespace kvtest
