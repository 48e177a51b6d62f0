#pragma once
// SEI bytes as a sender writes them, for the test peers and the tests of their readers.
#include <cstdint>
#include <string>
#include <vector>

namespace kvpeer {

using Bytes = std::vector<std::uint8_t>;

inline void put32(Bytes& b, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(v >> s));
}

// One user-data-unregistered SEI message (type 5, size 24): a 16-byte tag and two words.
inline Bytes user_data_message(const std::string& tag, std::uint32_t a, std::uint32_t b) {
  Bytes m;
  m.reserve(26);
  m.push_back(5);
  m.push_back(24);
  for (char c : tag.substr(0, 16)) m.push_back(static_cast<std::uint8_t>(c));
  put32(m, a);
  put32(m, b);
  return m;
}

// Emulation prevention as an encoder applies it.
inline Bytes escape(const Bytes& raw) {
  Bytes out;
  int zeros = 0;
  for (std::uint8_t c : raw) {
    if (zeros >= 2 && c <= 3) {
      out.push_back(3);
      zeros = 0;
    }
    out.push_back(c);
    zeros = c == 0 ? zeros + 1 : 0;
  }
  return out;
}

// A whole H.264 SEI NAL unit with its start code and trailing bits.
inline Bytes h264_sei_unit(const std::string& tag, std::uint32_t a, std::uint32_t b) {
  Bytes out = {0, 0, 0, 1, 6};
  const Bytes body = escape(user_data_message(tag, a, b));
  out.insert(out.end(), body.begin(), body.end());
  out.push_back(0x80);
  return out;
}

}  // namespace kvpeer
