#include "receiver/core/hex_base64.h"

#include <array>
#include <cstring>

#include "receiver/core/cpu_features.h"

#ifdef KV_X86_VECTORS
#include <immintrin.h>
#endif

namespace kvcore {
namespace {

constexpr char k_hex[] = "0123456789abcdef";
constexpr char k_b64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

bool is_lower_hex_char(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

template <class Pred>
bool all_chars(std::string_view text, Pred pred) {
  for (const char c : text) {
    if (!pred(c)) return false;
  }
  return true;
}

// Base64 character values; -1 for everything outside the alphabet ("=" included).
constexpr std::array<std::int8_t, 256> make_b64_table() {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(k_b64[i])] = static_cast<std::int8_t>(i);
  return t;
}
constexpr auto k_b64_value = make_b64_table();

int b64_value(char c) { return k_b64_value[static_cast<unsigned char>(c)]; }

std::string hex_of(const void* data, std::size_t length) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  std::string out(length * 2, '\0');
  for (std::size_t i = 0; i < length; ++i) {
    out[2 * i] = k_hex[p[i] >> 4];
    out[2 * i + 1] = k_hex[p[i] & 0x0F];
  }
  return out;
}

// Decodes 2n hex characters at text; stops with false at the first non-hex character.
bool hex_pairs(const char* text, std::uint8_t* out, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    const int hi = hex_digit_value(text[2 * i]);
    const int lo = hex_digit_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<std::uint8_t>((hi << 4) | lo);
  }
  return true;
}

#ifdef KV_X86_VECTORS
#define KV_SSSE3_TARGET __attribute__((target("ssse3")))

// Twelve bytes to sixteen characters a step (the byte shuffle and multiply-shift split of Mula and
// Lemire): each 3-byte group is spread over a 32-bit lane, its four sextets moved into bytes, and
// the sextets turned into characters by adding an offset looked up by range. Reads 16 bytes a step,
// so it stops while at least 16 are left; returns how many bytes it took.
KV_SSSE3_TARGET std::size_t base64_encode_ssse3(const std::uint8_t* p, std::size_t n, char* w) {
  const __m128i spread = _mm_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
  const __m128i offsets = _mm_setr_epi8('a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                                        '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0);
  std::size_t i = 0;
  for (; i + 16 <= n; i += 12, w += 16) {
    const __m128i in = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)), spread);
    const __m128i hi = _mm_mulhi_epu16(_mm_and_si128(in, _mm_set1_epi32(0x0fc0fc00)), _mm_set1_epi32(0x04000040));
    const __m128i lo = _mm_mullo_epi16(_mm_and_si128(in, _mm_set1_epi32(0x003f03f0)), _mm_set1_epi32(0x01000010));
    const __m128i sextets = _mm_or_si128(hi, lo);
    __m128i range = _mm_subs_epu8(sextets, _mm_set1_epi8(51));
    range = _mm_or_si128(range, _mm_and_si128(_mm_cmpgt_epi8(_mm_set1_epi8(26), sextets), _mm_set1_epi8(13)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(w), _mm_add_epi8(_mm_shuffle_epi8(offsets, range), sextets));
  }
  return i;
}

// Sixteen characters to twelve bytes a step, checking every character by its two nibbles; stops at
// the first step with a character outside the alphabet ("=" included) and leaves it to the caller.
// Writes 16 bytes a step (the last 4 are overwritten by the next), so `room` must allow it. Returns
// how many characters it took.
KV_SSSE3_TARGET std::size_t base64_decode_ssse3(const char* text, std::size_t n, std::uint8_t* w, std::size_t room) {
  const __m128i lut_lo = _mm_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A, 0x1B,
                                       0x1B, 0x1B, 0x1A);
  const __m128i lut_hi = _mm_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10,
                                       0x10, 0x10, 0x10);
  const __m128i lut_roll = _mm_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m128i pack = _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  const __m128i nibble = _mm_set1_epi8(0x0f);
  std::size_t i = 0;
  for (; i + 16 <= n && room >= 16; i += 16, w += 12, room -= 12) {
    const __m128i in = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + i));
    const __m128i high = _mm_and_si128(_mm_srli_epi32(in, 4), nibble);
    const __m128i bad = _mm_and_si128(_mm_shuffle_epi8(lut_lo, _mm_and_si128(in, nibble)), _mm_shuffle_epi8(lut_hi, high));
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(bad, _mm_setzero_si128())) != 0xFFFF) break;
    const __m128i slash = _mm_cmpeq_epi8(in, _mm_set1_epi8(0x2f));
    const __m128i values = _mm_add_epi8(in, _mm_shuffle_epi8(lut_roll, _mm_add_epi8(slash, high)));
    const __m128i pairs = _mm_maddubs_epi16(values, _mm_set1_epi32(0x01400140));
    const __m128i words = _mm_madd_epi16(pairs, _mm_set1_epi32(0x00011000));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(w), _mm_shuffle_epi8(words, pack));
  }
  return i;
}
#endif

std::string base64_of(const std::uint8_t* p, std::size_t n) {
  // Written in place: the local import encodes a gigabyte per transfer through here.
  std::string out((n + 2) / 3 * 4, '\0');
  char* w = out.data();
  std::size_t i = 0;
#ifdef KV_X86_VECTORS
  if (cpu_features().ssse3) {
    i = base64_encode_ssse3(p, n, w);
    w += i / 3 * 4;
  }
#endif
  for (; i + 3 <= n; i += 3, w += 4) {
    const std::uint32_t v = (std::uint32_t{p[i]} << 16) | (std::uint32_t{p[i + 1]} << 8) | p[i + 2];
    w[0] = k_b64[v >> 18];
    w[1] = k_b64[(v >> 12) & 0x3F];
    w[2] = k_b64[(v >> 6) & 0x3F];
    w[3] = k_b64[v & 0x3F];
  }
  if (n - i == 1) {
    const std::uint32_t v = std::uint32_t{p[i]} << 16;
    w[0] = k_b64[v >> 18];
    w[1] = k_b64[(v >> 12) & 0x3F];
    w[2] = '=';
    w[3] = '=';
  } else if (n - i == 2) {
    const std::uint32_t v = (std::uint32_t{p[i]} << 16) | (std::uint32_t{p[i + 1]} << 8);
    w[0] = k_b64[v >> 18];
    w[1] = k_b64[(v >> 12) & 0x3F];
    w[2] = k_b64[(v >> 6) & 0x3F];
    w[3] = '=';
  }
  return out;
}

// Whole groups of four characters without padding into `groups` x 3 bytes at w; false at the first
// character outside the alphabet ("=" included).
bool base64_groups(const char* text, std::size_t groups, char* w) {
  const std::size_t n = groups * 4;
  std::size_t i = 0;
#ifdef KV_X86_VECTORS
  if (cpu_features().ssse3) {
    i = base64_decode_ssse3(text, n, reinterpret_cast<std::uint8_t*>(w), groups * 3);
    w += i / 4 * 3;
  }
#endif
  for (; i < n; i += 4, w += 3) {
    const int a = b64_value(text[i]), b = b64_value(text[i + 1]), c = b64_value(text[i + 2]), d = b64_value(text[i + 3]);
    if ((a | b | c | d) < 0) return false;
    const std::uint32_t v = (static_cast<std::uint32_t>(a) << 18) | (static_cast<std::uint32_t>(b) << 12) |
                            (static_cast<std::uint32_t>(c) << 6) | static_cast<std::uint32_t>(d);
    w[0] = static_cast<char>(v >> 16);
    w[1] = static_cast<char>((v >> 8) & 0xFF);
    w[2] = static_cast<char>(v & 0xFF);
  }
  return true;
}

// Sextets into bytes, eight bits at a time; leftover bits stay in the accumulator.
struct BitSink {
  std::string& out;
  std::uint32_t acc = 0;
  int bits = 0;
  void add(int sextet) {
    acc = ((acc << 6) | static_cast<std::uint32_t>(sextet)) & 0xFFFFFF;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
};

}  // namespace

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string hex_encode(const void* data, std::int32_t length) {
  if (length <= 0) return {};
  return hex_of(data, static_cast<std::size_t>(length));
}

std::string hex_encode_to(const void* data, std::uint64_t length) { return hex_of(data, length); }
std::string hex_encode_str(const void* data, std::uint64_t length) { return hex_of(data, length); }

std::string random_hex_id(const RandomBytesSource& source, std::uint64_t& counter) {
  std::uint8_t bytes[8] = {};
  // A failed draw may leave anything in the buffer; fall back to the counter alone.
  if (source && !source(bytes, sizeof bytes)) std::memset(bytes, 0, sizeof bytes);
  ++counter;
  for (int i = 0; i < 8; ++i) bytes[i] ^= static_cast<std::uint8_t>(counter >> (8 * i));
  return hex_of(bytes, sizeof bytes);
}

bool is_hex_lower(std::string_view text, std::size_t n) {
  return text.size() == n && all_chars(text, is_lower_hex_char);
}

bool is_hex16_lower(std::string_view text) { return is_hex_lower(text, 16); }

bool is_hex16(std::string_view text) {
  return text.size() == 16 && all_chars(text, [](char c) { return hex_digit_value(c) >= 0; });
}

bool is_uuid_text(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash_place ? text[i] != '-' : !is_lower_hex_char(text[i])) return false;
  }
  return true;
}

bool is_stamped_id(std::string_view text) {
  if (text.size() < 18 || text.size() > 39 || text[16] != '.') return false;
  return all_chars(text.substr(0, 16), is_lower_hex_char) && all_chars(text.substr(17), is_digit);
}

bool hex_decode_into(std::string_view text, std::uint8_t* out, std::size_t n) {
  if (n > text.size() / 2 || text.size() != 2 * n) return false;
  return hex_pairs(text.data(), out, n);
}

bool hex_decode(const char* text, std::uint8_t* out, std::uint32_t n) { return hex_pairs(text, out, n); }

std::string base64_encode(const void* data, std::size_t length) {
  return base64_of(static_cast<const std::uint8_t*>(data), length);
}

std::string base64_encode_str(const void* data, std::size_t length) { return base64_encode(data, length); }

std::string base64_encode_range(const std::vector<std::uint8_t>& bytes) { return base64_of(bytes.data(), bytes.size()); }

std::string base64_encode_bits(std::string_view bytes) {
  return base64_of(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

bool base64_decode(std::string_view text, std::string& out, std::size_t max_size) {
  out.clear();
  const std::size_t n = text.size();
  if (n == 0 || n % 4 != 0) return false;
  const std::size_t pad = text[n - 1] != '=' ? 0 : text[n - 2] == '=' ? 2 : 1;
  const std::size_t size = n / 4 * 3 - pad;
  if (size > max_size) return false;
  out.resize(n / 4 * 3);
  if (!base64_groups(text.data(), n / 4 - 1, out.data())) return false;
  const std::size_t i = n - 4;
  int v[4];
  for (std::size_t k = 0; k < 4; ++k) {
    const char c = text[i + k];
    if (c == '=') {
      if (k < 2 || (k == 2 && text[i + 3] != '=')) return false;
      v[k] = 0;
    } else {
      v[k] = b64_value(c);
      if (v[k] < 0) return false;
    }
  }
  // Only the canonical form: the bits the padding discards must be zero.
  if (pad == 2 && (v[1] & 0x0F) != 0) return false;
  if (pad == 1 && (v[2] & 0x03) != 0) return false;
  const std::uint32_t bits = (static_cast<std::uint32_t>(v[0]) << 18) | (static_cast<std::uint32_t>(v[1]) << 12) |
                             (static_cast<std::uint32_t>(v[2]) << 6) | static_cast<std::uint32_t>(v[3]);
  char* w = out.data() + i / 4 * 3;
  w[0] = static_cast<char>(bits >> 16);
  w[1] = static_cast<char>((bits >> 8) & 0xFF);
  w[2] = static_cast<char>(bits & 0xFF);
  out.resize(size);
  return true;
}

bool base64_decode_str(std::string_view text, std::string& out) {
  out.clear();
  const std::size_t n = text.size();
  if (n % 4 != 0) return false;
  if (n == 0) return true;
  // Whole groups before the last one hold no padding; written in place (the local import decodes a
  // gigabyte per transfer through here).
  out.resize(n / 4 * 3);
  const std::size_t last = n - 4;
  if (!base64_groups(text.data(), last / 4, out.data())) return false;
  char* w = out.data() + last / 4 * 3;
  // The last group: "=" only in its last two places, and followed only by "=".
  std::uint32_t v = 0;
  std::size_t pads = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    const char c = text[last + k];
    int sextet = 0;
    if (c == '=') {
      if (k < 2) return false;
      ++pads;
    } else {
      if (pads > 0) return false;
      sextet = b64_value(c);
      if (sextet < 0) return false;
    }
    v = (v << 6) | static_cast<std::uint32_t>(sextet);
  }
  w[0] = static_cast<char>(v >> 16);
  w[1] = static_cast<char>((v >> 8) & 0xFF);
  w[2] = static_cast<char>(v & 0xFF);
  out.resize(out.size() - pads);
  return true;
}

bool base64_decode_loose(std::string_view text, std::string& out) {
  out.clear();
  out.reserve(text.size() / 4 * 3 + 2);
  BitSink sink{out};
  for (const char c : text) {
    if (c == '=') return true;
    const int v = b64_value(c);
    if (v < 0) return false;
    sink.add(v);
  }
  return true;
}

}  // namespace kvcore
