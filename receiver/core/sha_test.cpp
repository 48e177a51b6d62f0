#include "receiver/core/sha.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>
#include <string>

#include "receiver/core/crypto.h"
#include "receiver/core/hex_base64.h"

namespace kvcore {
namespace {

struct Vector {
  std::string message;
  const char* sha256;
  const char* sha512;
};

// FIPS 180-4 examples: the 56-byte message makes SHA-256 pad into a second block, the 112-byte
// one does the same for SHA-512 (its length field no longer fits behind the message).
const Vector fips_vectors[] = {
    {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce"
     "80e2a9ac94fa54ca49f"},
    {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
     "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417"
     "a81a538327af927da3e"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1", nullptr},
    {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
     nullptr,
     "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018501d289e4900f7e4331b99dec4b5433ac7d329eeb6dd2"
     "6545e96e55b874be909"},
    {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0",
     "e718483d0ce769644e2e42c7bc15b4638e1f98b13b2044285632a803afa973ebde0ff244877ea60a4cb0432ce577c31beb009c5c2c49a"
     "a2e4eadb217ad8cc09b"},
};

std::string sha512_hex(const std::string& m) {
  std::uint8_t d[64];
  sha512(m.data(), m.size(), d);
  return hex_encode_str(d, sizeof d);
}

// The provider's SHA-512, as an outside reference.
std::string reference_sha512_hex(const std::string& m) {
  unsigned char d[64];
  unsigned int len = 0;
  EXPECT_EQ(EVP_Digest(m.data(), m.size(), d, &len, EVP_sha512(), nullptr), 1);
  return hex_encode_str(d, len);
}

TEST(Sha, FipsVectors) {
  for (const Vector& v : fips_vectors) {
    SCOPED_TRACE(v.message.substr(0, 20) + " (" + std::to_string(v.message.size()) + " bytes)");
    if (v.sha256) {
      EXPECT_EQ(sha256_soft_hex(v.message.data(), v.message.size()), v.sha256);
    }
    if (v.sha512) {
      EXPECT_EQ(sha512_hex(v.message), v.sha512);
    }
  }
}

// After a finish the same object hashes the next message from the start.
template <class Hash>
void expect_two_digests_of_abc(const char* expected) {
  Hash h;
  for (int round = 0; round < 2; ++round) {
    std::uint8_t d[Hash::digest_size];
    h.update("abc", 3);
    h.finish(d);
    EXPECT_EQ(hex_encode_str(d, sizeof d), expected) << "round " << round;
  }
}

TEST(Sha, FinishResetsTheState) {
  expect_two_digests_of_abc<Sha256Soft>(fips_vectors[0].sha256);
  expect_two_digests_of_abc<Sha512>(fips_vectors[0].sha512);
}

// Every length up to a few blocks (each padding boundary), then some long ones, fed whole and in
// random splits: the software digests must agree with the provider's.
TEST(Sha, SoftwareAgreesWithProviderOnRandomInputs) {
  std::mt19937_64 rng(20240611);
  std::vector<std::size_t> lengths;
  for (std::size_t n = 0; n <= 300; ++n) lengths.push_back(n);
  for (std::size_t n : {511u, 512u, 1000u, 4095u, 4096u, 65537u, 1048579u}) lengths.push_back(n);
  for (std::size_t n : lengths) {
    std::string m(n, '\0');
    for (char& c : m) c = static_cast<char>(rng());
    SCOPED_TRACE(n);
    const std::string provider = sha256_hex(m);
    ASSERT_EQ(sha256_soft_hex(m.data(), m.size()), provider);
    EXPECT_EQ(sha256_hex_or_empty(m), provider);
    ASSERT_EQ(sha512_hex(m), reference_sha512_hex(m));

    // The same bytes in random pieces.
    Sha256Soft soft;
    Sha512 soft512;
    for (std::size_t at = 0; at < n;) {
      const std::size_t take = std::min<std::size_t>(n - at, rng() % 150);
      soft.update(m.data() + at, take);
      soft512.update(m.data() + at, take);
      at += take;
    }
    std::uint8_t d[32], d512[64];
    soft.finish(d);
    soft512.finish(d512);
    EXPECT_EQ(hex_encode_str(d, 32), provider);
    EXPECT_EQ(hex_encode_str(d512, 64), reference_sha512_hex(m));
  }
}

}  // namespace
}  // namespace kvcore
