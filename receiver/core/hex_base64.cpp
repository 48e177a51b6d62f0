#include "receiver/core/hex_base64.h"

#include <array>
#include <cstring>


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

std::string base64_of(const std::uint8_t* p, std::size_t n) {
  // Written in place: the local import encodes a gigabyte per transfer through here.
  std::string out((n + 2) / 3 * 4, '\0');
  char* w = out.data();
  std::size_t i = 0;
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
  out.reserve(size);
  for (std::size_t i = 0; i < n; i += 4) {
    const bool last = i + 4 == n;
    int v[4];
    for (std::size_t k = 0; k < 4; ++k) {
      const char c = text[i + k];
      if (c == '=') {
        if (!last || k < 2 || (k == 2 && text[i + 3] != '=')) return false;
        v[k] = 0;
      } else {
        v[k] = b64_value(c);
        if (v[k] < 0) return false;
      }
    }
    // Only the canonical form: the bits the padding discards must be zero.
    if (last && pad == 2 && (v[1] & 0x0F) != 0) return false;
    if (last && pad == 1 && (v[2] & 0x03) != 0) return false;
    const std::uint32_t bits = (static_cast<std::uint32_t>(v[0]) << 18) | (static_cast<std::uint32_t>(v[1]) << 12) |
                               (static_cast<std::uint32_t>(v[2]) << 6) | static_cast<std::uint32_t>(v[3]);
    const std::size_t count = last ? 3 - pad : 3;
    out.push_back(static_cast<char>(bits >> 16));
    if (count > 1) out.push_back(static_cast<char>((bits >> 8) & 0xFF));
    if (count > 2) out.push_back(static_cast<char>(bits & 0xFF));
  }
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
  char* w = out.data();
  const std::size_t last = n - 4;
  for (std::size_t i = 0; i < last; i += 4, w += 3) {
    const int a = b64_value(text[i]), b = b64_value(text[i + 1]), c = b64_value(text[i + 2]), d = b64_value(text[i + 3]);
    if ((a | b | c | d) < 0) {
      out.resize(static_cast<std::size_t>(w - out.data()));
      return false;
    }
    const std::uint32_t v = (static_cast<std::uint32_t>(a) << 18) | (static_cast<std::uint32_t>(b) << 12) |
                            (static_cast<std::uint32_t>(c) << 6) | static_cast<std::uint32_t>(d);
    w[0] = static_cast<char>(v >> 16);
    w[1] = static_cast<char>((v >> 8) & 0xFF);
    w[2] = static_cast<char>(v & 0xFF);
  }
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
