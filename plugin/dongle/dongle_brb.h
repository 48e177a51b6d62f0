#pragma once
// The dongle's Be Right Back picture, shown while the dongle has no signal or is unplugged: the
// Be Right Back slate with its default look, as BGRA for OBS's asynchronous frames and as NV12
// (full-range BT.601, as JPEG pictures are) for the drawing path.
#include <cstdint>
#include <memory>
#include <vector>

namespace kvdongle {

// The slate drawer: width x height BGRA with the default look, false when it cannot draw. The
// plug-in's load hands it in.
using KvdBrbDrawer = bool (*)(int width, int height, std::vector<std::uint8_t>& bgra);
void set_dongle_brb_drawer(KvdBrbDrawer drawer);

// The BGRA slate (rows of width x 4 bytes, alpha 255); false for a size below 1 or without a drawer.
bool dongle_brb_slate(int width, int height, std::vector<std::uint8_t>& bgra);
// The NV12 slate: width x height luma bytes, then height/2 rows of width bytes of Cb, Cr pairs;
// mid grey when the slate cannot be drawn. Odd sizes: a last column or row that starts no whole
// 2 x 2 block gets no chroma pair of its own (its bytes stay 128). Empty for a size below 1.
std::vector<std::uint8_t> dongle_brb_nv12(int width, int height);
// The BGRA slate of one size, made once and kept for the process's life; null when it cannot be drawn.
std::shared_ptr<const std::vector<std::uint8_t>> dongle_brb_frame(int width, int height);

}  // namespace kvdongle
