/*
 * Recognises PNG, JPEG, GIF and WebP pictures by their leading bytes, then walks the container to
 * its end and takes width and height from its headers, without decoding pixels. image_probe is the
 * full path: it picks one walker by the sniffed kind, applies the size limits and clears the
 * result on failure. The walkers may fill in the size before they fail, so a direct caller may use
 * it only after true. Nothing is kept between calls.
 */
#include "receiver/core/picture_probe.h"

#include <cstring>

#include "receiver/core/crc32.h"

namespace kvcore {
namespace {

std::uint32_t be16(const std::uint8_t* p) { return static_cast<std::uint32_t>(p[0]) << 8 | p[1]; }
std::uint32_t be32(const std::uint8_t* p) {
  // The cast comes before the shift because a byte promotes to int, where 0x80 << 24 does not fit.
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}
std::uint32_t le16(const std::uint8_t* p) { return static_cast<std::uint32_t>(p[1]) << 8 | p[0]; }
std::uint32_t le24(const std::uint8_t* p) { return static_cast<std::uint32_t>(p[2]) << 16 | le16(p); }
std::uint32_t le32(const std::uint8_t* p) { return static_cast<std::uint32_t>(p[3]) << 24 | le24(p); }

bool same(const std::uint8_t* p, const char* text, std::size_t n) { return std::memcmp(p, text, n) == 0; }

bool all_zero(const std::uint8_t* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    if (p[i] != 0) return false;
  return true;
}

bool ascii_letter(std::uint8_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

constexpr std::uint8_t k_png_signature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};

// Data sub-blocks of a GIF (a size byte and that many bytes) up to the zero size byte; the position
// after it, or 0 when the data runs out first.
std::size_t gif_skip_sub_blocks(const std::uint8_t* b, std::size_t n, std::size_t p) {
  for (;;) {
    if (p >= n) return 0;
    const std::size_t size = b[p++];
    if (size == 0) return p;
    // p is at most n here, so n - p cannot wrap. Success returns at least 1, which leaves 0 free
    // to mean failure.
    if (size > n - p) return 0;
    p += size;
  }
}

std::size_t gif_colour_table_bytes(std::uint8_t packed) {
  // For 0x87 the high bit is set and the low bits hold 7: 2^8 entries of 3 bytes, 768 in all.
  return (packed & 0x80) ? 3u * (std::size_t{1} << ((packed & 7) + 1)) : 0;
}

}  // namespace

std::uint32_t png_crc32(const std::uint8_t* bytes, std::size_t n) { return kvcore::crc32(bytes, n); }

std::uint32_t sniff_image_kind(const std::uint8_t* b, std::size_t n) {
  if (!b) return k_image_none;
  if (n >= 8 && std::memcmp(b, k_png_signature, 8) == 0) return k_image_png;
  if (n >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF) return k_image_jpeg;
  if (n >= 6 && same(b, "GIF8", 4) && (same(b + 4, "7a", 2) || same(b + 4, "9a", 2))) return k_image_gif;
  if (n >= 12 && same(b, "RIFF", 4) && same(b + 8, "WEBP", 4)) return k_image_webp;
  return k_image_none;
}

bool image_probe_png(const std::uint8_t* b, std::size_t n, ImageInfo& info) {
  // 45 is the signature (8), an IHDR chunk (25) and an empty IEND (12); it also gives the loop its
  // first 12 bytes.
  if (!b || n < 45 || std::memcmp(b, k_png_signature, 8) != 0) return false;
  std::size_t pos = 8;
  bool first = true, idat = false;
  for (;;) {
    // The loop only comes here with at least 12 bytes left.
    const std::uint32_t len = be32(b + pos);
    if (len > 0x7FFFFFFFu || len > n - pos - 12) return false;
    const std::uint8_t* type = b + pos + 4;
    for (int i = 0; i < 4; ++i)
      if (!ascii_letter(type[i])) return false;
    if (png_crc32(type, 4 + std::size_t{len}) != be32(type + 4 + len)) return false;
    const bool is_ihdr = same(type, "IHDR", 4);
    // Refuses both a first chunk other than IHDR and a second IHDR later on.
    if (first != is_ihdr) return false;
    if (is_ihdr) {
      if (len != 13) return false;
      info.width = be32(type + 4);
      info.height = be32(type + 8);
    }
    first = false;
    if (same(type, "IDAT", 4)) idat = true;
    const std::size_t next = pos + 12 + len;
    if (same(type, "IEND", 4)) return len == 0 && idat && next == n;
    if (n - next < 12) return false;
    pos = next;
  }
}

// When another JPEG start follows the end marker at once, the answer is allow_second and that
// second picture is not walked. Otherwise only zero bytes may follow the end.
bool image_probe_jpeg(const std::uint8_t* b, std::size_t n, ImageInfo& info, bool allow_second) {
  if (!b || n < 4 || b[0] != 0xFF || b[1] != 0xD8) return false;
  std::size_t pos = 2;
  bool frame = false, scan = false;
  for (;;) {
    if (pos >= n || b[pos] != 0xFF) return false;
    std::size_t i = pos + 1;
    while (i < n && b[i] == 0xFF) ++i;
    if (i >= n) return false;
    const std::uint8_t marker = b[i];
    pos = i + 1;
    if (marker == 0x00 || marker == 0xD8) return false;
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;
    if (marker == 0xD9) {
      if (!frame || !scan) return false;
      const std::size_t rest = n - pos;
      if (rest >= 3 && b[pos] == 0xFF && b[pos + 1] == 0xD8 && b[pos + 2] == 0xFF) return allow_second;
      return all_zero(b + pos, rest);
    }
    if (n - pos < 2) return false;
    const std::uint32_t len = be16(b + pos);
    if (len < 2 || len > n - pos) return false;
    const bool is_frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (is_frame) {
      // Length (2), precision (1), height (2), width (2) and component count (1) make 8 bytes;
      // height comes before width.
      if (frame || len < 8) return false;
      frame = true;
      info.height = be16(b + pos + 3);
      info.width = be16(b + pos + 5);
    }
    pos += len;
    if (marker != 0xDA) continue;
    if (!frame) return false;
    scan = true;
    // Entropy-coded data: stuffed bytes and restart markers belong to it; any other marker ends it.
    for (;;) {
      if (pos >= n) return false;
      if (b[pos] != 0xFF) {
        ++pos;
        continue;
      }
      if (pos + 1 >= n) return false;
      const std::uint8_t next = b[pos + 1];
      if (next == 0xFF) {
        // Steps by one, since the second 0xFF may itself begin a marker: FF FF D9 must still be
        // seen as the end.
        ++pos;
      } else if (next == 0x00 || (next >= 0xD0 && next <= 0xD7)) {
        pos += 2;
      } else {
        // pos stays on the 0xFF, so the outer loop reads this marker and further scans can follow.
        break;
      }
    }
  }
}

bool image_probe_gif(const std::uint8_t* b, std::size_t n, ImageInfo& info) {
  if (!b || n < 14 || !(same(b, "GIF87a", 6) || same(b, "GIF89a", 6))) return false;
  // This is the size of the whole canvas; the sizes of the single frames are not looked at.
  info.width = le16(b + 6);
  info.height = le16(b + 8);
  std::size_t pos = 13 + gif_colour_table_bytes(b[10]);
  if (pos >= n) return false;
  std::uint32_t images = 0;
  for (;;) {
    if (pos >= n) return false;
    const std::uint8_t block = b[pos];
    if (block == 0x3B) return all_zero(b + pos + 1, n - pos - 1) && images > 0;
    if (block == 0x2C) {
      // After the 0x2C come 9 descriptor bytes, the last holding the flags of a local colour
      // table, then at least the code size byte.
      if (n - pos - 1 < 10) return false;
      std::size_t p = pos + 10 + gif_colour_table_bytes(b[pos + 9]);
      if (p >= n || b[p] < 1 || b[p] > 11) return false;
      p = gif_skip_sub_blocks(b, n, p + 1);
      if (p == 0) return false;
      ++images;
      pos = p;
    } else if (block == 0x21) {
      if (n - pos < 2) return false;
      pos = gif_skip_sub_blocks(b, n, pos + 2);
      if (pos == 0) return false;
    } else {
      return false;
    }
  }
}

bool image_probe_webp(const std::uint8_t* b, std::size_t n, ImageInfo& info) {
  // The RIFF size leaves out the first 8 bytes: a 100-byte file must say 92.
  if (!b || n < 30 || !same(b, "RIFF", 4) || !same(b + 8, "WEBP", 4) || le32(b + 4) != n - 8) return false;
  std::size_t pos = 12;
  bool first = true;
  while (n - pos >= 8) {
    const std::uint8_t* code = b + pos;
    for (int i = 0; i < 4; ++i)
      if (code[i] < 0x20 || code[i] > 0x7E) return false;
    const std::uint32_t size = le32(b + pos + 4);
    if (size > n - pos - 8) return false;
    const std::uint8_t* data = b + pos + 8;
    // Chunks are padded to an even length: a size of 5 moves on by 8 + 5 + 1 = 14 bytes.
    const std::size_t next = pos + 8 + size + (size & 1);
    if (next > n) return false;
    if (first) {
      first = false;
      if (same(code, "VP8 ", 4)) {
        if (size < 10 || data[3] != 0x9D || data[4] != 0x01 || data[5] != 0x2A) return false;
        info.width = le16(data + 6) & 0x3FFF;
        info.height = le16(data + 8) & 0x3FFF;
      } else if (same(code, "VP8L", 4)) {
        if (size < 5 || data[0] != 0x2F) return false;
        // Both sides are stored less one in 14 bits each: 639 in the low bits gives a width of
        // 640.
        const std::uint32_t v = le32(data + 1);
        info.width = (v & 0x3FFF) + 1;
        info.height = ((v >> 14) & 0x3FFF) + 1;
      } else if (same(code, "VP8X", 4)) {
        if (size < 10) return false;
        info.width = le24(data + 4) + 1;
        info.height = le24(data + 7) + 1;
      } else {
        return false;
      }
    }
    pos = next;
  }
  // One to seven bytes left over, too few for a chunk header, fail the file.
  return pos == n;
}

bool image_size_ok(std::uint32_t width, std::uint32_t height) {
  // A zero side, which the PNG, JPEG, GIF and VP8 paths can pass on, is refused here. The product
  // is taken in 64 bits so that it cannot wrap and slip under the limit.
  return width >= 1 && height >= 1 && width <= k_image_max_side && height <= k_image_max_side &&
         std::uint64_t{width} * height <= k_image_max_pixels;
}

bool image_probe(std::string_view bytes, ImageInfo& info) {
  info = ImageInfo{};
  const auto* b = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const std::size_t n = bytes.size();
  bool ok = false;
  if (n >= 1 && n <= k_image_probe_max_bytes) {
    const std::uint32_t kind = sniff_image_kind(b, n);
    switch (kind) {
      case k_image_png: ok = image_probe_png(b, n, info); break;
      case k_image_jpeg: ok = image_probe_jpeg(b, n, info, true); break;
      case k_image_gif: ok = image_probe_gif(b, n, info); break;
      case k_image_webp: ok = image_probe_webp(b, n, info); break;
      default: break;
    }
    ok = ok && image_size_ok(info.width, info.height);
    if (ok) info.kind = kind;
  }
  // Drops a size that a walker wrote before it failed, or one that broke the limits.
  if (!ok) info = ImageInfo{};
  return ok;
}

}  // namespace kvcore
