#include "receiver/core/ed25519.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "receiver/core/crypto_test_bytes.h"

namespace kvcore {
namespace {

using test::Bytes;
using test::unhex;

struct Vector {
  const char* name;
  const char* key;
  const char* message;
  const char* signature;
};

// RFC 8032 section 7.1 (TEST SHA(abc) signs the 64-byte SHA-512 of "abc").
const char message_1024[] =
    "08b8b2b733424243760fe426a4b54908632110a66c2f6591eabd3345e3e4eb98fa6e264bf09efe12ee50f8f54e9f77b1e355f6c50544e23f"
    "b1433ddf73be84d879de7c0046dc4996d9e773f4bc9efe5738829adb26c81b37c93a1b270b20329d658675fc6ea534e0810a4432826bf58c"
    "941efb65d57a338bbd2e26640f89ffbc1a858efcb8550ee3a5e1998bd177e93a7363c344fe6b199ee5d02e82d522c4feba15452f80288a82"
    "1a579116ec6dad2b3b310da903401aa62100ab5d1a36553e06203b33890cc9b832f79ef80560ccb9a39ce767967ed628c6ad573cb116dbef"
    "efd75499da96bd68a8a97b928a8bbc103b6621fcde2beca1231d206be6cd9ec7aff6f6c94fcd7204ed3455c68c83f4a41da4af2b74ef5c53"
    "f1d8ac70bdcb7ed185ce81bd84359d44254d95629e9855a94a7c1958d1f8ada5d0532ed8a5aa3fb2d17ba70eb6248e594e1a2297acbbb39d"
    "502f1a8c6eb6f1ce22b3de1a1f40cc24554119a831a9aad6079cad88425de6bde1a9187ebb6092cf67bf2b13fd65f27088d78b7e883c8759"
    "d2c4f5c65adb7553878ad575f9fad878e80a0c9ba63bcbcc2732e69485bbc9c90bfbd62481d9089beccf80cfe2df16a2cf65bd92dd597b07"
    "07e0917af48bbb75fed413d238f5555a7a569d80c3414a8d0859dc65a46128bab27af87a71314f318c782b23ebfe808b82b0ce26401d2e22"
    "f04d83d1255dc51addd3b75a2b1ae0784504df543af8969be3ea7082ff7fc9888c144da2af58429ec96031dbcad3dad9af0dcbaaaf268cb8"
    "fcffead94f3c7ca495e056a9b47acdb751fb73e666c6c655ade8297297d07ad1ba5e43f1bca32301651339e22904cc8c42f58c30c04aafdb"
    "038dda0847dd988dcda6f3bfd15c4b4c4525004aa06eeff8ca61783aacec57fb3d1f92b0fe2fd1a85f6724517b65e614ad6808d6f6ee34df"
    "f7310fdc82aebfd904b01e1dc54b2927094b2db68d6f903b68401adebf5a7e08d78ff4ef5d63653a65040cf9bfd4aca7984a74d371459867"
    "80fc0b16ac451649de6188a7dbdf191f64b5fc5e2ab47b57f7f7276cd419c17a3ca8e1b939ae49e488acba6b965610b5480109c8b17b80e1"
    "b7b750dfc7598d5d5011fd2dcc5600a32ef5b52a1ecc820e308aa342721aac0943bf6686b64b2579376504ccc493d97e6aed3fb0f9cd71a4"
    "3dd497f01f17c0e2cb3797aa2a2f256656168e6c496afc5fb93246f6b1116398a346f1a641f3b041e989f7914f90cc2c7fff357876e506b5"
    "0d334ba77c225bc307ba537152f3f1610e4eafe595f6d9d90d11faa933a15ef1369546868a7f3a45a96768d40fd9d03412c091c6315cf4fd"
    "e7cb68606937380db2eaaa707b4c4185c32eddcdd306705e4dc1ffc872eeee475a64dfac86aba41c0618983f8741c5ef68d3a101e8a3b8ca"
    "c60c905c15fc910840b94c00a0b9d0";

const Vector rfc_vectors[] = {
    {"TEST 1", "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe246"
     "55141438e7a100b"},
    {"TEST 2", "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302ae"
     "eb00d291612bb0c00"},
    {"TEST 3", "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28"
     "dc027beceea1ec40a"},
    {"TEST 1024", "278117fc144c72340f67d0f2316e8386ceffbf2b2428c9c51fef7c597f1d426e", message_1024,
     "0aab4c900501b3e24d7cdf4663326a3a87df5e4843b2cbdb67cbf6e460fec350aa5371b1508f9f4528ecea23c436d94b5e8fcd4f681e30a"
     "6ac00a9704a188a03"},
    {"TEST SHA(abc)", "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e"
     "2a9ac94fa54ca49f",
     "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b58909351fc9ac90b3ecfdfbc7c66431e0303dca179c138ac17a"
     "d9bef1177331a704"},
};

// The group order l, little-endian.
const Bytes order_l = unhex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");

struct Signed {
  Bytes key, message, signature;
  explicit Signed(const Vector& v) : key(unhex(v.key)), message(unhex(v.message)), signature(unhex(v.signature)) {}
  bool verifies() const { return ed25519_verify(key.data(), message.data(), message.size(), signature.data()); }
};

// S + k * l as 32 little-endian bytes (the caller keeps it below 2^256).
Bytes add_multiple_of_l(const std::uint8_t* s, int k) {
  Bytes out(32);
  unsigned carry = 0;
  for (int i = 0; i < 32; ++i) {
    const unsigned v = s[i] + k * order_l[i] + carry;
    out[i] = static_cast<std::uint8_t>(v & 0xff);
    carry = v >> 8;
  }
  EXPECT_EQ(carry, 0u);
  return out;
}

TEST(Ed25519, RfcVectorsVerify) {
  for (const Vector& v : rfc_vectors) {
    SCOPED_TRACE(v.name);
    EXPECT_TRUE(Signed(v).verifies());
  }
}

// One mutated input of a verification.
struct Mutation {
  std::string what;
  Signed input;
};

// Runs the verifications on several threads (each takes milliseconds, more in the sanitizer build)
// and names every mutation that still verified.
std::vector<std::string> still_verifying(const std::vector<Mutation>& cases) {
  const unsigned n = std::max(1u, std::min(8u, std::thread::hardware_concurrency()));
  std::vector<std::vector<std::string>> found(n);
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < n; ++t)
    threads.emplace_back([&, t] {
      for (std::size_t i = t; i < cases.size(); i += n)
        if (cases[i].input.verifies()) found[t].push_back(cases[i].what);
    });
  for (auto& th : threads) th.join();
  std::vector<std::string> all;
  for (auto& f : found) all.insert(all.end(), f.begin(), f.end());
  return all;
}

// Every bit of `field` (a member of the copy) flipped in turn, or every `step`th bit plus the
// whole first and last bytes.
void add_flips(std::vector<Mutation>& out, const Signed& base, Bytes Signed::*field, const char* name,
               std::size_t step) {
  const std::size_t bits = (base.*field).size() * 8;
  for (std::size_t bit = 0; bit < bits; ++bit) {
    if (step > 1 && bit >= 8 && bit + 8 < bits && bit % step != 0) continue;
    Mutation m{std::string(name) + " bit " + std::to_string(bit), base};
    (m.input.*field)[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    out.push_back(std::move(m));
  }
}

// Flipping any one bit of the signature or the message breaks a signature: every bit for TEST 2,
// a spread of bits (and the key's) for the others. The fuzz target flips chosen bits of fresh
// signatures as well.
TEST(Ed25519, EveryOneBitChangeFails) {
  std::vector<Mutation> cases;
  for (const Vector& v : rfc_vectors) {
    const Signed base(v);
    const bool every = base.message.size() == 1;
    add_flips(cases, base, &Signed::signature, (std::string(v.name) + " signature").c_str(), every ? 1 : 29);
    add_flips(cases, base, &Signed::message, (std::string(v.name) + " message").c_str(), every ? 1 : 97);
    add_flips(cases, base, &Signed::key, (std::string(v.name) + " key").c_str(), 37);
  }
  EXPECT_EQ(still_verifying(cases), std::vector<std::string>{});
}

// [S]B only depends on S modulo l, so S + l would satisfy the equation; only 0 <= S < l passes.
TEST(Ed25519, ScalarMustBeBelowTheGroupOrder) {
  for (const Vector& v : rfc_vectors) {
    SCOPED_TRACE(v.name);
    Signed s(v);
    const Bytes valid_s(s.signature.begin() + 32, s.signature.end());
    for (int k : {1, 2}) {  // S + 2l has its top byte at 0x20 or more
      const Bytes big = add_multiple_of_l(valid_s.data(), k);
      std::copy(big.begin(), big.end(), s.signature.begin() + 32);
      EXPECT_FALSE(s.verifies()) << "S + " << k << "l";
    }
    std::copy(order_l.begin(), order_l.end(), s.signature.begin() + 32);
    EXPECT_FALSE(s.verifies()) << "S = l";
  }
}

// A key whose y gives x^2 = (y^2 - 1) / (d y^2 + 1) with no square root is not a point.
TEST(Ed25519, KeyWithoutSquareRootFails) {
  Signed s(rfc_vectors[0]);
  s.key = Bytes(32, 0);
  s.key[0] = 2;  // y = 2 is not on the curve
  EXPECT_FALSE(s.verifies());
  s.key[31] = 0x80;
  EXPECT_FALSE(s.verifies());
}

// With the neutral point (y = 1) as key, R = the neutral point and S = 0 satisfy the equation for
// any message. That makes it possible to check that R is compared with the canonical encoding:
// the same point written as y = p + 1 fails.
TEST(Ed25519, NonCanonicalRFails) {
  Bytes key(32, 0), sig(64, 0);
  key[0] = 1;
  sig[0] = 1;
  const std::string m = "any message";
  EXPECT_TRUE(ed25519_verify(key.data(), m.data(), m.size(), sig.data()));
  const Bytes p_plus_1 = unhex("eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
  std::copy(p_plus_1.begin(), p_plus_1.end(), sig.begin());
  EXPECT_FALSE(ed25519_verify(key.data(), m.data(), m.size(), sig.data()));
}

}  // namespace
}  // namespace kvcore
