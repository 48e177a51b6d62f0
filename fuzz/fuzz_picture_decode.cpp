// The picture decoder over arbitrary bytes (the Be Right Back upload decodes what the gaming PC
// sends): it must fail cleanly or give exactly width x height opaque BGRA pixels within the limits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "receiver/core/jpeg.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static constexpr std::uint8_t background[3] = {1, 2, 3};
  kvcore::DecodedImage image;
  std::uint32_t w = 0, h = 0;
  // Small limits keep each run quick; the limit checks come before any pixel is decoded.
  if (kvcore::wic_decode_image(data, size, 256, 256, true, background, image, w, h, 65536)) {
    if (w == 0 || h == 0 || w > 256 || h > 256 || image.pixels.size() != std::size_t{w} * h * 4) std::abort();
    for (std::size_t i = 3; i < image.pixels.size(); i += 4)
      if (image.pixels[i] != 255) std::abort();
  } else if (!image.pixels.empty() || w != 0 || h != 0) {
    std::abort();
  }
  return 0;
}
