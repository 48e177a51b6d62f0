#pragma once
// Recognising a picture file and reading its size without decoding it: PNG, JPEG, GIF and WebP are
// told apart by their first bytes and walked through their container structure far enough to show
// that the file is complete and well formed. Callers turn a false into their own refusal.
//
// The kind probes write width and height as soon as they read them, also when they fail later;
// only `image_probe` clears the record on failure. Nothing here allocates or logs.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kvcore {

inline constexpr std::uint32_t k_image_none = 0;
inline constexpr std::uint32_t k_image_png = 1;
inline constexpr std::uint32_t k_image_jpeg = 2;
inline constexpr std::uint32_t k_image_gif = 3;
inline constexpr std::uint32_t k_image_webp = 4;

inline constexpr std::size_t k_image_probe_max_bytes = 8388608;   // 8 MiB
inline constexpr std::uint32_t k_image_max_side = 8192;
inline constexpr std::uint64_t k_image_max_pixels = 33554432;

struct ImageInfo {
  std::uint32_t kind = k_image_none;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Kind 1 to 4 from the first bytes, else 0.
std::uint32_t sniff_image_kind(const std::uint8_t* bytes, std::size_t n);
bool image_probe_png(const std::uint8_t* bytes, std::size_t n, ImageInfo& info);
// `allow_second`: whether a second JPEG may follow the end marker (only zero bytes may otherwise).
bool image_probe_jpeg(const std::uint8_t* bytes, std::size_t n, ImageInfo& info, bool allow_second);
bool image_probe_gif(const std::uint8_t* bytes, std::size_t n, ImageInfo& info);
bool image_probe_webp(const std::uint8_t* bytes, std::size_t n, ImageInfo& info);
// Each side 1 to 8192 and at most 33,554,432 pixels.
bool image_size_ok(std::uint32_t width, std::uint32_t height);
// The whole check (1 byte to 8 MiB, any of the four kinds, a second JPEG allowed, size limits);
// false with all three fields zero.
bool image_probe(std::string_view bytes, ImageInfo& info);

// The PNG CRC-32 (reflected 0xEDB88320, all-ones start, final complement).
std::uint32_t png_crc32(const std::uint8_t* bytes, std::size_t n);

}  // namespace kvcore
