// Cross-checks against an independent implementation: testing/crypto_peer.py on Debian's
// python3-cryptography, started as a child process.
#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "receiver/core/crypto.h"
#include "receiver/core/ed25519.h"
#include "receiver/core/crypto_test_bytes.h"
#include "testing/child.h"
#include "testing/temp_dir.h"

namespace kvcore {
namespace {

using test::Bytes;
using test::unhex;

// Hex for the peer's request lines, where "-" stands for no bytes.
std::string hx(const std::uint8_t* p, std::size_t n) { return n ? test::hex(p, n) : "-"; }
std::string hx(const Bytes& b) { return hx(b.data(), b.size()); }
std::string hx(std::string_view s) { return hx(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); }
// Splits an answer at white space. Runs of spaces collapse, so an empty field has to arrive as a
// placeholder word, or the checks for two words further down would fail on empty messages.
std::vector<std::string> words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> w;
  for (std::string s; in >> s;) w.push_back(s);
  return w;
}

// The script is found through the source tree, so these tests need the sources at run time as well
// as the built program.
std::string peer_script() { return kvtest::source_dir() + "testing/crypto_peer.py"; }

// Runs the peer on a list of requests and returns one answer per request.
std::vector<std::string> ask_peer(const std::vector<std::string>& requests) {
  // Declared before the child, so it is destroyed after it: the request file outlives the process
  // that reads it.
  kvtest::TempDir dir;
  std::string text;
  // One request per line; the answers are matched to requests by position alone, so the order has
  // to be kept.
  for (const std::string& r : requests) text += r + "\n";
  kvtest::write_file(dir.file("requests.txt"), text);
  kvtest::Child child({"/usr/bin/python3", peer_script(), dir.file("requests.txt")});
  EXPECT_TRUE(child.started()) << "/usr/bin/python3 with python3-cryptography is needed";
  std::vector<std::string> answers;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    auto line = child.read_line(20000);
    // A missing line ends the reading early. The count check below then reports it, and the loop
    // does not wait again for each remaining request.
    if (!line) break;
    answers.push_back(*line);
  }
  EXPECT_EQ(child.wait(10000), 0);
  EXPECT_EQ(answers.size(), requests.size()) << "the peer stopped early";
  // Pads with empty strings after an early stop, so callers may index an answer for each request.
  // An empty answer splits into zero words and fails their own checks instead of reading past the
  // end.
  answers.resize(requests.size());
  return answers;
}

// Takes the low 8 bits of one generator draw per byte. The callers use fixed seeds, so a failing
// case comes back with the same bytes on the next run.
Bytes random_block(std::mt19937& rng, std::size_t n) {
  Bytes b(n);
  for (auto& v : b) v = static_cast<std::uint8_t>(rng());
  return b;
}

// Our raw secret is the shared X coordinate least significant byte first; the peer gives the
// usual big-endian X.
TEST(CryptoPeer, EcdhAgreement) {
  // Sized at construction because a key pair can be neither copied nor moved. The pairs must also
  // stay alive across the peer call, since the private half needed for the agreement is held in
  // them.
  std::vector<EcdhKeyPair> ours(3);
  std::vector<std::string> requests;
  for (auto& pair : ours) {
    ASSERT_TRUE(ecdh_p256_keypair(pair));
    requests.push_back("ecdh " + hx(pair.pub, 64));
  }
  const auto answers = ask_peer(requests);
  for (std::size_t i = 0; i < ours.size(); ++i) {
    const auto w = words(answers[i]);
    ASSERT_EQ(w.size(), 2u) << answers[i];
    // The answer holds the peer's own public key, X then Y, and then the X coordinate that the
    // peer computed from our public key.
    const Bytes peer_pub = unhex(w[0]);
    Bytes peer_x = unhex(w[1]);
    ASSERT_EQ(peer_pub.size(), 64u);
    std::uint8_t secret[32];
    ASSERT_TRUE(ecdh_p256_agree(ours[i], peer_pub.data(), secret));
    // Reversed before comparing: a big-endian X ending in 01 must show up here as a secret that
    // starts with 01.
    const Bytes little_endian(peer_x.rbegin(), peer_x.rend());
    EXPECT_EQ(hx(secret, 32), hx(little_endian));
  }
}

// One message with its key; an empty aad or plain is a case of its own and travels to the peer as
// "-".
struct GcmCase {
  Bytes key, nonce, aad, plain;
};

TEST(CryptoPeer, AesGcmBothWays) {
  std::mt19937 rng(7);
  // Two key sizes times five lengths give ten cases. Lengths 0 and 33 divide by 3 and get no
  // associated data; 1, 16 and 1000 get 16 bytes. The lengths cover an empty message, a whole
  // block and partial last blocks.
  std::vector<GcmCase> cases;
  for (std::size_t key_len : {16u, 32u})
    for (std::size_t n : {0u, 1u, 16u, 33u, 1000u})
      cases.push_back({random_block(rng, key_len), random_block(rng, 12), random_block(rng, n % 3 ? 16 : 0),
                       random_block(rng, n)});

  // Ours sealed, opened by the peer; and the peer's seals, opened by us.
  std::vector<std::string> requests;
  for (const GcmCase& c : cases) {
    AesGcmKey key;
    ASSERT_TRUE(key.make(aes_gcm_alg(), c.key.data(), c.key.size()));
    Bytes ct(c.plain.size());
    std::uint8_t tag[16];
    ASSERT_TRUE(key.seal(c.nonce.data(), ByteRange(c.aad.data(), c.aad.size()), c.plain.data(), c.plain.size(),
                         ct.data(), tag));
    // Each case adds two requests, open then seal, so case i finds its answers at 2i and 2i + 1.
    requests.push_back("gcm_open " + hx(c.key) + " " + hx(c.nonce) + " " + hx(c.aad) + " " + hx(ct) + " " +
                       hx(tag, 16));
    requests.push_back("gcm_seal " + hx(c.key) + " " + hx(c.nonce) + " " + hx(c.aad) + " " + hx(c.plain));
  }
  const auto answers = ask_peer(requests);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const GcmCase& c = cases[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(answers[2 * i], hx(c.plain));
    const auto w = words(answers[2 * i + 1]);
    ASSERT_EQ(w.size(), 2u);
    const Bytes ct = unhex(w[0]), tag = unhex(w[1]);
    // Checked before opening, because the output buffer takes its size from the peer's ciphertext
    // and is then compared with the plain text.
    ASSERT_EQ(ct.size(), c.plain.size());
    AesGcmKey key;
    ASSERT_TRUE(key.make(aes_gcm_alg(), c.key.data(), c.key.size()));
    Bytes back(ct.size());
    ASSERT_TRUE(key.open(c.nonce.data(), ByteRange(c.aad.data(), c.aad.size()), ct.data(), ct.size(), back.data(),
                         tag.data()));
    EXPECT_EQ(back, c.plain);
  }
}

// The seal's construction (key from HMAC(secret, label), nonce from tag byte and counter) built
// independently by the peer from the label bytes alone.
TEST(CryptoPeer, MediaSealBothWays) {
  std::mt19937 rng(11);
  const Bytes secret = random_block(rng, 32);
  const std::string plain = "{\"dest\":[{\"name\":\"main\",\"server\":\"rtmp://a.example/live\",\"key\":\"sk_123\"}]}";
  // Eight different counter bytes make a wrong byte order visible: the nonce is d5 00 00 00 01 02
  // 03 04 05 06 07 08.
  const std::uint8_t nonce_tag = 0xd5;
  const std::uint64_t counter = 0x0102030405060708ull;

  Bytes ct(plain.size());
  std::uint8_t tag[16];
  ASSERT_TRUE(media_seal(secret.data(), nonce_tag, counter, reinterpret_cast<const std::uint8_t*>(plain.data()),
                         plain.size(), ct.data(), tag, 0));
  // The tag byte is promoted to int by to_string, so the peer reads the decimal number 213 and not
  // a raw character.
  const std::string common = hx(secret) + " " + hx(media_seal_label) + " " + std::to_string(nonce_tag) + " " +
                             std::to_string(counter) + " ";
  const auto answers = ask_peer({"open " + common + hx(ct) + " " + hx(tag, 16), "seal " + common + hx(plain)});
  EXPECT_EQ(answers[0], hx(plain));

  const auto w = words(answers[1]);
  ASSERT_EQ(w.size(), 2u);
  Bytes peer_ct = unhex(w[0]), peer_tag = unhex(w[1]);
  ASSERT_EQ(peer_ct.size(), plain.size());
  Bytes back(plain.size());
  ASSERT_TRUE(media_seal(secret.data(), nonce_tag, counter, peer_ct.data(), peer_ct.size(), back.data(),
                         peer_tag.data(), 1));
  EXPECT_EQ(std::string(back.begin(), back.end()), plain);
  // The next counter value gives another nonce, so the same ciphertext and tag must fail. This
  // comes after the comparison of the plain text because the call is given the same output buffer.
  EXPECT_FALSE(media_seal(secret.data(), nonce_tag, counter + 1, peer_ct.data(), peer_ct.size(), back.data(),
                          peer_tag.data(), 1));
}

TEST(CryptoPeer, Ed25519SignaturesFromThePeerVerify) {
  std::mt19937 rng(13);
  std::vector<Bytes> messages;
  // Ed25519 hashes 64 bytes (R and the public key) ahead of the message, so lengths 63, 64 and 65
  // become 127, 128 and 129 bytes, around SHA-512's 128-byte block. 111 and 112 sit where its
  // padding spills into another block when the message is hashed alone.
  for (std::size_t n : {0u, 1u, 31u, 32u, 63u, 64u, 65u, 111u, 112u, 127u, 128u, 129u, 1000u, 4096u})
    messages.push_back(random_block(rng, n));
  std::vector<std::string> requests;
  for (const Bytes& m : messages) requests.push_back("ed_sign " + hx(m));
  const auto answers = ask_peer(requests);
  for (std::size_t i = 0; i < messages.size(); ++i) {
    SCOPED_TRACE(messages[i].size());
    const auto w = words(answers[i]);
    ASSERT_EQ(w.size(), 2u);
    const Bytes key = unhex(w[0]);
    Bytes sig = unhex(w[1]);
    ASSERT_EQ(key.size(), 32u);
    ASSERT_EQ(sig.size(), 64u);
    Bytes m = messages[i];
    EXPECT_TRUE(ed25519_verify(key.data(), m.data(), m.size(), sig.data()));
    // Flips exactly one bit at a random place, in either half of the 64-byte signature; one wrong
    // bit has to be enough for refusal.
    sig[rng() % 64] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
    EXPECT_FALSE(ed25519_verify(key.data(), m.data(), m.size(), sig.data()));
  }
}

TEST(CryptoPeer, HkdfOnRandomInputs) {
  std::mt19937 rng(17);
  struct Case {
    Bytes salt, ikm, info;
    std::size_t length;
  };
  std::vector<Case> cases;
  // Lengths around one 32-byte block test the cut of the last block, and 8160 is the limit of 255
  // blocks. The salt is either empty or 32 bytes, the input key 1 to 80 bytes and the info 0 to 39
  // bytes.
  for (std::size_t length : {1u, 31u, 32u, 33u, 64u, 100u, 8160u})
    cases.push_back({random_block(rng, rng() % 3 ? 32 : 0), random_block(rng, 1 + rng() % 80),
                     random_block(rng, rng() % 40), length});
  std::vector<std::string> requests;
  for (const Case& c : cases)
    requests.push_back("hkdf " + hx(c.salt) + " " + hx(c.ikm) + " " + hx(c.info) + " " + std::to_string(c.length));
  const auto answers = ask_peer(requests);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    Bytes out(c.length);
    ASSERT_TRUE(hkdf_sha256(c.salt.data(), c.salt.size(), c.ikm.data(), c.ikm.size(), c.info.data(), c.info.size(),
                            out.data(), out.size()));
    EXPECT_EQ(hx(out), answers[i]) << "length " << c.length;
  }
}

}  // namespace
}  // namespace kvcore
