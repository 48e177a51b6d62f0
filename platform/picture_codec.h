#pragma once
// The system's picture codec: decoding JPEG and PNG pictures to BGRA and encoding JPEG at a given
// quality. On Linux it is libjpeg-turbo and libpng; on Windows the Windows Imaging Component.
// The receiver's own baseline JPEG encoder is not this: it is the same code everywhere.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kvos {

struct PictureLimits {
  std::uint32_t max_width = 0, max_height = 0;
  std::uint64_t max_pixels = 0;  // 0: no limit beyond the sides
  bool fits(std::uint64_t w, std::uint64_t h) const {
    return w > 0 && h > 0 && w <= max_width && h <= max_height && (max_pixels == 0 || w * h <= max_pixels);
  }
};

enum class PictureFormat { jpeg, png };

// Decodes one picture of that format to BGRA rows of width x 4 bytes (alpha as the file has it,
// not premultiplied). The limits are held against the picture's header before any pixel is
// decoded. False on any failure (damaged or truncated data, a warning of the decoder included),
// with `bgra` empty.
bool decode_picture(const std::uint8_t* bytes, std::size_t n, PictureFormat format, const PictureLimits& limits,
                    std::uint32_t& width, std::uint32_t& height, std::vector<std::uint8_t>& bgra);

// Packed 24-bit BGR (rows of width x 3 bytes) to a JPEG file at a quality of 0 to 1. True with the
// file in `out` (its old content replaced); false on any failure, `out` then as it was.
bool encode_jpeg(const std::uint8_t* bgr, std::uint32_t width, std::uint32_t height, float quality,
                 std::vector<std::uint8_t>& out);

// The largest side the codec encodes or decodes.
inline constexpr std::uint32_t k_picture_codec_max_side = 65500;

}  // namespace kvos
