// Picture probes over arbitrary bytes: no probe may read outside the input, and a picture that
// image_probe accepts must be one its own kind's probe accepts, within the size limits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "receiver/core/picture_probe.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kvcore;
  ImageInfo info;
  image_probe_png(data, size, info);
  image_probe_jpeg(data, size, info, false);
  image_probe_jpeg(data, size, info, true);
  image_probe_gif(data, size, info);
  image_probe_webp(data, size, info);
  const bool ok = image_probe(std::string_view(reinterpret_cast<const char*>(data), size), info);
  if (ok != (info.kind != 0)) std::abort();
  if (ok) {
    if (info.kind != sniff_image_kind(data, size) || !image_size_ok(info.width, info.height)) std::abort();
  } else if (info.width != 0 || info.height != 0) {
    std::abort();
  }
  return 0;
}
