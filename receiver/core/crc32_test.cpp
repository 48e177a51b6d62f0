#include "receiver/core/crc32.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#ifdef KV_TEST_ZLIB
#include <zlib.h>
#endif

namespace {

using kvcore::crc32;
using kvcore::crc32_update;
using kvcore::crc32_update_sliced;

std::vector<std::uint8_t> noise(std::size_t n, unsigned seed) {
  std::vector<std::uint8_t> v(n);
  std::mt19937 rng(seed);
  for (auto& b : v) b = static_cast<std::uint8_t>(rng());
  return v;
}

TEST(Crc32, KnownValues) {
  struct Case {
    std::string text;
    std::uint32_t crc;
  };
  const std::vector<Case> cases = {
      {"", 0x00000000u},
      {"a", 0xE8B7BE43u},
      {"123456789", 0xCBF43926u},
      {"The quick brown fox jumps over the lazy dog", 0x414FA339u},
      {std::string(64, '\0'), 0x758D6336u},
      {std::string(32, '\xFF'), 0xFF6CAB0Bu},
      {std::string(1000, 'a'), 0x9A38DA03u},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(crc32(c.text.data(), c.text.size()), c.crc) << c.text.size() << " bytes";
    EXPECT_EQ(crc32_update_sliced(0, c.text.data(), c.text.size()), c.crc) << c.text.size() << " bytes";
  }
}

// Every length up to a few folding blocks and every start alignment, against the table walk alone
// and, where it is linked, zlib: the folding path only starts at 64 bytes and leaves tails of 0 to
// 15 bytes to the table, so each of its seams is crossed.
TEST(Crc32, LengthsAndAlignments) {
  const std::vector<std::uint8_t> data = noise(4096 + 64, 7);
  for (std::size_t align = 0; align < 32; ++align)
    for (std::size_t n = 0; n <= 600; ++n) {
      const std::uint8_t* p = data.data() + align;
      const std::uint32_t fast = crc32(p, n);
      ASSERT_EQ(fast, crc32_update_sliced(0, p, n)) << "length " << n << " at " << align;
#ifdef KV_TEST_ZLIB
      ASSERT_EQ(fast, static_cast<std::uint32_t>(::crc32(0, p, static_cast<uInt>(n)))) << "length " << n << " at " << align;
#endif
    }
#ifdef KV_TEST_ZLIB
  for (const std::size_t n : {std::size_t{1023}, std::size_t{4096}, std::size_t{4097}})
    EXPECT_EQ(crc32(data.data() + 3, n), static_cast<std::uint32_t>(::crc32(0, data.data() + 3, static_cast<uInt>(n))));
#endif
}

TEST(Crc32, LargeBufferMatchesTableWalk) {
  const std::vector<std::uint8_t> data = noise(5'000'017, 11);
  EXPECT_EQ(crc32(data.data(), data.size()), crc32_update_sliced(0, data.data(), data.size()));
#ifdef KV_TEST_ZLIB
  EXPECT_EQ(crc32(data.data(), data.size()), static_cast<std::uint32_t>(::crc32(0, data.data(), static_cast<uInt>(data.size()))));
#endif
}

// The checksum as its definition states it: the message's bits, lowest first, through a 32-bit
// shift register with the reflected polynomial; no table. The reference for the tests below.
std::uint32_t bitwise_crc32(const std::uint8_t* p, std::size_t n) {
  std::uint32_t r = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < n; ++i) {
    r ^= p[i];
    for (int bit = 0; bit < 8; ++bit) r = (r >> 1) ^ (0xEDB88320u & (0u - (r & 1u)));
  }
  return ~r;
}

// Lengths spread from a few bytes to over a hundred kilobytes (each folding seam and long runs of
// whole blocks), each at a random start alignment and continued over a random cut: the folding
// form, the table walk and the bitwise definition agree on every one.
TEST(Crc32, RandomLengthsAndAlignmentsMatchTheBitwiseDefinition) {
  const std::string check = "123456789";  // the reference itself gives the standard check value
  ASSERT_EQ(bitwise_crc32(reinterpret_cast<const std::uint8_t*>(check.data()), check.size()), 0xCBF43926u);
  const std::vector<std::uint8_t> data = noise(300'000, 17);
  std::mt19937 rng(23);
  for (int round = 0; round < 120; ++round) {
    const int magnitude = static_cast<int>(rng() % 18);  // lengths below 2^0 to 2^17
    const std::size_t n = rng() % (std::size_t{1} << magnitude) + (round % 7);
    const std::size_t align = rng() % 64;
    const std::uint8_t* p = data.data() + align;
    const std::uint32_t want = bitwise_crc32(p, n);
    ASSERT_EQ(crc32(p, n), want) << "length " << n << " at " << align;
    ASSERT_EQ(crc32_update_sliced(0, p, n), want) << "length " << n << " at " << align;
    const std::size_t cut = n == 0 ? 0 : rng() % (n + 1);
    ASSERT_EQ(crc32_update(crc32_update(0, p, cut), p + cut, n - cut), want) << "length " << n << " cut at " << cut;
  }
}

// A checksum continued over pieces equals the checksum of the whole, wherever the pieces split.
TEST(Crc32, UpdateOverPieces) {
  const std::vector<std::uint8_t> data = noise(1000, 3);
  const std::uint32_t whole = crc32(data.data(), data.size());
  for (const std::size_t cut : {0, 1, 15, 16, 63, 64, 65, 500, 999, 1000}) {
    const std::uint32_t first = crc32_update(0, data.data(), cut);
    EXPECT_EQ(crc32_update(first, data.data() + cut, data.size() - cut), whole) << "cut at " << cut;
    EXPECT_EQ(crc32_update_sliced(crc32_update_sliced(0, data.data(), cut), data.data() + cut, data.size() - cut), whole);
  }
}

}  // namespace
