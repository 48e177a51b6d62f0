/*
 * Checks the hex and base64 routines against literal texts, against each other and against
 * OpenSSL's encoder. The literals matter because a round trip alone would miss an encoder and a
 * decoder that are wrong in the same way. The three base64 decoders run over one table because
 * their acceptance rules differ. Input length matters too: with SSSE3, encoding takes vector steps
 * from 16 bytes up, while shorter input uses only the scalar code. The std::mt19937 data comes
 * from fixed seeds, so a failure repeats.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "receiver/core/hex_base64.h"
#include "receiver/core/secrets.h"

namespace kvcore {
namespace {

TEST(Hex, EncodersAgree) {
  const std::uint8_t bytes[] = {0x00, 0x0f, 0xa5, 0xff, 0x10};
  EXPECT_EQ(hex_encode(bytes, 5), "000fa5ff10");
  EXPECT_EQ(hex_encode_to(bytes, 5), "000fa5ff10");
  EXPECT_EQ(hex_encode_str(bytes, 5), "000fa5ff10");
  EXPECT_EQ(hex_encode(bytes, 0), "");
  // The length is signed here; without the check for values of 0 or less, -1 would become a huge
  // std::size_t.
  EXPECT_EQ(hex_encode(bytes, -1), "");
  // A null pointer is allowed with length 0 because the encoding loop never reads it.
  EXPECT_EQ(hex_encode_to(nullptr, 0), "");
}

TEST(Hex, Checks) {
  struct Case {
    const char* check;
    bool (*fn)(std::string_view);
    // A std::string rather than a C string, so that the case with an embedded NUL keeps all 16
    // characters.
    std::string text;
    bool ok;
  };
  // These lambdas bind the length n; they must stay without captures to convert to the plain
  // function pointer in Case.
  const auto hex4_lower = [](std::string_view t) { return is_hex_lower(t, 4); };
  const auto hex0_lower = [](std::string_view t) { return is_hex_lower(t, 0); };
  const std::string uuid = "123e4567-e89b-12d3-a456-426614174000";
  // 17 characters with the dot, so 22 digits reach the upper limit of 39, 23 exceed it, and the
  // bare stamp falls below the minimum of 18.
  const std::string stamp = "0123456789abcdef.";
  const Case cases[] = {
      {"hex4", hex4_lower, "00af", true},
      {"hex4", hex4_lower, "00aF", false},
      {"hex4", hex4_lower, "00a", false},
      {"hex0", hex0_lower, "", true},
      {"hex16l", is_hex16_lower, "0123456789abcdef", true},
      {"hex16l", is_hex16_lower, "0123456789abcdeF", false},
      {"hex16l", is_hex16_lower, "0123456789abcde", false},
      {"hex16l", is_hex16_lower, "0123456789abcdef0", false},
      {"hex16", is_hex16, "0123456789ABCdef", true},
      {"hex16", is_hex16, "0123456789ABCdeg", false},
      {"hex16", is_hex16, std::string("0123456789abcde\0", 16), false},
      {"uuid", is_uuid_text, uuid, true},
      {"uuid", is_uuid_text, "123E4567-e89b-12d3-a456-426614174000", false},
      {"uuid", is_uuid_text, uuid.substr(0, 35), false},
      {"uuid", is_uuid_text, uuid + "0", false},
      {"uuid", is_uuid_text, "123e4567ae89b-12d3-a456-426614174000", false},
      {"uuid", is_uuid_text, uuid.substr(0, 35) + "-", false},
      {"stamp", is_stamped_id, stamp + "1", true},
      {"stamp", is_stamped_id, stamp + std::string(22, '9'), true},
      {"stamp", is_stamped_id, stamp + std::string(23, '9'), false},
      {"stamp", is_stamped_id, stamp, false},
      {"stamp", is_stamped_id, "0123456789ABCDEF.1", false},
      {"stamp", is_stamped_id, stamp + "1a", false},
      {"stamp", is_stamped_id, "0123456789abcdef-1", false},
      {"stamp", is_stamped_id, "0123456789abcde.12", false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.fn(c.text), c.ok) << c.check << " " << c.text;
}

TEST(Hex, Decoders) {
  std::uint8_t out[4] = {};
  EXPECT_TRUE(hex_decode_into("0aFf", out, 2));
  EXPECT_EQ(out[0], 0x0a);
  EXPECT_EQ(out[1], 0xff);
  EXPECT_FALSE(hex_decode_into("0aF", out, 2));     // odd
  EXPECT_FALSE(hex_decode_into("0aFf00", out, 2));  // 2n + 2
  // Doubling this n wraps to 0; the comparison with text.size() / 2 comes first and refuses it
  // without relying on the product.
  EXPECT_FALSE(hex_decode_into("0a", out, SIZE_MAX / 2 + 1));
  EXPECT_TRUE(hex_decode("AbCd", out, 2));
  EXPECT_EQ(out[0], 0xab);
  EXPECT_EQ(out[1], 0xcd);
  // A bad character stops decoding; the bytes before it are there.
  std::memset(out, 0, sizeof out);
  EXPECT_FALSE(hex_decode("1122zz44", out, 4));
  EXPECT_EQ(out[0], 0x11);
  EXPECT_EQ(out[1], 0x22);
  // Still zero from the memset: a pair is stored only after both of its digits have proved valid.
  EXPECT_EQ(out[2], 0x00);
  // The explicit length keeps the NUL in the view, so the refusal comes from the character and not
  // from an odd length.
  EXPECT_FALSE(hex_decode_into(std::string_view("1\0", 2), out, 1));
}

TEST(Hex, RandomHexId) {
  std::uint64_t counter = 0;
  // An empty std::function counts as no source, so the bytes stay zero and the counter, raised to
  // 1 before use, shows in byte 0.
  EXPECT_EQ(random_hex_id(RandomBytesSource(), counter), "0100000000000000");
  EXPECT_EQ(counter, 1u);
  counter = 0x0102030405060707;
  // The counter becomes 0x0102030405060708 and its lowest byte goes first, so the text reads in
  // reverse byte order.
  EXPECT_EQ(random_hex_id(RandomBytesSource(), counter), "0807060504030201");

  // A source that repeats itself still gives distinct identifiers.
  const RandomBytesSource same = [](void* buffer, std::uint32_t length) {
    std::memset(buffer, 0xA5, length);
    return true;
  };
  counter = 0;
  const std::string first = random_hex_id(same, counter);
  const std::string second = random_hex_id(same, counter);
  // Only byte 0 changes for small counters: 0xA5 ^ 1 is 0xA4, and on the next call 0xA5 ^ 2 is
  // 0xA7.
  EXPECT_EQ(first, "a4a5a5a5a5a5a5a5");
  EXPECT_EQ(second, "a7a5a5a5a5a5a5a5");

  // A failing source may have written anything; the counter alone is used.
  const RandomBytesSource failing = [](void* buffer, std::uint32_t length) {
    std::memset(buffer, 0x5A, length);
    return false;
  };
  counter = 0;
  // Had the 0x5A bytes been kept, the text would begin with 5b.
  EXPECT_EQ(random_hex_id(failing, counter), "0100000000000000");

  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const std::string id = random_hex_id(counter);
    EXPECT_TRUE(is_hex16_lower(id)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 50u);
}

TEST(Base64, EncodersAgreeWithTheStandardVectors) {
  struct Case {
    const char* plain;
    const char* encoded;
  };
  const Case cases[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},     {"foo", "Zm9v"},
                        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
  for (const auto& c : cases) {
    const std::string p = c.plain;
    const std::vector<std::uint8_t> v(p.begin(), p.end());
    EXPECT_EQ(base64_encode(p.data(), p.size()), c.encoded);
    EXPECT_EQ(base64_encode_str(p.data(), p.size()), c.encoded);
    EXPECT_EQ(base64_encode_range(v), c.encoded);
    EXPECT_EQ(base64_encode_bits(p), c.encoded);
  }
  // The 24 bits split into the sextets 62, 63, 62, 63, the two values whose characters are neither
  // letters nor digits.
  const std::uint8_t high[] = {0xfb, 0xff, 0xbf};
  EXPECT_EQ(base64_encode(high, 3), "+/+/");
}

// One table for the three decoders, so their differences stand side by side. nullopt: refused.
TEST(Base64, DecodersDifferAsDesigned) {
  using R = std::optional<std::string>;
  const R no = std::nullopt;
  struct Case {
    std::string text;
    R strict;  // with a large limit
    R str;
    R loose;
  };
  // In "Zm9=", 9 stands for 61, binary 111101; its low two bits lie under the padding, so the
  // strict form refuses while the others drop them. "Zm9vYmE" has seven sextets, 42 bits: the
  // loose form yields five bytes and leaves two bits over.
  const Case cases[] = {
      {"Zm9v", "foo", "foo", "foo"},
      {"Zm8=", "fo", "fo", "fo"},
      {"Zg==", "f", "f", "f"},
      {"Zm9=", no, "fo", "fo"},                 // non-zero bits under the padding
      {"Zh==", no, "f", "f"},
      {"Zg=A", no, no, "f"},
      {"", no, "", ""},
      {"Zm9vYmFy", "foobar", "foobar", "foobar"},
      {"Zm9vYmE", no, no, "fooba"},             // no length rule in the loose form
      {"Zm9vY", no, no, "foo"},
      {"====", no, no, ""},
      {"A===", no, no, ""},
      {"Zm=v", no, no, "f"},
      {"=Zm9", no, no, ""},
      {"Zg==Zm9v", no, no, "f"},                // padding in the middle
      {"Zm9v=garbage", no, no, "foo"},
      {"Zm 9v", no, no, no},                    // white space
      {"Zm9v\n", no, no, no},
      {"Zm9v\r\nZm9v", no, no, no},
      {"Zm-_", no, no, no},                     // URL-safe alphabet
      {"Zm9vYmFy====", no, no, "foobar"},
      {std::string("Zm9\0", 4), no, no, no},
  };
  for (const auto& c : cases) {
    // Old content in the output shows whether each decoder clears it, most directly for the empty
    // text.
    std::string out = "stale";
    const bool strict_ok = base64_decode(c.text, out, 1 << 20);
    EXPECT_EQ(strict_ok ? R(out) : no, c.strict) << "strict " << c.text;
    out = "stale";
    const bool str_ok = base64_decode_str(c.text, out);
    EXPECT_EQ(str_ok ? R(out) : no, c.str) << "str " << c.text;
    out = "stale";
    const bool loose_ok = base64_decode_loose(c.text, out);
    EXPECT_EQ(loose_ok ? R(out) : no, c.loose) << "loose " << c.text;
  }
}

TEST(Base64, StrictSizeLimitIsCheckedFirst) {
  std::string out;
  EXPECT_TRUE(base64_decode("Zm9vYg==", out, 4));
  EXPECT_EQ(out, "foob");
  // The limit applies to the size after padding: eight characters give 2 * 3 - 2 = 4 bytes, one
  // over this limit.
  EXPECT_FALSE(base64_decode("Zm9vYg==", out, 3));
  EXPECT_TRUE(base64_decode("Zm9v", out, 3));
  EXPECT_FALSE(base64_decode("Zm9v", out, 2));
  EXPECT_FALSE(base64_decode("Zm9v", out, 0));
  EXPECT_TRUE(out.empty());  // refused before decoding anything
}

TEST(Base64, RoundTripOfEveryByteAndLength) {
  std::mt19937 rng(1234);
  std::string every_byte;
  for (int b = 0; b < 256; ++b) every_byte.push_back(static_cast<char>(b));
  // Runs through 0 to 70, then 164 and 258. The step of 94 must land on 258, since that length
  // alone selects the text holding every byte value.
  for (std::size_t n = 0; n < 259; n += n < 70 ? 1 : 94) {
    std::string bytes(n, '\0');
    for (auto& b : bytes) b = static_cast<char>(rng());
    if (n == 258) bytes = every_byte + "xy";
    const std::string text = base64_encode_bits(bytes);
    ASSERT_EQ(text.size(), (n + 2) / 3 * 4);
    std::string out;
    // The strict decoder refuses the empty text, so length 0 is left to the other two.
    if (n > 0) {
      ASSERT_TRUE(base64_decode(text, out, n));
      EXPECT_EQ(out, bytes);
    }
    ASSERT_TRUE(base64_decode_str(text, out));
    EXPECT_EQ(out, bytes);
    ASSERT_TRUE(base64_decode_loose(text, out));
    EXPECT_EQ(out, bytes);
  }
}

// Every length up to several vector steps, every tail (0, 1 or 2 bytes past a whole group) and
// every start alignment, against OpenSSL's encoder and decoder.
TEST(Base64, AgreesWithOpenSslOverLengthsAndAlignments) {
  std::mt19937 rng(99);
  // The farthest slice ends at 15 + 300 = 315, so substr never returns fewer than n bytes.
  std::string pool(400, '\0');
  for (auto& b : pool) b = static_cast<char>(rng());
  for (std::size_t align = 0; align < 16; align += 5)
    for (std::size_t n = 0; n <= 300; ++n) {
      const std::string bytes = pool.substr(align, n);
      // EVP_EncodeBlock also writes a terminating NUL, which its return value does not count;
      // hence the extra byte here and the resize afterwards.
      std::string want(4 * ((n + 2) / 3) + 1, '\0');
      const int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(want.data()),
                                      reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(n));
      want.resize(static_cast<std::size_t>(len));
      const std::string text = base64_encode(bytes.data(), bytes.size());
      ASSERT_EQ(text, want) << n << " bytes";
      std::string out;
      ASSERT_TRUE(base64_decode_str(std::string_view(text), out)) << n;
      ASSERT_EQ(out, bytes) << n;
      if (n > 0) {
        ASSERT_TRUE(base64_decode(text, out, n)) << n;
        ASSERT_EQ(out, bytes) << n;
      }
    }
}

// A character outside the alphabet anywhere in a long text (inside a vector step, at its seams,
// in the scalar rest, in the last group) is refused by the strict decoders; "=" is refused
// everywhere before the last two places.
TEST(Base64, BadCharacterAtEveryPositionIsRefused) {
  std::string bytes(150, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 37 + 11);
  const std::string good = base64_encode(bytes.data(), bytes.size());  // 200 characters, no padding
  // Includes ASCII neighbours of the alphabet's ranges, such as @ and [ around A to Z, the
  // URL-safe pair, and bytes above 0x7F, which are negative where char is signed and would index
  // before the value table without the unsigned cast.
  const char bad[] = {'=', '!', ' ', '\n', '\0', '-', '_', '.', ':', '@', '[', '`', '{', '\x7f', '\x80', '\xff'};
  // With SSSE3, positions 0 to 175 fall in eleven vector steps, which end when fewer than 16
  // output bytes remain; 176 to 195 go through the scalar groups and 196 to 199 are the last
  // group.
  for (std::size_t at = 0; at < good.size(); ++at)
    for (const char c : bad) {
      std::string text = good;
      text[at] = c;
      // At position 199 a single = forms a valid padded group for base64_decode_str, and the
      // strict result would depend on the discarded bits.
      if (c == '=' && at >= good.size() - 2) continue;  // padding may stand there
      std::string out;
      EXPECT_FALSE(base64_decode_str(text, out)) << "byte " << int(static_cast<unsigned char>(c)) << " at " << at;
      EXPECT_FALSE(base64_decode(text, out, 1 << 20)) << "byte " << int(static_cast<unsigned char>(c)) << " at " << at;
    }
}

}  // namespace
}  // namespace kvcore
