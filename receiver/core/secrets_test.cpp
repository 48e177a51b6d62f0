/*
 * Tests the random, comparison, wiping and protected-file helpers. Random output is judged by
 * differences between results, since no value can be predicted, and wiping is judged by looking at
 * the string's storage after the call. The file tests seal their own blobs with `kvos::protect` in
 * a temporary folder and read them back.
 */
#include "receiver/core/secrets.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "platform/protect.h"
#include "receiver/core/hex_base64.h"
#include "testing/temp_dir.h"

namespace kvcore {
namespace {

TEST(RandomBytes, FillsAndDiffers) {
  std::vector<std::uint8_t> a(64, 0), b(64, 0);
  ASSERT_TRUE(random_bytes(a.data(), a.size()));
  ASSERT_TRUE(random_bytes(b.data(), b.size()));
  // Two 64-byte results agree by chance once in 2^512 runs, so a match means the buffers were not
  // filled.
  EXPECT_NE(a, b);
  EXPECT_NE(a, std::vector<std::uint8_t>(64, 0));
  EXPECT_TRUE(random_bytes(nullptr, 0));
  std::uint8_t small[4];
  EXPECT_FALSE(random_bytes(small, std::size_t{0xffffffffu} + 1)) << "the length is refused before any write";
}

TEST(RandomBytes, HexTokens) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const std::string t = random_hex_token();
    EXPECT_TRUE(is_hex_lower(t, 32)) << t;
    seen.insert(t);
  }
  EXPECT_EQ(seen.size(), 50u);
}

TEST(CtEqual, LengthsAndPositions) {
  EXPECT_TRUE(ct_equal("a", "b", 0));
  // The lengths sit around the 32-byte blocks of `ct_equal`: 31 uses only the tail loop, 32 only
  // the block loop, and 33 and 65 leave one byte for the tail.
  for (std::size_t n : {1u, 31u, 32u, 33u, 64u, 65u}) {
    SCOPED_TRACE(n);
    std::string a(n, 'k'), b = a;
    EXPECT_TRUE(ct_equal(a.data(), b.data(), n));
    b[0] ^= 1;
    EXPECT_FALSE(ct_equal(a.data(), b.data(), n));
    // Undoes the first change, so that the next comparison differs in the last byte alone.
    b[0] ^= 1;
    b[n - 1] ^= 0x80;
    EXPECT_FALSE(ct_equal(a.data(), b.data(), n));
  }
}

TEST(Wipe, StringKeepsOrReleasesStorage) {
  std::string secret(100, 's');
  secret.resize(40);  // the tail beyond the length still holds secret bytes
  const char* storage = secret.data();
  const std::size_t capacity = secret.capacity();
  wipe_string(secret);
  EXPECT_TRUE(secret.empty());
  EXPECT_EQ(secret.data(), storage);
  EXPECT_EQ(secret.capacity(), capacity);
  for (std::size_t i = 0; i < 100; ++i) ASSERT_EQ(storage[i], '\0') << i;

  std::string other(100, 's');
  wipe_shrink(other);
  EXPECT_TRUE(other.empty());
  // An empty string may report a nonzero capacity for its built-in buffer, so the comparison is
  // with a fresh string instead of 0.
  EXPECT_EQ(other.capacity(), std::string().capacity()) << "no heap storage left";
}

// Reading a protected file: the key store goes to a folder of the test's own.
class ProtectedFile : public ::testing::Test {
 protected:
  kvtest::TempDir dir;
  // Must stay below `dir`: members are initialised in declaration order, and this one calls
  // `dir.file`.
  kvtest::ScopedEnv config{"XDG_CONFIG_HOME", dir.file("config")};
  std::string path = dir.file("receiver-rx-ok.bin");

  std::string blob_of(const std::string& plain) {
    std::string blob;
    // EXPECT rather than ASSERT, because a fatal assertion needs a function that returns void.
    EXPECT_TRUE(kvos::protect("Korvanel pairing", plain, &blob));
    return blob;
  }
};

TEST_F(ProtectedFile, ReadsWhatWasProtected) {
  const std::string plain = "0123456789abcdef\nfedcba9876543210\n";
  kvtest::write_file(path, blob_of(plain));
  std::string out = "old contents";
  ASSERT_TRUE(read_protected_file(path, 16384, &out));
  EXPECT_EQ(out, plain);
}

TEST_F(ProtectedFile, SizeLimits) {
  const std::string blob = blob_of("0123456789abcdef\n");
  kvtest::write_file(path, blob);
  std::string out;
  // The limit applies to the sealed blob on disk, not to the shorter plain text, and a file of
  // exactly that size is accepted.
  EXPECT_TRUE(read_protected_file(path, static_cast<std::uint32_t>(blob.size()), &out));
  EXPECT_FALSE(read_protected_file(path, static_cast<std::uint32_t>(blob.size() - 1), &out));
  EXPECT_TRUE(out.empty());

  kvtest::write_file(path, "");
  EXPECT_FALSE(read_protected_file(path, 16384, &out));
  EXPECT_FALSE(read_protected_file(dir.file("missing.bin"), 16384, &out));
}

TEST_F(ProtectedFile, ChangedByteFails) {
  std::string blob = blob_of("0123456789abcdef\n");
  blob[blob.size() / 2] ^= 0x04;
  kvtest::write_file(path, blob);
  std::string out = "old";
  EXPECT_FALSE(read_protected_file(path, 16384, &out));
  EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace kvcore
