#pragma once
// Byte-string helpers shared by the crypto tests.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "receiver/core/hex_base64.h"

namespace kvcore::test {

using Bytes = std::vector<std::uint8_t>;

// Hex of either case to bytes; "-" stands for no bytes. A malformed text fails the test.
inline Bytes unhex(std::string_view text) {
  if (text == "-") return {};
  Bytes out(text.size() / 2);
  EXPECT_TRUE(text.size() % 2 == 0 && hex_decode_into(text, out.data(), out.size())) << text;
  return out;
}

inline std::string hex(const std::uint8_t* p, std::size_t n) { return hex_encode_str(p, n); }
inline std::string hex(const Bytes& b) { return hex(b.data(), b.size()); }

}  // namespace kvcore::test
