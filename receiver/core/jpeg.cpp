#include "receiver/core/jpeg.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "receiver/core/cpu_features.h"

#ifdef KV_X86_VECTORS
#include <immintrin.h>
#endif

#include "platform/picture_codec.h"
#include "receiver/core/files.h"
#include "receiver/core/sha.h"
#include "receiver/core/vector_clones.h"

namespace kvcore {
namespace {

// Typical tables of the JPEG standard's Annex K, natural order.
constexpr std::uint8_t k_luma_quant[64] = {
    16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,   //
    14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,   //
    18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,   //
    49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
constexpr std::uint8_t k_chroma_quant[64] = {
    17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99,  //
    24, 26, 56, 99, 99, 99, 99, 99, 47, 66, 99, 99, 99, 99, 99, 99,  //
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,  //
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};

constexpr std::uint8_t k_dc_luma_counts[16] = {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0};
constexpr std::uint8_t k_dc_chroma_counts[16] = {0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0};
constexpr std::uint8_t k_dc_symbols[12] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};

constexpr std::uint8_t k_ac_luma_counts[16] = {0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d};
constexpr std::uint8_t k_ac_luma_symbols[162] = {
    0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61, 0x07, 0x22, 0x71,
    0x14, 0x32, 0x81, 0x91, 0xa1, 0x08, 0x23, 0x42, 0xb1, 0xc1, 0x15, 0x52, 0xd1, 0xf0, 0x24, 0x33, 0x62, 0x72,
    0x82, 0x09, 0x0a, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x34, 0x35, 0x36, 0x37,
    0x38, 0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59,
    0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x83,
    0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a, 0xa2, 0xa3,
    0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3,
    0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe1, 0xe2,
    0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};
constexpr std::uint8_t k_ac_chroma_counts[16] = {0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77};
constexpr std::uint8_t k_ac_chroma_symbols[162] = {
    0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61, 0x71, 0x13, 0x22,
    0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xa1, 0xb1, 0xc1, 0x09, 0x23, 0x33, 0x52, 0xf0, 0x15, 0x62, 0x72, 0xd1,
    0x0a, 0x16, 0x24, 0x34, 0xe1, 0x25, 0xf1, 0x17, 0x18, 0x19, 0x1a, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x35, 0x36,
    0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58,
    0x59, 0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a,
    0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a,
    0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba,
    0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda,
    0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};

// A table's code and length of each symbol in one word (code << 5 | length), so the entropy coder
// finds both with one load.
struct PackedCodes {
  std::uint32_t entry[256];
};

PackedCodes packed(const std::uint8_t counts[16], const std::uint8_t* symbols) {
  JpegHuffmanTable t;
  jpeg_huffman_codes(counts, symbols, t);
  PackedCodes p{};
  for (int i = 0; i < 256; ++i) p.entry[i] = std::uint32_t{t.code[i]} << 5 | t.length[i];
  return p;
}

struct HuffmanSet {
  PackedCodes dc_luma, ac_luma, dc_chroma, ac_chroma;
};

const HuffmanSet& huffman_set() {
  static const HuffmanSet set = [] {
    HuffmanSet s;
    s.dc_luma = packed(k_dc_luma_counts, k_dc_symbols);
    s.ac_luma = packed(k_ac_luma_counts, k_ac_luma_symbols);
    s.dc_chroma = packed(k_dc_chroma_counts, k_dc_symbols);
    s.ac_chroma = packed(k_ac_chroma_counts, k_ac_chroma_symbols);
    return s;
  }();
  return set;
}

// c[u][x] = s(u) cos((2x + 1) u pi / 16), computed once in double precision; `t` is the same
// table transposed, so that both passes of the DCT run along contiguous rows of eight.
struct DctTable {
  float c[8][8];
  float t[8][8];
  alignas(32) float spread[8][8][8];  // spread[u][x]: c[u][x] in each of eight lanes
};

const DctTable& dct_table() {
  static const DctTable table = [] {
    DctTable d{};
    const double pi = std::acos(-1.0);
    for (int u = 0; u < 8; ++u)
      for (int x = 0; x < 8; ++x) {
        const double s = u == 0 ? 1.0 / (2.0 * std::sqrt(2.0)) : 0.5;
        d.c[u][x] = static_cast<float>(s * std::cos((2 * x + 1) * u * pi / 16.0));
        d.t[x][u] = d.c[u][x];
        for (float& lane : d.spread[u][x]) lane = d.c[u][x];
      }
    return d;
  }();
  return table;
}

// The bit length of |v| (0 for 0), from a count of leading zeros.
int size_category(int v) {
  const auto m = static_cast<std::uint32_t>(v < 0 ? -v : v);
  return 32 - std::countl_zero(m);
}

// A quantisation table as the divisors themselves and as their reciprocals.
struct Quantiser {
  float divisors[64];
  float reciprocals[64];
};

void make_quantiser(const std::uint8_t table[64], Quantiser& q) {
  for (int i = 0; i < 64; ++i) {
    q.divisors[i] = table[i];
    q.reciprocals[i] = 1.0f / q.divisors[i];
  }
}

// Forward DCT and quantisation of one block; the coefficients stay in natural order (the entropy
// coder reads them in zig-zag order through the index table). Both passes are 8 x 8 matrix
// products written as row-times-scalar updates over eight contiguous values, which the compiler
// turns into vector operations; each sum adds its eight products one rounding at a time in the
// order of the definition (the file is built without contracting them into fused multiply-adds),
// and each coefficient is divided, so every processor writes the same bytes.
// The block's rows lie `stride` floats apart, so the luma blocks are read straight from the band.
KV_VECTOR_CLONES
void fdct_quantise(const float* block, std::size_t stride, const Quantiser& quantiser, std::int16_t natural[64]) {
  const DctTable& d = dct_table();
  alignas(32) float rows[64];  // rows[y][u] = sum over x of c[u][x] f[y][x]
  for (int y = 0; y < 8; ++y) {
    const float* f = block + static_cast<std::size_t>(y) * stride;
    for (int u = 0; u < 8; ++u)
      rows[y * 8 + u] = d.t[0][u] * f[0] + d.t[1][u] * f[1] + d.t[2][u] * f[2] + d.t[3][u] * f[3] +
                        d.t[4][u] * f[4] + d.t[5][u] * f[5] + d.t[6][u] * f[6] + d.t[7][u] * f[7];
  }
  for (int v = 0; v < 8; ++v) {
    const float* c = d.c[v];
    float acc[8];
    for (int u = 0; u < 8; ++u)
      acc[u] = c[0] * rows[u] + c[1] * rows[8 + u] + c[2] * rows[16 + u] + c[3] * rows[24 + u] +
               c[4] * rows[32 + u] + c[5] * rows[40 + u] + c[6] * rows[48 + u] + c[7] * rows[56 + u];
    // Rounded half away from zero: truncate, then step by one when the part cut off is a half or more.
    for (int u = 0; u < 8; ++u) {
      const float q = acc[u] / quantiser.divisors[v * 8 + u];
      const int t = static_cast<int>(q);
      const float rest = q - static_cast<float>(t);
      // Quantised coefficients fit 16 bits (at most 2048 in magnitude for 8-bit samples).
      natural[v * 8 + u] = static_cast<std::int16_t>(t + (rest >= 0.5f ? 1 : 0) - (rest <= -0.5f ? 1 : 0));
    }
  }
}

#ifdef KV_X86_VECTORS
// The same two matrix products with AVX2: the transposed table stays in eight registers for the
// row pass, each row's eight sums in one register; the column pass reads its table entries
// already spread over eight lanes, so each product takes its factor straight from memory; the
// rounding is the one above, eight lanes at once. Each sum adds its eight products in the same
// order as the plain form, each product and sum rounded on its own (never fused), so both forms
// give the same values.
// The quotients are taken by the reciprocals. One differs from the true quotient's rounding by
// less than 2^-22 of its size (two roundings against one), so the two can only round apart where
// the value lies that close to a half: where one does, the block is divided after all.
__attribute__((target("avx2"))) inline __m256i round_half_away(__m256 q, __m256& near_half) {
  const __m256 half = _mm256_set1_ps(0.5f), minus_half = _mm256_set1_ps(-0.5f);
  const __m256 abs_mask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF));
  const __m256i truncated = _mm256_cvttps_epi32(q);
  const __m256 rest = _mm256_sub_ps(q, _mm256_cvtepi32_ps(truncated));
  const __m256 off_half = _mm256_and_ps(_mm256_sub_ps(_mm256_and_ps(rest, abs_mask), half), abs_mask);
  const __m256 margin = _mm256_mul_ps(_mm256_and_ps(q, abs_mask), _mm256_set1_ps(0x1p-22f));
  near_half = _mm256_or_ps(near_half, _mm256_cmp_ps(off_half, margin, _CMP_LE_OQ));
  // The comparisons give -1 where true: minus for a rest of a half or more, plus for minus a half.
  const __m256i up = _mm256_castps_si256(_mm256_cmp_ps(rest, half, _CMP_GE_OQ));
  const __m256i down = _mm256_castps_si256(_mm256_cmp_ps(rest, minus_half, _CMP_LE_OQ));
  return _mm256_add_epi32(_mm256_sub_epi32(truncated, up), down);
}

// Eight rows of quotients to the block's 64 16-bit values; false where one lay near a half.
template <bool divide>
__attribute__((target("avx2"))) inline bool quantise_rows(const __m256 cols[8], const Quantiser& quantiser,
                                                         std::int16_t natural[64]) {
  __m256 near_half = _mm256_setzero_ps();
  for (int v = 0; v < 8; v += 2) {
    __m256 q0, q1;
    if constexpr (divide) {
      q0 = _mm256_div_ps(cols[v], _mm256_loadu_ps(quantiser.divisors + v * 8));
      q1 = _mm256_div_ps(cols[v + 1], _mm256_loadu_ps(quantiser.divisors + v * 8 + 8));
    } else {
      q0 = _mm256_mul_ps(cols[v], _mm256_loadu_ps(quantiser.reciprocals + v * 8));
      q1 = _mm256_mul_ps(cols[v + 1], _mm256_loadu_ps(quantiser.reciprocals + v * 8 + 8));
    }
    const __m256i r0 = round_half_away(q0, near_half), r1 = round_half_away(q1, near_half);
    // Two rows to sixteen 16-bit values; packing works per 128-bit half, the permute restores order.
    const __m256i packed = _mm256_permute4x64_epi64(_mm256_packs_epi32(r0, r1), 0xD8);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(natural + v * 8), packed);
  }
  return _mm256_movemask_ps(near_half) == 0;
}

__attribute__((target("avx2"))) void fdct_quantise_avx2(const float* block, std::size_t stride,
                                                       const Quantiser& quantiser, std::int16_t natural[64]) {
  const DctTable& d = dct_table();
  __m256 t[8];
  for (int x = 0; x < 8; ++x) t[x] = _mm256_loadu_ps(d.t[x]);
  __m256 rows[8];
  for (int y = 0; y < 8; ++y) {
    const float* f = block + static_cast<std::size_t>(y) * stride;
    __m256 acc = _mm256_mul_ps(t[0], _mm256_broadcast_ss(f));
    for (int x = 1; x < 8; ++x) acc = _mm256_add_ps(acc, _mm256_mul_ps(t[x], _mm256_broadcast_ss(f + x)));
    rows[y] = acc;
  }
  __m256 cols[8];
  for (int v = 0; v < 8; ++v) {
    __m256 acc = _mm256_mul_ps(_mm256_load_ps(d.spread[v][0]), rows[0]);
    for (int y = 1; y < 8; ++y) acc = _mm256_add_ps(acc, _mm256_mul_ps(_mm256_load_ps(d.spread[v][y]), rows[y]));
    cols[v] = acc;
  }
  if (!quantise_rows<false>(cols, quantiser, natural)) quantise_rows<true>(cols, quantiser, natural);
}
#endif

// The row and column passes in the best form the processor runs.
inline void fdct_block(const float* block, std::size_t stride, const Quantiser& quantiser, std::int16_t natural[64]) {
#ifdef KV_X86_VECTORS
  static const bool avx2 = cpu_features().avx2_fma;
  if (avx2) return fdct_quantise_avx2(block, stride, quantiser, natural);
#endif
  fdct_quantise(block, stride, quantiser, natural);
}

// A Huffman code followed by `category` low bits of the value (the value minus 1 when negative), in
// one write: at most 16 + 11 bits.
inline void put_value(JpegBitWriter::Run& r, std::uint32_t entry, int value, int category) {
  const auto bits = static_cast<std::uint32_t>(value + (value >> 31)) & ((1u << category) - 1);
  JpegBitWriter::run_put(r, (entry >> 5 << category) | bits, static_cast<int>(entry & 31) + category);
}

inline void put_symbol(JpegBitWriter::Run& r, std::uint32_t entry) {
  JpegBitWriter::run_put(r, entry >> 5, static_cast<int>(entry & 31));
}

// Which of the 64 coefficients are non-zero, one bit each in their own order.
inline std::uint64_t nonzero_mask(const std::int16_t coef[64]) {
#ifdef KV_X86_VECTORS
  std::uint64_t zero = 0;
  const __m128i z = _mm_setzero_si128();
  for (int g = 0; g < 64; g += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(coef + g));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(coef + g + 8));
    const __m128i eq = _mm_packs_epi16(_mm_cmpeq_epi16(a, z), _mm_cmpeq_epi16(b, z));
    zero |= std::uint64_t{static_cast<std::uint16_t>(_mm_movemask_epi8(eq))} << g;
  }
  return ~zero;
#else
  std::uint64_t mask = 0;
  for (int k = 0; k < 64; ++k) mask |= std::uint64_t{coef[k] != 0} << k;
  return mask;
#endif
}

// zigzag_bits[r][b]: the zig-zag positions (one bit each) of the natural positions r * 8 + j for
// each bit j of b, so a mask over a block's rows becomes the same mask in zig-zag order in eight
// look-ups instead of a pass that copies the whole block into zig-zag order.
using ZigzagBits = std::array<std::array<std::uint64_t, 256>, 8>;
constexpr ZigzagBits make_zigzag_bits() {
  constexpr std::uint8_t zigzag[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                       12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                       35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                       58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};
  std::uint8_t position[64] = {};
  for (int k = 0; k < 64; ++k) position[zigzag[k]] = static_cast<std::uint8_t>(k);
  ZigzagBits t{};
  for (int r = 0; r < 8; ++r)
    for (int b = 0; b < 256; ++b)
      for (int j = 0; j < 8; ++j)
        if (b & (1 << j)) t[r][b] |= std::uint64_t{1} << position[r * 8 + j];
  return t;
}
constexpr ZigzagBits k_zigzag_bits = make_zigzag_bits();

// Which of the 64 coefficients (natural order) are non-zero, one bit each in zig-zag order.
inline std::uint64_t nonzero_zigzag(const std::int16_t coef[64]) {
  const std::uint64_t natural = nonzero_mask(coef);
  std::uint64_t zz = 0;
  for (int r = 0; r < 8; ++r) zz |= k_zigzag_bits[r][(natural >> (8 * r)) & 0xFF];
  return zz;
}

// The AC coefficients are walked by a mask of the non-zero ones, so the zeros cost nothing.
void encode_block(JpegBitWriter& w, const std::int16_t coef[64] /* natural order */, int& predictor, const PackedCodes& dc,
                  const PackedCodes& ac) {
  // At most 64 codes of 27 bits, every byte stuffed: 432 bytes.
  JpegBitWriter::Run r = w.begin_run(512);
  const int diff = coef[0] - predictor;
  predictor = coef[0];
  const int dc_cat = size_category(diff);
  put_value(r, dc.entry[dc_cat], diff, dc_cat);
  std::uint64_t nonzero = nonzero_zigzag(coef) & ~std::uint64_t{1};  // the DC is coded above
  int last = 0;
  while (nonzero) {
    const int k = std::countr_zero(nonzero);
    nonzero &= nonzero - 1;
    int run = k - last - 1;
    for (; run > 15; run -= 16) put_symbol(r, ac.entry[0xF0]);
    const int v = coef[k_jpeg_zigzag[k]];
    const int cat = size_category(v);
    put_value(r, ac.entry[run * 16 + cat], v, cat);
    last = k;
  }
  if (last != 63) put_symbol(r, ac.entry[0x00]);
  w.end_run(r);
}

// One picture row to level-shifted Y, Cb and Cr; the row's last pixel is repeated up to `padded`.
KV_VECTOR_CLONES
void convert_row(const std::uint8_t* __restrict rgb, int width, int padded, float* __restrict ys,
                 float* __restrict cbs, float* __restrict crs) {
  for (int x = 0; x < width; ++x) {
    const float r = rgb[3 * x], g = rgb[3 * x + 1], b = rgb[3 * x + 2];
    ys[x] = 0.299f * r + 0.587f * g + 0.114f * b - 128.0f;
    cbs[x] = -0.168736f * r - 0.331264f * g + 0.5f * b;
    crs[x] = 0.5f * r - 0.418688f * g - 0.081312f * b;
  }
  for (int x = width; x < padded; ++x) {
    ys[x] = ys[width - 1];
    cbs[x] = cbs[width - 1];
    crs[x] = crs[width - 1];
  }
}

#ifdef KV_X86_VECTORS
__attribute__((target("avx2"))) inline __m256 widen(__m128i bytes) {
  return _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(bytes));
}

// The same conversion eight pixels a step: the 24 bytes of eight pixels are split into their red,
// green and blue bytes by two byte shuffles each, widened to floats, and weighed in the order of
// the sums above, each product and sum rounded on its own as there.
__attribute__((target("avx2"))) void convert_row_avx2(const std::uint8_t* __restrict rgb, int width, int padded,
                                                     float* __restrict ys, float* __restrict cbs,
                                                     float* __restrict crs) {
  const __m128i r_lo = _mm_setr_epi8(0, 3, 6, 9, 12, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
  const __m128i r_hi = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, 2, 5, -1, -1, -1, -1, -1, -1, -1, -1);
  const __m128i g_lo = _mm_setr_epi8(1, 4, 7, 10, 13, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
  const __m128i g_hi = _mm_setr_epi8(-1, -1, -1, -1, -1, 0, 3, 6, -1, -1, -1, -1, -1, -1, -1, -1);
  const __m128i b_lo = _mm_setr_epi8(2, 5, 8, 11, 14, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
  const __m128i b_hi = _mm_setr_epi8(-1, -1, -1, -1, -1, 1, 4, 7, -1, -1, -1, -1, -1, -1, -1, -1);
  int x = 0;
  for (; x + 8 <= width; x += 8) {
    const std::uint8_t* p = rgb + 3 * x;
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i hi = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + 16));
    const __m256 r = widen(_mm_or_si128(_mm_shuffle_epi8(lo, r_lo), _mm_shuffle_epi8(hi, r_hi)));
    const __m256 g = widen(_mm_or_si128(_mm_shuffle_epi8(lo, g_lo), _mm_shuffle_epi8(hi, g_hi)));
    const __m256 b = widen(_mm_or_si128(_mm_shuffle_epi8(lo, b_lo), _mm_shuffle_epi8(hi, b_hi)));
    const __m256 y = _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(_mm256_set1_ps(0.299f), r), _mm256_mul_ps(_mm256_set1_ps(0.587f), g)),
                                   _mm256_mul_ps(_mm256_set1_ps(0.114f), b));
    _mm256_storeu_ps(ys + x, _mm256_sub_ps(y, _mm256_set1_ps(128.0f)));
    const __m256 cb = _mm256_add_ps(_mm256_sub_ps(_mm256_mul_ps(_mm256_set1_ps(-0.168736f), r), _mm256_mul_ps(_mm256_set1_ps(0.331264f), g)),
                                    _mm256_mul_ps(_mm256_set1_ps(0.5f), b));
    _mm256_storeu_ps(cbs + x, cb);
    const __m256 cr = _mm256_sub_ps(_mm256_sub_ps(_mm256_mul_ps(_mm256_set1_ps(0.5f), r), _mm256_mul_ps(_mm256_set1_ps(0.418688f), g)),
                                    _mm256_mul_ps(_mm256_set1_ps(0.081312f), b));
    _mm256_storeu_ps(crs + x, cr);
  }
  for (; x < width; ++x) {
    const float r = rgb[3 * x], g = rgb[3 * x + 1], b = rgb[3 * x + 2];
    ys[x] = 0.299f * r + 0.587f * g + 0.114f * b - 128.0f;
    cbs[x] = -0.168736f * r - 0.331264f * g + 0.5f * b;
    crs[x] = 0.5f * r - 0.418688f * g - 0.081312f * b;
  }
  for (x = width; x < padded; ++x) {
    ys[x] = ys[width - 1];
    cbs[x] = cbs[width - 1];
    crs[x] = crs[width - 1];
  }
}
#endif

// One picture row in the best form the processor runs.
inline void convert_row_best(const std::uint8_t* rgb, int width, int padded, float* ys, float* cbs, float* crs) {
#ifdef KV_X86_VECTORS
  static const bool avx2 = cpu_features().avx2_fma;
  if (avx2) return convert_row_avx2(rgb, width, padded, ys, cbs, crs);
#endif
  convert_row(rgb, width, padded, ys, cbs, crs);
}

// 16 x 16 chroma samples (rows `stride` apart) to their 8 x 8 block: the mean of each 2 x 2.
// The same sums in the same order four samples at a time where the build has SSE2 (pairs split
// into their even and odd members by shuffles, which the compiler does not find on its own).
void subsample(const float* plane, int stride, float block[64]) {
  for (int y = 0; y < 8; ++y) {
    const float* top = plane + static_cast<std::size_t>(2 * y) * static_cast<std::size_t>(stride);
    const float* bottom = top + stride;
#if defined(__SSE2__)
    const __m128 quarter = _mm_set1_ps(0.25f);
    for (int x = 0; x < 8; x += 4) {
      const __m128 t0 = _mm_loadu_ps(top + 2 * x), t1 = _mm_loadu_ps(top + 2 * x + 4);
      const __m128 b0 = _mm_loadu_ps(bottom + 2 * x), b1 = _mm_loadu_ps(bottom + 2 * x + 4);
      const __m128 te = _mm_shuffle_ps(t0, t1, _MM_SHUFFLE(2, 0, 2, 0)), to = _mm_shuffle_ps(t0, t1, _MM_SHUFFLE(3, 1, 3, 1));
      const __m128 be = _mm_shuffle_ps(b0, b1, _MM_SHUFFLE(2, 0, 2, 0)), bo = _mm_shuffle_ps(b0, b1, _MM_SHUFFLE(3, 1, 3, 1));
      const __m128 sum = _mm_add_ps(_mm_add_ps(_mm_add_ps(te, to), be), bo);
      _mm_storeu_ps(block + y * 8 + x, _mm_mul_ps(sum, quarter));
    }
#else
    for (int x = 0; x < 8; ++x)
      block[y * 8 + x] = (top[2 * x] + top[2 * x + 1] + bottom[2 * x] + bottom[2 * x + 1]) * 0.25f;
#endif
  }
}

void put16(std::vector<std::uint8_t>& out, unsigned v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

void put_huffman_segment(std::vector<std::uint8_t>& out, std::uint8_t class_id, const std::uint8_t counts[16],
                         const std::uint8_t* symbols, unsigned symbol_count) {
  out.insert(out.end(), {0xFF, 0xC4});
  put16(out, 19 + symbol_count);
  out.push_back(class_id);
  out.insert(out.end(), counts, counts + 16);
  out.insert(out.end(), symbols, symbols + symbol_count);
}

void write_headers(std::vector<std::uint8_t>& out, int width, int height, const std::uint8_t luma[64],
                   const std::uint8_t chroma[64]) {
  out.insert(out.end(), {0xFF, 0xD8});
  out.insert(out.end(), {0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0x00, 0x01, 0x01, 0x00, 0x00, 0x01, 0x00,
                         0x01, 0x00, 0x00});
  out.insert(out.end(), {0xFF, 0xDB, 0x00, 132, 0x00});
  for (int k = 0; k < 64; ++k) out.push_back(luma[k_jpeg_zigzag[k]]);
  out.push_back(0x01);
  for (int k = 0; k < 64; ++k) out.push_back(chroma[k_jpeg_zigzag[k]]);
  out.insert(out.end(), {0xFF, 0xC0, 0x00, 17, 8});
  put16(out, static_cast<unsigned>(height));
  put16(out, static_cast<unsigned>(width));
  out.insert(out.end(), {3, 1, 0x22, 0, 2, 0x11, 1, 3, 0x11, 1});
  put_huffman_segment(out, 0x00, k_dc_luma_counts, k_dc_symbols, 12);
  put_huffman_segment(out, 0x10, k_ac_luma_counts, k_ac_luma_symbols, 162);
  put_huffman_segment(out, 0x01, k_dc_chroma_counts, k_dc_symbols, 12);
  put_huffman_segment(out, 0x11, k_ac_chroma_counts, k_ac_chroma_symbols, 162);
  out.insert(out.end(), {0xFF, 0xDA, 0x00, 12, 3, 1, 0x00, 2, 0x11, 3, 0x11, 0, 63, 0});
}

// --- the system picture codec (platform/picture_codec.h) ---

constexpr std::size_t k_decode_min_bytes = 8;
constexpr std::size_t k_decode_max_bytes = 32u * 1024 * 1024;
constexpr std::uint64_t k_encode_max_pixels = 67108864;

void blend_over(DecodedImage& image, const std::uint8_t background_rgb[3]) {
  const unsigned bg[3] = {background_rgb[2], background_rgb[1], background_rgb[0]};  // in B, G, R order
  for (std::size_t i = 0; i + 3 < image.pixels.size(); i += 4) {
    std::uint8_t* p = image.pixels.data() + i;
    const unsigned a = p[3];
    if (a == 255) continue;
    for (int c = 0; c < 3; ++c) p[c] = static_cast<std::uint8_t>((p[c] * a + bg[c] * (255 - a) + 127) / 255);
    p[3] = 255;
  }
}

}  // namespace

const std::uint8_t k_jpeg_zigzag[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                        12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                        35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                        58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

void jpeg_huffman_codes(const std::uint8_t counts[16], const std::uint8_t* symbols, JpegHuffmanTable& out) {
  out = JpegHuffmanTable{};
  unsigned code = 0, k = 0;
  for (int len = 1; len <= 16; ++len) {
    for (unsigned i = 0; i < counts[len - 1]; ++i, ++k, ++code) {
      out.code[symbols[k]] = static_cast<std::uint16_t>(code);
      out.length[symbols[k]] = static_cast<std::uint8_t>(len);
    }
    code <<= 1;
  }
}

void JpegBitWriter::room(std::size_t n) {
  if (out_.size() - pos_ < n) out_.resize(std::max(out_.size() * 2, pos_ + n + 4096));
}

void JpegBitWriter::emit(std::uint8_t byte) {
  room(2);
  out_[pos_++] = byte;
  if (byte == 0xFF) out_[pos_++] = 0x00;
}

void JpegBitWriter::drain() {
  fill_ -= 32;
  room(8);
  pos_ = static_cast<std::size_t>(put_word(out_.data() + pos_, static_cast<std::uint32_t>(acc_ >> fill_)) - out_.data());
}

void JpegBitWriter::flush() {
  while (fill_ >= 8) {
    fill_ -= 8;
    emit(static_cast<std::uint8_t>(acc_ >> fill_));
  }
  if (fill_ > 0) {
    emit(static_cast<std::uint8_t>((acc_ << (8 - fill_)) | ((1u << (8 - fill_)) - 1)));
    fill_ = 0;
  }
  acc_ = 0;
  out_.resize(pos_);
}

void jpeg_quant_table(int quality, bool chroma, std::uint8_t out[64]) {
  const int q = std::clamp(quality, 1, 100);
  const int scale = q < 50 ? 5000 / q : 200 - 2 * q;
  const std::uint8_t* base = chroma ? k_chroma_quant : k_luma_quant;
  for (int i = 0; i < 64; ++i) out[i] = static_cast<std::uint8_t>(std::clamp((base[i] * scale + 50) / 100, 1, 255));
}

void jpeg_fdct(const float block[64], const float divisors[64], int out_zigzag[64]) {
  Quantiser quantiser;
  for (int i = 0; i < 64; ++i) {
    quantiser.divisors[i] = divisors[i];
    quantiser.reciprocals[i] = 1.0f / divisors[i];
  }
  std::int16_t coef[64];
  fdct_block(block, 8, quantiser, coef);
  for (int k = 0; k < 64; ++k) out_zigzag[k] = coef[k_jpeg_zigzag[k]];
}

bool jpeg_encode(const std::uint8_t* rgb, int width, int height, int quality, std::vector<std::uint8_t>& out) {
  out.clear();
  if (!rgb || width < 1 || height < 1 || width > k_jpeg_max_side || height > k_jpeg_max_side) return false;
  out.reserve(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) / 4 + 1024);

  std::uint8_t luma_q[64], chroma_q[64];
  jpeg_quant_table(quality, false, luma_q);
  jpeg_quant_table(quality, true, chroma_q);
  Quantiser luma_quantiser, chroma_quantiser;
  make_quantiser(luma_q, luma_quantiser);
  make_quantiser(chroma_q, chroma_quantiser);
  write_headers(out, width, height, luma_q, chroma_q);

  const HuffmanSet& h = huffman_set();
  JpegBitWriter w(out);
  int pred_y = 0, pred_cb = 0, pred_cr = 0;
  // One band of 16 rows at a time, converted a whole row at once; the MCUs are then cut from it.
  // Columns beyond the right edge repeat the last one, rows beyond the bottom the last row.
  const int padded = (width + 15) & ~15;
  const std::size_t plane = static_cast<std::size_t>(padded) * 16;
  std::vector<float> band(plane * 3);
  float* const ys = band.data();
  float* const cbs = ys + plane;
  float* const crs = cbs + plane;
  alignas(32) float block[64];
  alignas(16) std::int16_t coef[64];
  for (int my = 0; my < height; my += 16) {
    for (int y = 0; y < 16; ++y) {
      const int sy = std::min(my + y, height - 1);
      const std::size_t at = static_cast<std::size_t>(y) * static_cast<std::size_t>(padded);
      convert_row_best(rgb + static_cast<std::size_t>(sy) * static_cast<std::size_t>(width) * 3, width, padded, ys + at,
                  cbs + at, crs + at);
    }
    for (int mx = 0; mx < width; mx += 16) {
      const std::size_t stride = static_cast<std::size_t>(padded);
      for (int by = 0; by < 16; by += 8)
        for (int bx = 0; bx < 16; bx += 8) {
          fdct_block(ys + static_cast<std::size_t>(by) * stride + mx + bx, stride, luma_quantiser, coef);
          encode_block(w, coef, pred_y, h.dc_luma, h.ac_luma);
        }
      subsample(cbs + mx, padded, block);
      fdct_block(block, 8, chroma_quantiser, coef);
      encode_block(w, coef, pred_cb, h.dc_chroma, h.ac_chroma);
      subsample(crs + mx, padded, block);
      fdct_block(block, 8, chroma_quantiser, coef);
      encode_block(w, coef, pred_cr, h.dc_chroma, h.ac_chroma);
    }
  }
  w.flush();
  out.insert(out.end(), {0xFF, 0xD9});
  return true;
}

bool wic_decode_image(const std::uint8_t* bytes, std::size_t n, std::uint32_t max_width, std::uint32_t max_height,
                      bool allow_png, const std::uint8_t background_rgb[3], DecodedImage& out,
                      std::uint32_t& out_width, std::uint32_t& out_height, std::uint64_t max_pixels) {
  out = DecodedImage{};
  out_width = out_height = 0;
  if (!bytes || !background_rgb || n < k_decode_min_bytes || n > k_decode_max_bytes) return false;
  const kvos::PictureLimits limits{max_width, max_height, max_pixels};
  static constexpr std::uint8_t png_signature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  bool ok = false;
  // The kind is told by the first bytes, never by what a codec would guess.
  if (bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF)
    ok = kvos::decode_picture(bytes, n, kvos::PictureFormat::jpeg, limits, out.width, out.height, out.pixels);
  else if (allow_png && std::memcmp(bytes, png_signature, 8) == 0)
    ok = kvos::decode_picture(bytes, n, kvos::PictureFormat::png, limits, out.width, out.height, out.pixels);
  if (!ok || out.pixels.size() != std::size_t{out.width} * 4 * out.height || !limits.fits(out.width, out.height)) {
    out = DecodedImage{};
    return false;
  }
  blend_over(out, background_rgb);
  out_width = out.width;
  out_height = out.height;
  return true;
}

bool wic_jpeg_encode(const std::uint8_t* bgr, std::uint32_t width, std::uint32_t height, float quality,
                     std::vector<std::uint8_t>& out) {
  if (!bgr || width == 0 || height == 0 || width > kvos::k_picture_codec_max_side ||
      height > kvos::k_picture_codec_max_side)
    return false;
  if (!(quality >= 0.0f && quality <= 1.0f)) return false;  // the codec refuses an option out of range
  std::vector<std::uint8_t> file;
  if (!kvos::encode_jpeg(bgr, width, height, quality, file) || file.empty()) return false;
  out = std::move(file);
  return true;
}

bool wic_encode_jpeg(const std::uint8_t* bgra, std::uint32_t width, std::uint32_t height, float quality,
                     std::vector<std::uint8_t>& out) {
  out.clear();
  if (!bgra || width == 0 || height == 0 || std::uint64_t{width} * height > k_encode_max_pixels) return false;
  const std::size_t pixels = std::size_t{width} * height;
  std::vector<std::uint8_t> bgr(pixels * 3);
  for (std::size_t i = 0; i < pixels; ++i) std::memcpy(&bgr[i * 3], bgra + i * 4, 3);
  return wic_jpeg_encode(bgr.data(), width, height, quality, out) && !out.empty();
}

bool brb_picture_normalise(const std::string& target, std::string_view uploaded, std::uint32_t width,
                           std::uint32_t height, std::string& sha256_hex, std::string& failed_step) {
  return brb_picture_normalise(target, uploaded, width, height, sha256_hex, failed_step, wic_encode_jpeg);
}

bool brb_picture_normalise(const std::string& target, std::string_view uploaded, std::uint32_t width,
                           std::uint32_t height, std::string& sha256_hex, std::string& failed_step,
                           const BgraJpegEncoder& encoder) {
  static constexpr std::uint8_t black[3] = {0, 0, 0};
  DecodedImage image;
  std::uint32_t w = 0, h = 0;
  if (!wic_decode_image(reinterpret_cast<const std::uint8_t*>(uploaded.data()), uploaded.size(), 1920, 1080, false,
                        black, image, w, h)) {
    failed_step = "decode";
    return false;
  }
  if (w != width || h != height) {
    failed_step = "dim";
    return false;
  }
  std::vector<std::uint8_t> jpeg;
  for (const float quality : {0.88f, 0.78f, 0.68f}) {
    if (!encoder(image.pixels.data(), w, h, quality, jpeg)) {
      failed_step = "decode";
      return false;
    }
    if (jpeg.size() <= k_brb_picture_max_bytes) break;
  }
  if (jpeg.empty() || jpeg.size() > k_brb_picture_max_bytes) {
    failed_step = "size";
    return false;
  }
  const std::string_view bytes(reinterpret_cast<const char*>(jpeg.data()), jpeg.size());
  if (!write_file_atomic_flush(target, bytes)) {
    failed_step = "write";
    return false;
  }
  sha256_hex = sha256_soft_hex(jpeg.data(), jpeg.size());
  return true;
}

}  // namespace kvcore
