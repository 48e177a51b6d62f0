#include "receiver/core/jpeg.h"

#include <gtest/gtest.h>
#include <jpeglib.h>
#include <png.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <csetjmp>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "receiver/core/sha.h"
#include "testing/temp_dir.h"

namespace kvcore {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t k_annex_k1[64] = {
    16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,  14, 13, 16, 24, 40, 57,
    69, 56, 14, 17, 22,  29,  51,  87,  80, 62, 18, 22, 37,  56,  68,  109, 103, 77, 24, 35, 55, 64,
    81, 104, 113, 92, 49, 64, 78,  87,  103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
constexpr std::uint8_t k_annex_k2[64] = {17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99,
                                         24, 26, 56, 99, 99, 99, 99, 99, 47, 66, 99, 99, 99, 99, 99, 99,
                                         99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
                                         99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};

// What an independent decoder (libjpeg) reads from a file.
struct Decoded {
  bool ok = false;
  int width = 0, height = 0, components = 0, precision = 0;
  bool progressive = true, arithmetic = true;
  int h_samp[3] = {}, v_samp[3] = {};
  std::uint16_t quant[2][64] = {};
  Bytes rgb;
};

struct TestErrors {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  int warnings = 0;
};

bool run_decode(jpeg_decompress_struct& d, TestErrors& e, const Bytes& file, Decoded& out) {
  if (setjmp(e.jump)) return false;
  jpeg_create_decompress(&d);
  jpeg_mem_src(&d, file.data(), file.size());
  jpeg_read_header(&d, TRUE);
  out.width = static_cast<int>(d.image_width);
  out.height = static_cast<int>(d.image_height);
  out.components = d.num_components;
  out.precision = d.data_precision;
  out.progressive = d.progressive_mode;
  out.arithmetic = d.arith_code;
  for (int c = 0; c < 3 && c < d.num_components; ++c) {
    out.h_samp[c] = d.comp_info[c].h_samp_factor;
    out.v_samp[c] = d.comp_info[c].v_samp_factor;
  }
  for (int t = 0; t < 2; ++t)
    if (d.quant_tbl_ptrs[t])
      for (int i = 0; i < 64; ++i) out.quant[t][i] = d.quant_tbl_ptrs[t]->quantval[i];
  d.out_color_space = JCS_RGB;
  jpeg_start_decompress(&d);
  out.rgb.resize(static_cast<std::size_t>(out.width) * out.height * 3);
  while (d.output_scanline < d.output_height) {
    JSAMPROW row = out.rgb.data() + std::size_t{d.output_scanline} * out.width * 3;
    jpeg_read_scanlines(&d, &row, 1);
  }
  jpeg_finish_decompress(&d);
  return e.warnings == 0;
}

Decoded libjpeg_decode(const Bytes& file) {
  Decoded out;
  jpeg_decompress_struct d;
  std::memset(&d, 0, sizeof d);
  TestErrors e;
  jpeg_std_error(&e.mgr);
  e.mgr.error_exit = [](j_common_ptr c) { std::longjmp(reinterpret_cast<TestErrors*>(c->err)->jump, 1); };
  e.mgr.emit_message = [](j_common_ptr c, int level) {
    if (level < 0) ++reinterpret_cast<TestErrors*>(c->err)->warnings;
  };
  d.err = &e.mgr;
  out.ok = run_decode(d, e, file, out);
  jpeg_destroy_decompress(&d);
  return out;
}

// A smooth picture with some structure, so that the decoded result can be held against the input.
Bytes test_picture(int w, int h) {
  Bytes rgb(static_cast<std::size_t>(w) * h * 3);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      std::uint8_t* p = &rgb[(static_cast<std::size_t>(y) * w + x) * 3];
      p[0] = static_cast<std::uint8_t>(x * 255 / std::max(1, w - 1));
      p[1] = static_cast<std::uint8_t>(y * 255 / std::max(1, h - 1));
      p[2] = static_cast<std::uint8_t>(128 + 100 * std::sin((x + y) / 9.0));
    }
  return rgb;
}

double mean_abs_error(const Bytes& a, const Bytes& b) {
  double s = 0;
  for (std::size_t i = 0; i < a.size(); ++i) s += std::abs(int{a[i]} - int{b[i]});
  return s / static_cast<double>(a.size());
}

// Position of the segment with this marker, or npos.
std::size_t find_marker(const Bytes& f, std::uint8_t marker) {
  for (std::size_t i = 2; i + 3 < f.size();) {
    if (f[i] != 0xFF) return std::string::npos;
    if (f[i + 1] == marker) return i;
    if (f[i + 1] == 0xDA) return std::string::npos;
    i += 2 + (std::size_t{f[i + 2]} << 8 | f[i + 3]);
  }
  return std::string::npos;
}

TEST(JpegEncode, IndependentDecoderReadsBaseline420) {
  for (auto [w, h] : {std::pair{1, 1}, {17, 9}, {16, 16}, {640, 360}, {33, 70}}) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    const Bytes rgb = test_picture(w, h);
    Bytes out;
    ASSERT_TRUE(jpeg_encode(rgb.data(), w, h, 90, out));
    const Decoded d = libjpeg_decode(out);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.width, w);
    EXPECT_EQ(d.height, h);
    EXPECT_EQ(d.components, 3);
    EXPECT_EQ(d.precision, 8);
    EXPECT_FALSE(d.progressive);
    EXPECT_FALSE(d.arithmetic);
    EXPECT_NE(find_marker(out, 0xC0), std::string::npos);  // SOF0: baseline
    EXPECT_EQ((std::vector<int>{d.h_samp[0], d.v_samp[0], d.h_samp[1], d.v_samp[1], d.h_samp[2], d.v_samp[2]}),
              (std::vector<int>{2, 2, 1, 1, 1, 1}));
    // Chroma at half resolution costs most on the tiny pictures' sharp colour edges.
    EXPECT_LT(mean_abs_error(d.rgb, rgb), w * h < 300 ? 12.0 : 4.0);
  }
}

// A preview-like picture: gradients, a colour wave and some sensor noise.
Bytes grainy_picture(int w, int h) {
  Bytes rgb = test_picture(w, h);
  std::mt19937 noise(7);
  for (std::uint8_t& v : rgb) v = static_cast<std::uint8_t>(std::clamp(int{v} + static_cast<int>(noise() % 17) - 8, 0, 255));
  return rgb;
}

double psnr(const Bytes& a, const Bytes& b) {
  double s = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const double d = static_cast<double>(a[i]) - static_cast<double>(b[i]);
    s += d * d;
  }
  return 10.0 * std::log10(255.0 * 255.0 * static_cast<double>(a.size()) / s);
}

// The encoder's arithmetic may be reorganised for speed, but what a decoder shows must stay what the
// straightforward encoder gave: these are its figures (PSNR against the source and file size).
TEST(JpegEncode, DecodedQualityHoldsTheReferenceFigures) {
  struct Case {
    int w, h, quality;
    bool grainy;
    double reference_db;
    std::size_t reference_bytes;
  };
  const Case cases[] = {
      {1280, 720, 75, true, 33.599, 99644},
      {640, 360, 75, false, 40.318, 18550},
      {640, 360, 30, true, 31.575, 10887},
      {333, 187, 95, true, 34.771, 25006},  // partial MCUs on both edges
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " q" + std::to_string(c.quality));
    const Bytes rgb = c.grainy ? grainy_picture(c.w, c.h) : test_picture(c.w, c.h);
    Bytes out;
    ASSERT_TRUE(jpeg_encode(rgb.data(), c.w, c.h, c.quality, out));
    const Decoded d = libjpeg_decode(out);
    ASSERT_TRUE(d.ok);
    const double db = psnr(d.rgb, rgb);
    EXPECT_NEAR(db, c.reference_db, 0.5);
    EXPECT_NEAR(static_cast<double>(out.size()), static_cast<double>(c.reference_bytes), c.reference_bytes * 0.02);
  }
}

// Gradients, a triangle wave and some noise, made with integers only (no maths library's last
// bits in it), so that the same picture is encoded on every host.
Bytes integer_picture(int w, int h, unsigned seed, int grain) {
  Bytes rgb(static_cast<std::size_t>(w) * h * 3);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      std::uint8_t* p = &rgb[(static_cast<std::size_t>(y) * w + x) * 3];
      seed = seed * 1103515245u + 12345u;
      const int noise = static_cast<int>((seed >> 16) % static_cast<unsigned>(2 * grain + 1)) - grain;
      const int wave = (x + 2 * y) % 64;
      p[0] = static_cast<std::uint8_t>(std::clamp(x * 255 / w + noise, 0, 255));
      p[1] = static_cast<std::uint8_t>(std::clamp(y * 255 / h - noise, 0, 255));
      p[2] = static_cast<std::uint8_t>(std::clamp(64 + 4 * (wave < 32 ? wave : 63 - wave) + noise, 0, 255));
    }
  return rgb;
}

// The encoder's arithmetic is single-precision floats with every product and sum rounded on its
// own, and true divisions: these are the SHA-256 of the files the straightforward encoder (one
// scalar operation after another) wrote for these pictures. A vector form that fuses a multiply and
// an add, or quantises by a reciprocal, changes a coefficient somewhere in them; every processor,
// with or without AVX2, must write exactly these bytes.
TEST(JpegEncode, FilesAreTheStraightforwardEncodersByteForByte) {
  struct Case {
    int w, h, quality;
    unsigned seed;
    int grain;
    const char* sha256;
  };
  const Case cases[] = {
      {640, 360, 75, 1u, 8, "9c2dba3f852954f2d6aa37fe6b8c49f3055d6a7971de26f581808ba3b61f6ef2"},
      {640, 360, 100, 8u, 20, "48966d3679532e9f0f68852ca256e3f9662f5c2a776870b2f3c05dd029c8054d"},
      {640, 360, 30, 12u, 60, "b161f4c93368b4db6ea99ea4e6fd03629afda8b75ab86adc255321ae4dc297af"},
      {333, 187, 100, 3u, 40, "973f156e6594a3d423360a429f860527d3f787009f4b12545fbfc8e7aa4f35e7"},  // partial MCUs
      {96, 64, 100, 6u, 128, "eb9fe91c18edd627b974ae5c8f82441b81f86f56f2536778e6ec2844618832d2"},   // many 0xFF bytes
      {17, 9, 50, 4u, 0, "6f64834307640b08a0d57bbe75340748cf24b5ee7934f17f5d946b98a17877d8"},
      {1, 1, 1, 5u, 0, "eaa48e3087239056566653e4dc40a45786718f75a266c97274219f25791bd08e"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " q" + std::to_string(c.quality));
    const Bytes rgb = integer_picture(c.w, c.h, c.seed, c.grain);
    Bytes out;
    ASSERT_TRUE(jpeg_encode(rgb.data(), c.w, c.h, c.quality, out));
    EXPECT_EQ(sha256_soft_hex(out.data(), out.size()), c.sha256);
  }
}

// Quotients that single-precision division puts exactly on a half, or just short of one, where the
// product with the divisor's rounded reciprocal lands on the other side: the coefficient is the
// division's, rounded half away from zero.
TEST(JpegEncode, QuantisationDividesRatherThanMultipliesByTheReciprocal) {
  struct Case {
    float sample, divisor;
    int dc;  // the rounded quotient of the flat block's DC (about 8 x sample) by the divisor
  };
  const Case cases[] = {
      {-127.0f, 0x1.52aaaap+9f, -2},   // -1.5 exactly; by the reciprocal -1.49999988
      {-127.0f, 0x1.966666p+8f, -3},   // -2.5 exactly; by the reciprocal -2.49999976
      {-127.0f, 0x1.61642cp+6f, -12},  // -11.5 exactly; by the reciprocal -11.499999
      {-126.0f, 2016.0f, 0},           // -0.49999997; by the reciprocal -0.5
  };
  for (const Case& c : cases) {
    float block[64], divisors[64];
    for (int i = 0; i < 64; ++i) {
      block[i] = c.sample;
      divisors[i] = c.divisor;
    }
    int coef[64];
    jpeg_fdct(block, divisors, coef);
    EXPECT_EQ(coef[0], c.dc) << c.sample << " / " << c.divisor;
    for (int k = 1; k < 64; ++k) EXPECT_EQ(coef[k], 0) << k;
  }
}

TEST(JpegEncode, SinglePixelIsRepeatedAcrossTheMcu) {
  const Bytes rgb = {200, 30, 90};
  Bytes out;
  ASSERT_TRUE(jpeg_encode(rgb.data(), 1, 1, 100, out));
  const Decoded d = libjpeg_decode(out);
  ASSERT_TRUE(d.ok);
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(d.rgb[c], rgb[c], 3);
}

TEST(JpegEncode, QualityScalesTheAnnexTables) {
  const Bytes rgb = test_picture(8, 8);
  Bytes out;
  ASSERT_TRUE(jpeg_encode(rgb.data(), 8, 8, 50, out));
  const std::size_t dqt = find_marker(out, 0xDB);
  ASSERT_NE(dqt, std::string::npos);
  ASSERT_EQ(out[dqt + 3], 132);
  ASSERT_EQ(out[dqt + 4], 0x00);
  ASSERT_EQ(out[dqt + 69], 0x01);
  for (int k = 0; k < 64; ++k) {
    EXPECT_EQ(out[dqt + 5 + k], k_annex_k1[k_jpeg_zigzag[k]]) << k;
    EXPECT_EQ(out[dqt + 70 + k], k_annex_k2[k_jpeg_zigzag[k]]) << k;
  }
  const Decoded d = libjpeg_decode(out);  // the decoder's natural-order view agrees
  for (int i = 0; i < 64; ++i) {
    EXPECT_EQ(d.quant[0][i], k_annex_k1[i]);
    EXPECT_EQ(d.quant[1][i], k_annex_k2[i]);
  }

  std::uint8_t a[64], b[64];
  jpeg_quant_table(1, false, a);
  jpeg_quant_table(-7, false, b);
  EXPECT_EQ(0, std::memcmp(a, b, 64));
  jpeg_quant_table(0, true, b);
  jpeg_quant_table(1, true, a);
  EXPECT_EQ(0, std::memcmp(a, b, 64));
  EXPECT_EQ(a[0], 255);  // 17 x 5000 / 100 clamped to a byte
  for (int q : {100, 101, 1000}) {
    jpeg_quant_table(q, false, a);
    for (int i = 0; i < 64; ++i) EXPECT_EQ(a[i], 1);
  }
  jpeg_quant_table(75, false, a);  // scale 50
  EXPECT_EQ(a[0], 8);
  EXPECT_EQ(a[63], 50);
  jpeg_quant_table(10, false, a);  // scale 500
  EXPECT_EQ(a[0], 80);
  EXPECT_EQ(a[1], 55);
}

TEST(JpegEncode, EntropyDataIsStuffedAndPaddedWithOnes) {
  const Bytes rgb = test_picture(64, 48);
  Bytes out;
  ASSERT_TRUE(jpeg_encode(rgb.data(), 64, 48, 100, out));
  const std::size_t sos = find_marker(out, 0xDA);
  ASSERT_NE(sos, std::string::npos);
  ASSERT_EQ(out[sos + 3], 12);
  const std::size_t start = sos + 2 + 12;
  ASSERT_GE(out.size(), start + 2);
  EXPECT_EQ(out[out.size() - 2], 0xFF);
  EXPECT_EQ(out[out.size() - 1], 0xD9);
  int stuffed = 0;
  for (std::size_t i = start; i + 2 < out.size(); ++i)
    if (out[i] == 0xFF) {
      EXPECT_EQ(out[i + 1], 0x00) << i;
      ++stuffed;
      ++i;
    }
  EXPECT_GT(stuffed, 0);  // quality 100 on this picture gives plenty of 0xFF bytes

  // The bit writer on its own: a 0xFF byte gets its 0x00; a partial byte is filled with ones.
  Bytes bits;
  JpegBitWriter w(bits);
  w.put(0xFF, 8);
  w.put(0x2, 3);  // 010
  w.flush();
  EXPECT_EQ(bits, (Bytes{0xFF, 0x00, 0x5F}));
  bits.clear();
  JpegBitWriter w2(bits);
  w2.put(0x7, 3);
  w2.flush();  // 111 then five ones: a filled 0xFF is stuffed too
  EXPECT_EQ(bits, (Bytes{0xFF, 0x00}));
}

TEST(JpegEncode, SegmentLayoutIsFixed) {
  const Bytes rgb = test_picture(17, 9);
  Bytes out;
  ASSERT_TRUE(jpeg_encode(rgb.data(), 17, 9, 80, out));
  const Bytes head = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0};
  ASSERT_GE(out.size(), head.size());
  EXPECT_EQ(Bytes(out.begin(), out.begin() + head.size()), head);
  const std::size_t sof = find_marker(out, 0xC0);
  ASSERT_NE(sof, std::string::npos);
  EXPECT_EQ(Bytes(out.begin() + sof, out.begin() + sof + 19),
            (Bytes{0xFF, 0xC0, 0, 17, 8, 0, 9, 0, 17, 3, 1, 0x22, 0, 2, 0x11, 1, 3, 0x11, 1}));
  // Four DHT segments in the order DC0, AC0, DC1, AC1, each 19 plus its symbol count long.
  std::size_t i = sof + 19;
  for (auto [id, len] : {std::pair{0x00, 31}, {0x10, 181}, {0x01, 31}, {0x11, 181}}) {
    ASSERT_EQ(out[i + 1], 0xC4);
    EXPECT_EQ(out[i + 2] << 8 | out[i + 3], len);
    EXPECT_EQ(out[i + 4], id);
    i += 2 + static_cast<std::size_t>(len);
  }
  EXPECT_EQ(Bytes(out.begin() + i, out.begin() + i + 14),
            (Bytes{0xFF, 0xDA, 0, 12, 3, 1, 0x00, 2, 0x11, 3, 0x11, 0, 63, 0}));
}

TEST(JpegEncode, HuffmanCodesAreCanonical) {
  const std::uint8_t counts[16] = {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0};
  const std::uint8_t symbols[12] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  JpegHuffmanTable t;
  jpeg_huffman_codes(counts, symbols, t);
  const std::pair<unsigned, unsigned> want[12] = {{0b00, 2},       {0b010, 3},       {0b011, 3},        {0b100, 3},
                                                  {0b101, 3},      {0b110, 3},       {0b1110, 4},       {0b11110, 5},
                                                  {0b111110, 6},   {0b1111110, 7},   {0b11111110, 8},   {0b111111110, 9}};
  for (int s = 0; s < 12; ++s) {
    EXPECT_EQ(t.code[s], want[s].first) << s;
    EXPECT_EQ(t.length[s], want[s].second) << s;
  }
}

TEST(JpegEncode, DctOfAFlatBlockIsOnlyDc) {
  float block[64], ones[64];
  for (int i = 0; i < 64; ++i) {
    block[i] = 10.0f;
    ones[i] = 1.0f;
  }
  int coef[64];
  jpeg_fdct(block, ones, coef);
  EXPECT_EQ(coef[0], 80);
  for (int k = 1; k < 64; ++k) EXPECT_EQ(coef[k], 0) << k;
  // A horizontal cosine of frequency 1 lands in zig-zag position 1 (natural index 1) only.
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) block[y * 8 + x] = static_cast<float>(std::cos((2 * x + 1) * std::numbers::pi / 16));
  jpeg_fdct(block, ones, coef);
  EXPECT_EQ(coef[1], 6);  // (8 / (2 sqrt 2)) x (0.5 x 4) = 5.66
  EXPECT_EQ(coef[0], 0);
  EXPECT_EQ(coef[2], 0);
}

TEST(JpegEncode, RefusesBadArgumentsWithAnEmptyOutput) {
  const Bytes rgb(8193 * 3, 0);
  Bytes out = {1, 2, 3};
  EXPECT_FALSE(jpeg_encode(nullptr, 1, 1, 50, out));
  EXPECT_TRUE(out.empty());
  for (auto [w, h] : {std::pair{0, 1}, {1, 0}, {8193, 1}, {1, 8193}, {-1, 5}}) {
    out = {1};
    EXPECT_FALSE(jpeg_encode(rgb.data(), w, h, 50, out));
    EXPECT_TRUE(out.empty());
  }
  out = {9, 9};
  ASSERT_TRUE(jpeg_encode(rgb.data(), 8192, 1, 50, out));
  EXPECT_EQ(out[0], 0xFF);  // the old content is gone
  EXPECT_TRUE(libjpeg_decode(out).ok);
}

// --- the system picture codec ---

Bytes png_rgba(int w, int h, const std::vector<std::uint8_t>& rgba) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(w);
  image.height = static_cast<png_uint_32>(h);
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  EXPECT_TRUE(png_image_write_to_memory(&image, nullptr, &size, 0, rgba.data(), 0, nullptr));
  Bytes out(size);
  EXPECT_TRUE(png_image_write_to_memory(&image, out.data(), &size, 0, rgba.data(), 0, nullptr));
  out.resize(size);
  return out;
}

Bytes bgra_of(const Bytes& rgb) {
  Bytes out;
  for (std::size_t i = 0; i + 2 < rgb.size(); i += 3) out.insert(out.end(), {rgb[i + 2], rgb[i + 1], rgb[i], 255});
  return out;
}

const std::uint8_t k_grey[3] = {100, 100, 100};

TEST(PictureCodec, PngAlphaIsBlendedOverTheBackground) {
  // Opaque red, half-transparent green, fully transparent, and alpha 1.
  const Bytes rgba = {255, 0, 0, 255, 0, 200, 0, 128, 9, 9, 9, 0, 255, 255, 255, 1};
  const Bytes png = png_rgba(4, 1, rgba);
  const std::uint8_t bg[3] = {10, 20, 30};  // red, green, blue
  DecodedImage img;
  std::uint32_t w = 0, h = 0;
  ASSERT_TRUE(wic_decode_image(png.data(), png.size(), 4, 1, true, bg, img, w, h));
  EXPECT_EQ(w, 4u);
  EXPECT_EQ(h, 1u);
  auto mix = [](unsigned c, unsigned a, unsigned b) { return static_cast<std::uint8_t>((c * a + b * (255 - a) + 127) / 255); };
  const Bytes want = {0,           0,           255,          255,  // B G R A
                      mix(0, 128, 30), mix(200, 128, 20), mix(0, 128, 10), 255,  //
                      30,          20,          10,           255,  //
                      mix(255, 1, 30), mix(255, 1, 20), mix(255, 1, 10), 255};
  EXPECT_EQ(img.pixels, want);

  EXPECT_FALSE(wic_decode_image(png.data(), png.size(), 4, 1, false, bg, img, w, h));  // PNG not allowed
  EXPECT_TRUE(img.pixels.empty());
  EXPECT_FALSE(wic_decode_image(png.data(), png.size(), 3, 1, true, bg, img, w, h));  // too wide
  EXPECT_FALSE(wic_decode_image(png.data(), png.size(), 4, 1, true, bg, img, w, h, 3));  // too many pixels
  EXPECT_TRUE(img.pixels.empty());
}

TEST(PictureCodec, JpegRoundTripAndRefusals) {
  const Bytes rgb = test_picture(40, 30);
  const Bytes bgra = bgra_of(rgb);
  Bytes jpeg = {7};
  ASSERT_TRUE(wic_encode_jpeg(bgra.data(), 40, 30, 0.9f, jpeg));
  const Decoded d = libjpeg_decode(jpeg);
  ASSERT_TRUE(d.ok);
  EXPECT_EQ(d.width, 40);
  EXPECT_LT(mean_abs_error(d.rgb, rgb), 4.0);

  DecodedImage img;
  std::uint32_t w = 0, h = 0;
  ASSERT_TRUE(wic_decode_image(jpeg.data(), jpeg.size(), 40, 30, false, k_grey, img, w, h));
  EXPECT_EQ(img.pixels.size(), 40u * 30 * 4);
  EXPECT_LT(mean_abs_error(img.pixels, bgra), 4.0);

  Bytes cut(jpeg.begin(), jpeg.begin() + static_cast<std::ptrdiff_t>(jpeg.size() / 2));
  EXPECT_FALSE(wic_decode_image(cut.data(), cut.size(), 40, 30, false, k_grey, img, w, h));
  EXPECT_TRUE(img.pixels.empty());
  EXPECT_EQ(w, 0u);
  EXPECT_FALSE(wic_decode_image(jpeg.data(), 7, 40, 30, false, k_grey, img, w, h));
  const Bytes bmp = {'B', 'M', 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_FALSE(wic_decode_image(bmp.data(), bmp.size(), 40, 30, true, k_grey, img, w, h));

  // The encoder keeps the old output on failure in its BGR form and empties it in its BGRA form.
  Bytes keep = {1, 2};
  EXPECT_FALSE(wic_jpeg_encode(rgb.data(), 40, 30, 1.5f, keep));
  EXPECT_FALSE(wic_jpeg_encode(rgb.data(), 0, 30, 0.5f, keep));
  EXPECT_EQ(keep, (Bytes{1, 2}));
  EXPECT_FALSE(wic_encode_jpeg(bgra.data(), 40, 0, 0.5f, keep));
  EXPECT_TRUE(keep.empty());
}

TEST(PictureCodec, AHigherQualityGivesALargerFile) {
  const Bytes rgb = test_picture(40, 30);
  Bytes small, large;
  ASSERT_TRUE(wic_jpeg_encode(rgb.data(), 40, 30, 0.2f, small));
  ASSERT_TRUE(wic_jpeg_encode(rgb.data(), 40, 30, 1.0f, large));
  EXPECT_LT(small.size(), large.size());
}

// The system codec decodes as the independent decoder (libjpeg, the same on every system) does:
// the same sizes and refusals, a lossless PNG to the same bytes, and a JPEG (the receiver's own
// encoder's file) to nearly the same pixels: decoders may spread the quarter-size colour planes
// differently (libjpeg interpolates them, Windows's codec may repeat them), which moves single
// pixels at colour edges but not the picture.
TEST(PictureCodec, DecodesAsTheIndependentDecoderDoes) {
  for (const auto& [w, h] : {std::pair{37, 23}, std::pair{1, 1}, std::pair{64, 48}}) {
    const Bytes rgb = test_picture(w, h);
    Bytes jpeg;
    ASSERT_TRUE(jpeg_encode(rgb.data(), w, h, 90, jpeg));
    const Decoded ref = libjpeg_decode(jpeg);
    ASSERT_TRUE(ref.ok);
    DecodedImage img;
    std::uint32_t dw = 0, dh = 0;
    ASSERT_TRUE(wic_decode_image(jpeg.data(), jpeg.size(), 8192, 8192, false, k_grey, img, dw, dh)) << w << "x" << h;
    EXPECT_EQ(dw, static_cast<std::uint32_t>(ref.width));
    EXPECT_EQ(dh, static_cast<std::uint32_t>(ref.height));
    ASSERT_EQ(img.pixels.size(), bgra_of(ref.rgb).size());
    int worst = 0;
    const Bytes want = bgra_of(ref.rgb);
    for (std::size_t i = 0; i < want.size(); ++i) worst = std::max(worst, std::abs(int{img.pixels[i]} - int{want[i]}));
    EXPECT_LE(worst, 32) << w << "x" << h;
    EXPECT_LT(mean_abs_error(img.pixels, want), 2.0) << w << "x" << h;

    // Lossless: every byte as written, every alpha blended the same way.
    Bytes rgba;
    for (std::size_t i = 0; i + 2 < rgb.size(); i += 3)
      rgba.insert(rgba.end(), {rgb[i], rgb[i + 1], rgb[i + 2], static_cast<std::uint8_t>((i / 3 * 37) & 0xff)});
    const Bytes png = png_rgba(w, h, rgba);
    ASSERT_TRUE(wic_decode_image(png.data(), png.size(), 8192, 8192, true, k_grey, img, dw, dh));
    Bytes blended;
    for (std::size_t i = 0; i + 3 < rgba.size(); i += 4) {
      const unsigned a = rgba[i + 3];
      for (int c = 2; c >= 0; --c)
        blended.push_back(static_cast<std::uint8_t>((rgba[i + static_cast<std::size_t>(c)] * a + 100u * (255 - a) + 127) / 255));
      blended.push_back(255);
    }
    EXPECT_EQ(img.pixels, blended) << w << "x" << h;
  }
  // The sides are held against the header before decoding, the same on every system.
  const Bytes rgb = test_picture(16, 8);
  Bytes jpeg;
  ASSERT_TRUE(jpeg_encode(rgb.data(), 16, 8, 75, jpeg));
  DecodedImage img;
  std::uint32_t dw = 0, dh = 0;
  EXPECT_FALSE(wic_decode_image(jpeg.data(), jpeg.size(), 15, 8, false, k_grey, img, dw, dh));
  EXPECT_FALSE(wic_decode_image(jpeg.data(), jpeg.size(), 16, 7, false, k_grey, img, dw, dh));
  EXPECT_FALSE(wic_decode_image(jpeg.data(), jpeg.size(), 16, 8, false, k_grey, img, dw, dh, 127));
  EXPECT_TRUE(wic_decode_image(jpeg.data(), jpeg.size(), 16, 8, false, k_grey, img, dw, dh, 128));
  // A PNG's bytes with a JPEG's start are no PNG, and the reverse.
  Bytes fake = jpeg;
  fake[0] = 0x89;
  EXPECT_FALSE(wic_decode_image(fake.data(), fake.size(), 16, 8, true, k_grey, img, dw, dh));
}

// --- the Be Right Back picture ---

std::string_view view(const Bytes& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

TEST(BrbPicture, NormaliseStoresAJpegAndItsDigest) {
  kvtest::TempDir dir;
  const std::string target = dir.file("brb-picture.jpg");
  const Bytes rgb = test_picture(64, 36);
  Bytes upload;
  ASSERT_TRUE(jpeg_encode(rgb.data(), 64, 36, 95, upload));
  std::string sha, step;
  ASSERT_TRUE(brb_picture_normalise(target, view(upload), 64, 36, sha, step));
  const std::string stored = kvtest::read_file(target);
  EXPECT_EQ(sha, sha256_soft_hex(stored.data(), stored.size()));
  EXPECT_EQ(libjpeg_decode(Bytes(stored.begin(), stored.end())).width, 64);
  EXPECT_FALSE(kvtest::exists(target + ".tmp"));
}

TEST(BrbPicture, NormaliseNamesTheFailingStep) {
  kvtest::TempDir dir;
  const std::string target = dir.file("brb-picture.jpg");
  kvtest::write_file(target, "old");
  const Bytes rgb = test_picture(64, 36);
  Bytes jpeg;
  ASSERT_TRUE(jpeg_encode(rgb.data(), 64, 36, 90, jpeg));
  const Bytes bgra = bgra_of(rgb);
  std::vector<std::uint8_t> rgba;
  for (std::size_t i = 0; i < bgra.size(); i += 4) rgba.insert(rgba.end(), {bgra[i + 2], bgra[i + 1], bgra[i], 255});
  const Bytes png = png_rgba(64, 36, rgba);
  const Bytes wide_rgb = test_picture(1921, 8);
  Bytes too_wide;
  ASSERT_TRUE(jpeg_encode(wide_rgb.data(), 1921, 8, 50, too_wide));

  struct Case {
    const char* name;
    Bytes bytes;
    std::uint32_t w, h;
    const char* step;
  } cases[] = {
      {"width one off", jpeg, 65, 36, "dim"},
      {"height one off", jpeg, 64, 35, "dim"},
      {"png", png, 64, 36, "decode"},
      {"wider than 1920", too_wide, 1921, 8, "decode"},
      {"not a picture", Bytes(100, 0x41), 64, 36, "decode"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string sha = "unchanged", step;
    EXPECT_FALSE(brb_picture_normalise(target, view(c.bytes), c.w, c.h, sha, step));
    EXPECT_EQ(step, c.step);
    EXPECT_EQ(sha, "unchanged");
    EXPECT_EQ(kvtest::read_file(target), "old");
  }
  std::string sha, step;
  EXPECT_FALSE(brb_picture_normalise(dir.file("missing/brb-picture.jpg"), view(jpeg), 64, 36, sha, step));
  EXPECT_EQ(step, "write");
}

TEST(BrbPicture, PictureThatStaysTooLargeReportsSize) {
  // A real codec keeps 1920 x 1080 under 2 MiB even for noise at 0.68, so the encoder is replaced.
  kvtest::TempDir dir;
  const std::string target = dir.file("brb-picture.jpg");
  const Bytes rgb = test_picture(64, 36);
  Bytes upload;
  ASSERT_TRUE(jpeg_encode(rgb.data(), 64, 36, 90, upload));
  struct Run {
    std::size_t size_at_68;
    bool ok;
    const char* step;  // nullptr for success
    std::vector<float> tried;
  } runs[] = {
      {k_brb_picture_max_bytes + 1, false, "size", {0.88f, 0.78f, 0.68f}},
      {0, false, "size", {0.88f}},  // an empty result does not shrink at lower qualities either
      {k_brb_picture_max_bytes, true, nullptr, {0.88f, 0.78f, 0.68f}},
  };
  for (const Run& r : runs) {
    std::vector<float> tried;
    auto encoder = [&](const std::uint8_t*, std::uint32_t, std::uint32_t, float q, Bytes& out) {
      tried.push_back(q);
      out.assign(q < 0.7f || r.size_at_68 == 0 ? r.size_at_68 : k_brb_picture_max_bytes + 100, 0xAB);
      return true;
    };
    std::string sha, step;
    EXPECT_EQ(brb_picture_normalise(target, view(upload), 64, 36, sha, step, encoder), r.ok);
    if (r.step) {
      EXPECT_EQ(step, r.step);
      EXPECT_FALSE(kvtest::exists(target));
    } else {
      EXPECT_EQ(kvtest::read_file(target).size(), k_brb_picture_max_bytes);
    }
    EXPECT_EQ(tried, r.tried);
  }
  std::string sha, step;
  EXPECT_FALSE(brb_picture_normalise(target, view(upload), 64, 36, sha, step,
                                     [](const std::uint8_t*, std::uint32_t, std::uint32_t, float, Bytes&) { return false; }));
  EXPECT_EQ(step, "decode");  // a failed encoding is reported as the decode step
}

}  // namespace
}  // namespace kvcore
