#include "receiver/core/crc32.h"

#include <array>

#include "receiver/core/cpu_features.h"

#ifdef KV_X86_VECTORS
#include <immintrin.h>
#endif

namespace kvcore {
namespace {

// t[0] is the usual byte table; t[k][b] is the CRC of byte b followed by k zero bytes, so sixteen
// bytes fold into the checksum with sixteen independent look-ups.
using SliceTables = std::array<std::array<std::uint32_t, 256>, 16>;

constexpr SliceTables make_tables() {
  SliceTables t{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[0][i] = c;
  }
  for (std::uint32_t i = 0; i < 256; ++i)
    for (std::size_t k = 1; k < 16; ++k) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
  return t;
}
constexpr SliceTables k_tables = make_tables();

std::uint32_t load_le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

// The running (complemented) register over n bytes.
std::uint32_t sliced(std::uint32_t c, const std::uint8_t* p, std::size_t n) {
  const auto& t = k_tables;
  for (; n >= 16; n -= 16, p += 16) {
    const std::uint32_t a = load_le32(p) ^ c, b = load_le32(p + 4), d = load_le32(p + 8), e = load_le32(p + 12);
    c = t[15][a & 0xFF] ^ t[14][(a >> 8) & 0xFF] ^ t[13][(a >> 16) & 0xFF] ^ t[12][a >> 24] ^  //
        t[11][b & 0xFF] ^ t[10][(b >> 8) & 0xFF] ^ t[9][(b >> 16) & 0xFF] ^ t[8][b >> 24] ^    //
        t[7][d & 0xFF] ^ t[6][(d >> 8) & 0xFF] ^ t[5][(d >> 16) & 0xFF] ^ t[4][d >> 24] ^      //
        t[3][e & 0xFF] ^ t[2][(e >> 8) & 0xFF] ^ t[1][(e >> 16) & 0xFF] ^ t[0][e >> 24];
  }
  for (; n > 0; --n, ++p) c = t[0][(c ^ *p) & 0xFF] ^ (c >> 8);
  return c;
}

#ifdef KV_X86_VECTORS

// Folding with carry-less multiplies (the constants are powers of x modulo the polynomial, in the
// bit-reflected domain): four 128-bit lanes advance 64 bytes a step, are folded into one, and a
// Barrett reduction leaves the 32-bit register. Needs n >= 64 and a multiple of 16.
#define KV_CLMUL_TARGET __attribute__((target("pclmul,sse2")))

KV_CLMUL_TARGET inline __m128i load16(const std::uint8_t* at) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
}
// One lane carried 128 bits on (by the constants in k) and merged with the next 16 bytes.
KV_CLMUL_TARGET inline __m128i fold16(__m128i acc, __m128i k, __m128i next) {
  const __m128i lo = _mm_clmulepi64_si128(acc, k, 0x00);
  return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(acc, k, 0x11), next), lo);
}

KV_CLMUL_TARGET std::uint32_t folded(std::uint32_t c, const std::uint8_t* p, std::size_t n) {
  const __m128i k1k2 = _mm_set_epi64x(0x01c6e41596, 0x0154442bd4);
  const __m128i k3k4 = _mm_set_epi64x(0x00ccaa009e, 0x01751997d0);
  const __m128i k5k0 = _mm_set_epi64x(0, 0x0163cd6124);
  const __m128i poly = _mm_set_epi64x(0x01f7011641, 0x01db710641);
  __m128i x1 = _mm_xor_si128(load16(p), _mm_cvtsi32_si128(static_cast<int>(c)));
  __m128i x2 = load16(p + 16), x3 = load16(p + 32), x4 = load16(p + 48);
  p += 64;
  n -= 64;
  for (; n >= 64; n -= 64, p += 64) {
    x1 = fold16(x1, k1k2, load16(p));
    x2 = fold16(x2, k1k2, load16(p + 16));
    x3 = fold16(x3, k1k2, load16(p + 32));
    x4 = fold16(x4, k1k2, load16(p + 48));
  }
  x1 = fold16(fold16(fold16(x1, k3k4, x2), k3k4, x3), k3k4, x4);
  for (; n >= 16; n -= 16, p += 16) x1 = fold16(x1, k3k4, load16(p));
  // 128 bits to 64, then to 32 by Barrett reduction.
  const __m128i mask32 = _mm_setr_epi32(-1, 0, -1, 0);
  x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), _mm_clmulepi64_si128(x1, k3k4, 0x10));
  x1 = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x1, mask32), k5k0, 0x00), _mm_srli_si128(x1, 4));
  __m128i x2b = _mm_clmulepi64_si128(_mm_and_si128(x1, mask32), poly, 0x10);
  x2b = _mm_clmulepi64_si128(_mm_and_si128(x2b, mask32), poly, 0x00);
  x1 = _mm_xor_si128(x1, x2b);
  return static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(x1, 4)));
}

#endif

}  // namespace

std::uint32_t crc32_update_sliced(std::uint32_t crc, const void* data, std::size_t n) {
  return ~sliced(~crc, static_cast<const std::uint8_t*>(data), n);
}

std::uint32_t crc32_update(std::uint32_t crc, const void* data, std::size_t n) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  std::uint32_t c = ~crc;
#ifdef KV_X86_VECTORS
  if (n >= 64 && cpu_features().pclmul) {
    const std::size_t whole = n & ~std::size_t{15};
    c = folded(c, p, whole);
    p += whole;
    n -= whole;
  }
#endif
  return ~sliced(c, p, n);
}

std::uint32_t crc32(const void* data, std::size_t n) { return crc32_update(0, data, n); }

}  // namespace kvcore
