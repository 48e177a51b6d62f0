/*
 * Checks picture recognition against files built byte by byte in memory. Small writers append big-
 * and little-endian numbers, a builder for each format joins them into a complete file with
 * matching lengths and CRCs, and the table test damages those files or moves their sizes across a
 * limit before handing them to `image_probe`. The other tests cover the second-JPEG argument, the
 * input length limit, the sniffer and the CRC on their own.
 */
#include "receiver/core/picture_probe.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kvcore {
namespace {

using Bytes = std::string;

// Most significant byte first: 640 (0x280) gives 00 00 02 80. The counter has to be signed,
// because the loop ends when it reaches -8.
void put_be32(Bytes& b, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<char>(v >> s));
}
void put_be16(Bytes& b, std::uint32_t v) {
  b.push_back(static_cast<char>(v >> 8));
  b.push_back(static_cast<char>(v));
}
void put_le16(Bytes& b, std::uint32_t v) {
  b.push_back(static_cast<char>(v));
  b.push_back(static_cast<char>(v >> 8));
}
void put_le32(Bytes& b, std::uint32_t v) {
  put_le16(b, v & 0xFFFF);
  put_le16(b, v >> 16);
}
const std::uint8_t* u8(const Bytes& b) { return reinterpret_cast<const std::uint8_t*>(b.data()); }

// --- PNG fixtures ---

Bytes png_chunk(const std::string& type, const Bytes& data) {
  Bytes c;
  // The length field counts the data alone, while the CRC covers the type and the data but not the
  // length.
  put_be32(c, static_cast<std::uint32_t>(data.size()));
  const Bytes body = type + data;
  c += body;
  put_be32(c, png_crc32(u8(body), body.size()));
  return c;
}
Bytes png_ihdr(std::uint32_t w, std::uint32_t h) {
  Bytes d;
  put_be32(d, w);
  put_be32(d, h);
  // The explicit length keeps the NUL bytes; a plain literal would end at the first one.
  d += std::string("\x08\x02\x00\x00\x00", 5);
  return png_chunk("IHDR", d);
}
const Bytes k_png_sig("\x89PNG\r\n\x1a\n", 8);
// The compressed data is the same nine bytes for every size, so even the 8192x4096 picture is a
// 66-byte file (8 + 25 + 21 + 12).
Bytes png_file(std::uint32_t w, std::uint32_t h) {
  return k_png_sig + png_ihdr(w, h) + png_chunk("IDAT", Bytes("\x78\x9c\x63\x00\x00\x00\x01\x00\x01", 9)) +
         png_chunk("IEND", "");
}

// --- JPEG fixtures ---

Bytes jpeg_sof(std::uint8_t marker, std::uint32_t w, std::uint32_t h) {
  Bytes s("\xFF", 1);
  s.push_back(static_cast<char>(marker));
  // The length includes its own two bytes but not the marker: 2 + 1 precision + 4 for the sides +
  // 1 component count + 3 for the component. Height comes before width here.
  put_be16(s, 11);
  s.push_back(8);
  put_be16(s, h);
  put_be16(s, w);
  s += std::string("\x01\x01\x11\x00", 4);
  return s;
}
const Bytes k_jpeg_app0("\xFF\xE0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00", 18);
const Bytes k_jpeg_sos("\xFF\xDA\x00\x08\x01\x01\x00\x00\x3F\x00", 10);
// Entropy-coded bytes with a stuffed 0xFF, a restart marker and fill bytes before the end marker.
const Bytes k_jpeg_scan("\x12\xFF\x00\x34\xFF\xD0\x56\xFF\xFF", 9);
Bytes jpeg_file(std::uint32_t w, std::uint32_t h) {
  return Bytes("\xFF\xD8", 2) + k_jpeg_app0 + jpeg_sof(0xC0, w, h) + k_jpeg_sos + k_jpeg_scan + Bytes("\xFF\xD9", 2);
}

// --- GIF fixtures ---

Bytes gif_head(std::uint32_t w, std::uint32_t h, bool colour_table) {
  Bytes g = "GIF89a";
  put_le16(g, w);
  put_le16(g, h);
  g.push_back(colour_table ? static_cast<char>(0x80) : 0);  // 2 entries of 3 bytes
  g += Bytes("\x00\x00", 2);
  if (colour_table) g += Bytes("\x00\x00\x00\xFF\xFF\xFF", 6);
  return g;
}
const Bytes k_gif_extension("\x21\xF9\x04\x00\x00\x00\x00\x00", 8);
// A 1x1 image with one sub-block of two bytes. The table expects the screen size from `gif_head`,
// not this one.
const Bytes k_gif_image("\x2C\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00", 15);
Bytes gif_file(std::uint32_t w, std::uint32_t h) { return gif_head(w, h, true) + k_gif_extension + k_gif_image + ";"; }

// --- WebP fixtures ---

Bytes riff(const Bytes& chunks, int size_adjust = 0) {
  Bytes r = "RIFF";
  // The stored size counts what follows the size field, so "WEBP" adds four. `size_adjust` skews
  // that number alone and leaves the contents whole.
  put_le32(r, static_cast<std::uint32_t>(4 + chunks.size() + size_adjust));
  return r + "WEBP" + chunks;
}
Bytes webp_chunk(const std::string& code, const Bytes& data) {
  Bytes c = code;
  put_le32(c, static_cast<std::uint32_t>(data.size()));
  c += data;
  // Chunks are padded to an even length that the stored size leaves out: 13 data bytes are
  // recorded as 13 but occupy 14.
  if (data.size() & 1) c.push_back(0);
  return c;
}
Bytes vp8_data(std::uint32_t w, std::uint32_t h) {
  Bytes d("\x00\x00\x00\x9D\x01\x2A", 6);
  put_le16(d, w | 0xC000);  // the scale bits above the 14-bit size are not part of it
  put_le16(d, h | 0x4000);
  d += Bytes(8, '\0');
  return d;
}
Bytes vp8l_data(std::uint32_t w, std::uint32_t h) {
  Bytes d("\x2F", 1);
  // Each side is stored minus one in 14 bits, width lowest, and the shift binds tighter than the
  // OR: 8192x4096 becomes 8191 | 4095 << 14 = 0x3FFDFFF.
  put_le32(d, (w - 1) | (h - 1) << 14);
  d += Bytes(8, '\0');
  return d;
}
Bytes vp8x_data(std::uint32_t w, std::uint32_t h) {
  Bytes d(4, '\0');
  // Each side minus one takes three bytes, low byte first. 70000 becomes 0x1116F, written 6F 11
  // 01; without the third byte it would read as 4464, which is within the side limit.
  for (std::uint32_t v : {w - 1, h - 1})
    for (int s = 0; s < 24; s += 8) d.push_back(static_cast<char>(v >> s));
  return d;
}

struct Case {
  const char* name;
  Bytes bytes;
  std::uint32_t kind;  // expected from image_probe, 0 when it must fail
  std::uint32_t width = 0, height = 0;
};

TEST(PictureProbe, FixtureTable) {
  const Bytes png = png_file(3, 2);
  Bytes crc_flip = png;
  crc_flip[8 + 8 + 13] ^= 0x01;  // first CRC byte of IHDR
  Bytes no_idat = k_png_sig + png_ihdr(3, 2) + png_chunk("tEXt", "a") + png_chunk("IEND", "");
  Bytes bad_type = k_png_sig + png_ihdr(3, 2) + png_chunk("ID4T", "x") + png_chunk("IDAT", "x") + png_chunk("IEND", "");
  const Bytes jpeg = jpeg_file(640, 360);
  const Bytes gif = gif_file(5, 7);
  const Bytes vp8 = riff(webp_chunk("VP8 ", vp8_data(320, 240)));

  // 8192x4096 is exactly 33,554,432 pixels, so 8192x4097 breaks the pixel limit while both sides
  // are still allowed. Cutting four bytes off the JPEG removes FF FF FF D9, and the scan then runs
  // out without an end marker. Flags 0x87 in the GIF87a row announce 256 colours, or 768 bytes,
  // where only ten follow.
  std::vector<Case> cases = {
      {"png", png, k_image_png, 3, 2},
      {"png truncated by one byte", png.substr(0, png.size() - 1), 0},
      {"png truncated inside IDAT", png.substr(0, 8 + 25 + 15), 0},
      {"png with a CRC flip", crc_flip, 0},
      {"png IEND plus one byte", png + Bytes(1, '\0'), 0},
      {"png without IDAT", no_idat, 0},
      {"png second IHDR", k_png_sig + png_ihdr(3, 2) + png_ihdr(3, 2) + png.substr(8 + 25), 0},
      {"png chunk type with a digit", bad_type, 0},
      {"png of 44 bytes", png.substr(0, 44), 0},
      {"png 8192x4096", png_file(8192, 4096), k_image_png, 8192, 4096},
      {"png 8192x4097", png_file(8192, 4097), 0},
      {"png 8193x1", png_file(8193, 1), 0},
      {"png 0x5", png_file(0, 5), 0},
      {"jpeg", jpeg, k_image_jpeg, 640, 360},
      {"jpeg 1x1", jpeg_file(1, 1), k_image_jpeg, 1, 1},
      {"jpeg 8192x4096", jpeg_file(8192, 4096), k_image_jpeg, 8192, 4096},
      {"jpeg 8192x4097", jpeg_file(8192, 4097), 0},
      {"jpeg 8193 wide", jpeg_file(8193, 8), 0},
      {"jpeg truncated in the scan", jpeg.substr(0, jpeg.size() - 4), 0},
      {"jpeg two frame headers",
       Bytes("\xFF\xD8", 2) + jpeg_sof(0xC0, 8, 8) + jpeg_sof(0xC2, 8, 8) + k_jpeg_sos + k_jpeg_scan + "\xFF\xD9", 0},
      {"jpeg scan before the frame header", Bytes("\xFF\xD8", 2) + k_jpeg_sos + "\x01\xFF\xD9", 0},
      {"jpeg no scan", Bytes("\xFF\xD8", 2) + jpeg_sof(0xC0, 8, 8) + "\xFF\xD9", 0},
      {"jpeg a second start of image", Bytes("\xFF\xD8\xFF\xD8", 4) + jpeg.substr(2), 0},
      {"jpeg segment longer than the file", Bytes("\xFF\xD8\xFF\xE1\x40\x00", 6) + jpeg.substr(2), 0},
      {"jpeg followed by zero bytes", jpeg + Bytes(5, '\0'), k_image_jpeg, 640, 360},
      {"jpeg followed by another byte", jpeg + Bytes("\0\x01", 2), 0},
      {"jpeg followed by a second jpeg", jpeg + jpeg, k_image_jpeg, 640, 360},
      {"gif", gif, k_image_gif, 5, 7},
      {"gif trailing zeros", gif + Bytes(3, '\0'), k_image_gif, 5, 7},
      {"gif trailing byte", gif + "x", 0},
      {"gif with no image", gif_head(5, 7, true) + k_gif_extension + ";", 0},
      {"gif without colour table", gif_head(5, 7, false) + k_gif_image + ";", k_image_gif, 5, 7},
      {"gif without trailer", gif.substr(0, gif.size() - 1), 0},
      {"gif LZW size 0", gif_head(5, 7, false) + Bytes("\x2C\0\0\0\0\1\0\1\0\0\0\x02\x44\x01\0;", 16), 0},
      {"gif sub-block past the end", gif_head(5, 7, false) + Bytes("\x2C\0\0\0\0\1\0\1\0\0\x02\x09\x44\x01", 14),
       0},
      {"gif87a colour table past the end", Bytes("GIF87a\x05\0\x07\0\x87\0\0", 13) + Bytes(10, '\0'), 0},
      {"webp vp8", vp8, k_image_webp, 320, 240},
      {"webp riff size one less", riff(webp_chunk("VP8 ", vp8_data(320, 240)), -1), 0},
      {"webp riff size one more", riff(webp_chunk("VP8 ", vp8_data(320, 240)), 1), 0},
      {"webp vp8 without start code", riff(webp_chunk("VP8 ", Bytes(18, '\0'))), 0},
      {"webp vp8l", riff(webp_chunk("VP8L", vp8l_data(8192, 4096))), k_image_webp, 8192, 4096},
      {"webp vp8l without 0x2f", riff(webp_chunk("VP8L", Bytes(1, '\x2E') + vp8l_data(9, 9).substr(1))), 0},
      {"webp vp8x 24-bit sizes",
       riff(webp_chunk("VP8X", vp8x_data(4000, 2000)) + webp_chunk("VP8L", vp8l_data(4000, 2000))), k_image_webp,
       4000, 2000},
      {"webp vp8x beyond the side limit", riff(webp_chunk("VP8X", vp8x_data(70000, 1)) + webp_chunk("ALPH", "abc")),
       0},
      {"webp odd chunk without its pad byte",
       riff(webp_chunk("VP8L", vp8l_data(9, 9)).substr(0, 8 + 13) + webp_chunk("EXIF", "abcd")), 0},
      {"webp unknown first chunk", riff(webp_chunk("ALPH", Bytes(20, '\0'))), 0},
      {"webp chunk code with a control byte", riff(webp_chunk("VP8L", vp8l_data(9, 9)) + webp_chunk("\x01XIF", "ab")),
       0},
      {"bitmap", Bytes("BM") + Bytes(60, '\0'), 0},
      {"empty", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ImageInfo info;
    // Starting from values that no row expects shows that all three fields are set, on failure
    // too.
    info.kind = 99;
    info.width = info.height = 77;
    EXPECT_EQ(image_probe(c.bytes, info), c.kind != 0);
    EXPECT_EQ(info.kind, c.kind);
    EXPECT_EQ(info.width, c.width);
    EXPECT_EQ(info.height, c.height);
  }
}

TEST(PictureProbe, SecondJpegDependsOnTheArgument) {
  // The two pictures differ in size, so 16x8 below can only come from the first one.
  const Bytes two = jpeg_file(16, 8) + jpeg_file(4, 4);
  ImageInfo info;
  EXPECT_TRUE(image_probe_jpeg(u8(two), two.size(), info, true));
  EXPECT_FALSE(image_probe_jpeg(u8(two), two.size(), info, false));
  // The kind probes keep the size they read even when they fail.
  EXPECT_EQ(info.width, 16u);
  EXPECT_EQ(info.height, 8u);
  const Bytes zeros = jpeg_file(16, 8) + Bytes(2, '\0');
  EXPECT_TRUE(image_probe_jpeg(u8(zeros), zeros.size(), info, false));
}

TEST(PictureProbe, InputSizeLimitComesBeforeSniffing) {
  Bytes big = jpeg_file(64, 64);
  // The padding keeps the file valid at exactly 8,388,608 bytes, so the byte added later changes
  // nothing but the length.
  big.resize(k_image_probe_max_bytes, '\0');  // zero bytes after the end marker are allowed
  ImageInfo info;
  EXPECT_TRUE(image_probe(big, info));
  big.push_back('\0');
  // `info` still holds the 64x64 result of the call before, so the zeros show that this refusal
  // clears it.
  EXPECT_FALSE(image_probe(big, info));
  EXPECT_EQ(info.kind, 0u);
  EXPECT_EQ(info.width, 0u);
}

TEST(PictureProbe, SniffAndSizeLimits) {
  // Entries given without a length stop at their first NUL: the first RIFF entry arrives as four
  // bytes, the second as the full twelve.
  struct Sniff {
    Bytes bytes;
    std::uint32_t kind;
  } sniffs[] = {{k_png_sig, 1},           {k_png_sig.substr(0, 7), 0}, {Bytes("\xFF\xD8\xFF", 3), 2},
                {Bytes("\xFF\xD8", 2), 0}, {"GIF87a", 3},               {"GIF88a", 0},
                {"RIFF\0\0\0\0WEBP", 0},  {Bytes("RIFF\0\0\0\0WEBP", 12), 4}, {"BM6\0\0\0", 0}};
  for (const auto& s : sniffs) EXPECT_EQ(sniff_image_kind(u8(s.bytes), s.bytes.size()), s.kind) << s.bytes;
  EXPECT_TRUE(image_size_ok(1, 1));
  EXPECT_TRUE(image_size_ok(4096, 8192));
  EXPECT_FALSE(image_size_ok(8192, 4097));
  EXPECT_FALSE(image_size_ok(0, 1));
  EXPECT_FALSE(image_size_ok(0xFFFFFFFFu, 0xFFFFFFFFu));  // the pixel count must not wrap
}

// The PNG fixtures take their CRCs from `png_crc32` as well, so a fixed value is needed to check
// the function independently of them.
TEST(PictureProbe, CrcMatchesTheKnownValue) {
  const Bytes iend = "IEND";
  EXPECT_EQ(png_crc32(u8(iend), 4), 0xAE426082u);
}

}  // namespace
}  // namespace kvcore
