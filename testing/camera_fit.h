#pragma once
// How a camera mode shows a picture, worked out here from its definition so that the camera's
// tests compare what an application receives with what was written, byte for byte.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

namespace kvtest {

// The nearest fit of a picture into a mode: the source scaled by whole steps of 1/65536 to the
// largest even size of its aspect, centred on even offsets, the rest black. `i420` is one picture
// in planar Y, U, V; the result is NV12.
inline std::string fit_nearest(const std::string& i420, int sw, int sh, int dw, int dh) {
  int fw = dw, fh = dh;
  if (sh * dw < sw * dh) fh = std::max(2, (dw * sh / sw) & ~1);
  else fw = std::max(2, (dh * sw / sh) & ~1);
  std::string out(static_cast<std::size_t>(dw) * dh, '\x10');
  out.append(static_cast<std::size_t>(dw) * dh / 2, '\x80');
  const int x0 = ((dw - fw) / 2) & ~1, y0 = ((dh - fh) / 2) & ~1;
  const std::int64_t step = static_cast<std::int64_t>(sw) * 65536 / fw;
  const std::size_t luma = static_cast<std::size_t>(sw) * sh, chroma = luma / 4;
  for (int i = 0; i < fh; ++i)
    for (int j = 0; j < fw; ++j)
      out[static_cast<std::size_t>(y0 + i) * dw + x0 + j] = i420[static_cast<std::size_t>(i * sh / fh) * sw + ((j * step) >> 16)];
  for (int k = 0; k < fh / 2; ++k)
    for (int m = 0; m < fw / 2; ++m) {
      const std::size_t src = static_cast<std::size_t>(k * sh / fh) * (sw / 2) + ((((2 * m) * step) >> 16) & ~1) / 2;
      const std::size_t dst = static_cast<std::size_t>(dw) * dh + static_cast<std::size_t>(y0 / 2 + k) * dw + x0 + 2 * m;
      out[dst] = i420[luma + src];
      out[dst + 1] = i420[luma + chroma + src];
    }
  return out;
}

// The same picture with its U and V planes interleaved, as the camera ring carries it.
inline std::string i420_to_nv12(const std::string& i420, int w, int h) {
  const std::size_t luma = static_cast<std::size_t>(w) * h, chroma = luma / 4;
  std::string out = i420.substr(0, luma);
  out.resize(luma + 2 * chroma);
  for (std::size_t k = 0; k < chroma; ++k) {
    out[luma + 2 * k] = i420[luma + k];
    out[luma + 2 * k + 1] = i420[luma + chroma + k];
  }
  return out;
}

}  // namespace kvtest
