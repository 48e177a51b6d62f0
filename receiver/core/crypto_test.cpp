/*
 * Checks the digest, keyed digest, key derivation, AES-GCM, seal and key agreement functions
 * against known answers, against each other and against input they must refuse. Small helpers
 * build byte patterns and turn exceptions into text that can be compared. Once a one-shot function
 * is pinned by a published value, it serves as the reference for the incremental or reusable form.
 * Tests of tampering change one byte, expect failure and put the byte back, so each failure has a
 * single cause. Limits on length are tested with views that claim far more bytes than they own,
 * which works only while the callee refuses before reading.
 */
#include "receiver/core/crypto.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "receiver/core/crypto_test_bytes.h"

namespace kvcore {
namespace {

using test::Bytes;
using test::hex;
using test::unhex;

Bytes fill(std::size_t n, std::uint8_t v) { return Bytes(n, v); }
// The counter is wider than a byte on purpose: with to = 0xff, a byte counter would wrap to 0 and
// the loop would never end. seq(0xb0, 0xff) gives 80 bytes.
Bytes seq(std::uint8_t from, std::uint8_t to) {  // from .. to inclusive
  Bytes b;
  for (unsigned v = from; v <= to; ++v) b.push_back(static_cast<std::uint8_t>(v));
  return b;
}
// Borrows the vector's bytes, so the view must not outlive the vector or a change of its size.
std::string_view text(const Bytes& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// The text of the runtime error that `f` throws, or "(none)".
std::string thrown(const std::function<void()>& f) {
  // Only runtime_error and its descendants are turned into text; an exception of another type
  // escapes and fails the test.
  try {
    f();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "(none)";
}

// A view that claims more bytes than its small buffer holds. The functions under test must refuse
// it on its length alone, before touching any byte (the sanitizer build would catch a read).
std::string_view oversized_view(const char* small) { return {small, std::size_t{0xffffffffu} + 1}; }

// The published SHA-256 example for "abc", which the tests below reach in one shot, in pieces and
// through a moved hash.
const std::string abc_sha256 = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// ---------------------------------------------------------------------------------------------
// SHA-256 through the provider

TEST(CngSha256, FamiliesAgreeOnKnownAnswer) {
  EXPECT_EQ(sha256_hex("abc"), abc_sha256);
  EXPECT_EQ(sha256_hex_or_empty("abc"), abc_sha256);

  // Incremental, the way large files are hashed.
  std::string big(3 * 65536 + 17, 'x');
  // 196,625 bytes go in as three adds of 65,536 and a last one of 17, which the min cuts to what
  // is left. The result must equal the one-shot digest of the same text.
  CngHash h = sha256_open();
  for (std::size_t at = 0; at < big.size(); at += 65536)
    sha256_update(h, big.data() + at, std::min<std::size_t>(65536, big.size() - at));
  EXPECT_EQ(sha256_finish_hex_cng(h), sha256_hex(big));

  CngHash q = sha256_open_nothrow();
  ASSERT_TRUE(q.is_open());
  sha256_update_quiet(q, "ab", 2);
  sha256_update_quiet(q, "c", 1);
  EXPECT_EQ(sha256_finish_hex_quiet(q), abc_sha256);
}

TEST(CngSha256, HashThatIsNotOpen) {
  // The same misuse has two outcomes: the throwing family reports it at once, while the quiet
  // family skips the add and shows it only as 64 zeros at the end.
  CngHash empty;
  EXPECT_EQ(thrown([&] { sha256_update(empty, "a", 1); }), "SHA-256 input failed");
  EXPECT_EQ(thrown([&] { sha256_finish_hex_cng(empty); }), "SHA-256 failed");
  sha256_update_quiet(empty, "a", 1);  // skipped, no failure
  EXPECT_EQ(sha256_finish_hex_quiet(empty), std::string(64, '0'));
}

TEST(CngSha256, OneDigestPerHash) {
  CngHash h = sha256_open();
  sha256_update(h, "abc", 3);
  EXPECT_EQ(sha256_finish_hex_cng(h), abc_sha256);
  EXPECT_EQ(thrown([&] { sha256_update(h, "a", 1); }), "SHA-256 input failed");
  EXPECT_EQ(thrown([&] { sha256_finish_hex_cng(h); }), "SHA-256 failed");
  // A second quiet finish must give the zeros and not repeat the digest that was already handed
  // out.
  EXPECT_EQ(sha256_finish_hex_quiet(h), std::string(64, '0'));
}

TEST(CngSha256, MovedHashKeepsItsState) {
  CngHash a = sha256_open();
  sha256_update(a, "ab", 2);
  CngHash b = std::move(a);
  // The source is looked at after the move on purpose: it must be empty, so that only one object
  // releases the provider's handles. The "ab" already added travels with the state, and "c"
  // completes the known digest.
  EXPECT_FALSE(a.is_open());
  sha256_update(b, "c", 1);
  EXPECT_EQ(sha256_finish_hex_cng(b), abc_sha256);
}

TEST(CngSha256, InputOverFourGigabytesIsRefused) {
  const char small[4] = {};
  // The claimed length is 4,294,967,296, one more than the largest accepted, over a buffer of 4
  // bytes. The throwing form names the input step, and the other gives the empty text.
  EXPECT_EQ(thrown([&] { sha256_hex(oversized_view(small)); }), "SHA-256 input failed");
  EXPECT_EQ(sha256_hex_or_empty(oversized_view(small)), "");
}

TEST(CngSha256, ShortHexIsThePrefixOfTheFullDigest) {
  char out[17];
  for (std::string m : {"", "abc", "a longer text of some bytes"}) {
    ASSERT_TRUE(sha256_short_hex(m.data(), m.size(), out));
    // Eight digest bytes make 16 hex characters, and the 17th place holds the NUL that lets the
    // buffer be read as a C string.
    EXPECT_EQ(std::string(out), sha256_hex(m).substr(0, 16));
    EXPECT_EQ(out[16], '\0');
  }
  // Filled with a visible character first, so that the NUL found below must come from the refused
  // call and not from the loop above.
  std::memset(out, 'x', sizeof out);
  const char small[4] = {};
  // 2,147,483,648 is one above the limit of this function, which is half that of the other
  // one-shot forms.
  EXPECT_FALSE(sha256_short_hex(small, std::size_t{0x80000000u}, out));
  EXPECT_EQ(out[0], '\0');
}

// ---------------------------------------------------------------------------------------------
// HMAC-SHA256

struct HmacCase {
  Bytes key;
  std::string data;
  std::string tag;  // hex; a prefix for the truncated case
};

TEST(HmacSha256, Rfc4231Vectors) {
  // Longer than SHA-256's 64-byte block, so together with the 131-byte key both the key and the
  // message go past one block.
  const std::string big_key_data =
      "This is a test using a larger than block-size key and a larger than block-size data. The key needs to be "
      "hashed before being used by the HMAC algorithm.";
  // Keys shorter than 64 bytes (4, 20 and 25 here) are padded with zeros by HMAC, while the
  // 131-byte ones are first replaced by their SHA-256. Both paths therefore have a published
  // answer.
  const HmacCase cases[] = {
      {fill(20, 0x0b), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {Bytes{'J', 'e', 'f', 'e'}, "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {fill(20, 0xaa), std::string(50, '\xdd'), "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {seq(1, 25), std::string(50, '\xcd'), "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {fill(20, 0x0c), "Test With Truncation", "a3b6167473100ee06e0c796c2955552b"},
      {fill(131, 0xaa), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {fill(131, 0xaa), big_key_data, "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const HmacCase& c : cases) {
    SCOPED_TRACE(c.data.substr(0, 24));
    std::uint8_t out[32];
    ASSERT_TRUE(hmac_sha256(c.key.data(), c.key.size(), {ByteRange(c.data)}, out));
    // Compares only as much as the vector gives: the truncated case lists 32 hex characters, or 16
    // bytes, and the others the full 64.
    EXPECT_EQ(hex(out, 32).substr(0, c.tag.size()), c.tag);
  }
}

TEST(HmacSha256, PiecesAreConcatenatedAndEmptyOnesSkipped) {
  const Bytes key = fill(32, 7);
  std::uint8_t whole[32], pieces[32];
  ASSERT_TRUE(hmac_sha256(key.data(), key.size(), {ByteRange("abc")}, whole));
  // The middle piece is a null pointer with size 0, which must add nothing and must not fail the
  // call.
  ASSERT_TRUE(hmac_sha256(key.data(), key.size(), {ByteRange("ab"), ByteRange(nullptr, 0), ByteRange("c")}, pieces));
  EXPECT_EQ(hex(whole, 32), hex(pieces, 32));

  const std::vector<ByteRange> list = {ByteRange("a"), ByteRange("bc")};
  // Spells out the span so that the other overload is used, with the message split at a different
  // place.
  ASSERT_TRUE(hmac_sha256(key.data(), key.size(), std::span<const ByteRange>(list), pieces));
  EXPECT_EQ(hex(whole, 32), hex(pieces, 32));
}

// HMAC fills a short key with zeros up to the 64-byte block, so no key at all and 32 zero bytes
// end up as the same block. The null pointer is acceptable here because its length is 0.
TEST(HmacSha256, EmptyKeyIsTheZeroPaddedKey) {
  const Bytes zeros = fill(32, 0);
  std::uint8_t a[32], b[32];
  ASSERT_TRUE(hmac_sha256(nullptr, 0, {ByteRange("msg")}, a));
  ASSERT_TRUE(hmac_sha256(zeros.data(), zeros.size(), {ByteRange("msg")}, b));
  EXPECT_EQ(hex(a, 32), hex(b, 32));
}

TEST(HmacKeyTags, ReusableKeyGivesTheHmacPrefix) {
  const Bytes key = seq(1, 32);
  HmacKey k;
  EXPECT_FALSE(k.is_open());
  std::uint8_t t1[8], t2[8], t3[8], full[32];
  EXPECT_FALSE(k.tag8("x", 1, t1));
  ASSERT_TRUE(k.open(key.data()));
  ASSERT_TRUE(k.tag8("record one", 10, t1));
  // A different record is tagged between the two equal ones, so t1 and t2 can match only if each
  // tag starts from a fresh state under the same key.
  ASSERT_TRUE(k.tag8("record two", 10, t3));
  ASSERT_TRUE(k.tag8("record one", 10, t2));
  EXPECT_EQ(hex(t1, 8), hex(t2, 8));
  EXPECT_NE(hex(t1, 8), hex(t3, 8));
  ASSERT_TRUE(hmac_sha256(key.data(), key.size(), {ByteRange("record one")}, full));
  EXPECT_EQ(hex(t1, 8), hex(full, 8));

  // Opening again replaces the key.
  const Bytes other = fill(32, 0x55);
  // No release is needed before opening again; t2 must now match the full HMAC under the new key,
  // not the old one.
  ASSERT_TRUE(k.open(other.data()));
  ASSERT_TRUE(k.tag8("record one", 10, t2));
  ASSERT_TRUE(hmac_sha256(other.data(), other.size(), {ByteRange("record one")}, full));
  EXPECT_EQ(hex(t2, 8), hex(full, 8));

  const char small[4] = {};
  // One byte more than a 32-bit length can hold. The refusal must leave the key usable, since the
  // object moved from it still gives a tag below.
  EXPECT_FALSE(k.tag8(small, std::size_t{0xffffffffu} + 1, t2));

  HmacKey moved = std::move(k);
  EXPECT_FALSE(k.is_open());
  EXPECT_TRUE(moved.tag8("", 0, t2));
  // After an explicit release the object acts like one that was never opened, and its destructor
  // releases a second time without harm.
  moved.release();
  EXPECT_FALSE(moved.tag8("", 0, t2));
}

// ---------------------------------------------------------------------------------------------
// HKDF-SHA256

TEST(HkdfSha256, Rfc5869Vectors) {
  struct Case {
    Bytes salt, ikm, info;
    std::string okm;
  };
  // The RFC's three SHA-256 cases: short inputs, 80-byte inputs, and an empty salt with empty
  // info. The 82 bytes of the second need three rounds (32 + 32 + 18), so the chaining from block
  // to block is tested too.
  const Case cases[] = {
      {seq(0x00, 0x0c), fill(22, 0x0b), seq(0xf0, 0xf9),
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {seq(0x60, 0xaf), seq(0x00, 0x4f), seq(0xb0, 0xff),
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da3275600c2f"
       "09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {{}, fill(22, 0x0b), {}, "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const Case& c : cases) {
    // The expected text sets the length asked for, two hex characters to a byte: 84 characters ask
    // for 42 bytes.
    Bytes out(c.okm.size() / 2);
    ASSERT_TRUE(hkdf_sha256(c.salt.data(), c.salt.size(), c.ikm.data(), c.ikm.size(), c.info.data(), c.info.size(),
                            out.data(), out.size()));
    EXPECT_EQ(hex(out), c.okm);
  }
}

TEST(HkdfSha256, EmptySaltIsThirtyTwoZeroBytes) {
  const Bytes ikm = fill(22, 0x0b), zeros = fill(32, 0);
  Bytes a(42), b(42);
  ASSERT_TRUE(hkdf_sha256(nullptr, 0, ikm.data(), ikm.size(), "ctx", 3, a.data(), a.size()));
  ASSERT_TRUE(hkdf_sha256(zeros.data(), zeros.size(), ikm.data(), ikm.size(), "ctx", 3, b.data(), b.size()));
  EXPECT_EQ(hex(a), hex(b));
}

TEST(HkdfSha256, OutputLengths) {
  const Bytes ikm = fill(22, 0x0b);
  Bytes ref(42);
  // The output length does not enter the derivation, so a shorter or longer request with the same
  // inputs must agree with this one over their common prefix.
  ASSERT_TRUE(hkdf_sha256("salt", 4, ikm.data(), ikm.size(), "info", 4, ref.data(), ref.size()));

  // L = 0 succeeds and writes nothing.
  Bytes none = fill(8, 0xa5);
  // The buffer is filled with a marker value, so a stray write would show even though the call
  // reports success.
  EXPECT_TRUE(hkdf_sha256("salt", 4, ikm.data(), ikm.size(), "info", 4, none.data(), 0));
  EXPECT_EQ(none, fill(8, 0xa5));

  // L = 40: the whole first block and 8 bytes of the second, nothing beyond.
  Bytes forty = fill(48, 0xa5);
  ASSERT_TRUE(hkdf_sha256("salt", 4, ikm.data(), ikm.size(), "info", 4, forty.data(), 40));
  EXPECT_EQ(hex(forty.data(), 40), hex(ref.data(), 40));
  // The second block is produced as 32 bytes but only 8 are wanted; copying it whole would overrun
  // the caller's 40 bytes and spoil these markers.
  EXPECT_EQ(Bytes(forty.begin() + 40, forty.end()), fill(8, 0xa5));

  // 255 blocks is the most a one-byte counter can give.
  Bytes most(255 * 32 + 1);
  // 255 * 32 = 8,160 bytes pass, and one more would need block number 256. The buffer has room for
  // that extra byte, so the refusal is about the limit and not about space.
  EXPECT_TRUE(hkdf_sha256("salt", 4, ikm.data(), ikm.size(), "info", 4, most.data(), 255 * 32));
  EXPECT_EQ(hex(most.data(), 40), hex(ref.data(), 40));
  EXPECT_FALSE(hkdf_sha256("salt", 4, ikm.data(), ikm.size(), "info", 4, most.data(), 255 * 32 + 1));
}

// ---------------------------------------------------------------------------------------------
// AES-GCM

TEST(AesGcm, SharedHandleIsPublishedOnce) {
  std::vector<std::thread> threads;
  // Each thread writes only its own slot, and the slots are read after the joins, so the vector
  // needs no lock.
  std::vector<const AesGcmAlg*> seen(16, nullptr);
  std::atomic<bool> go{false};
  for (std::size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      seen[i] = aes_gcm_alg();
    });
  // The threads spin until this point so that their first calls fall close together, which is when
  // two of them could each try to publish a handle.
  go = true;
  for (auto& t : threads) t.join();
  ASSERT_NE(seen[0], nullptr);
  for (const AesGcmAlg* a : seen) EXPECT_EQ(a, seen[0]);
  EXPECT_EQ(aes_gcm_alg(), seen[0]);
}

TEST(AesGcm, KnownAnswerAes128) {
  // Test case 2 of the original GCM paper (McGrew and Viega): zero key, zero nonce, one zero block.
  const Bytes key = fill(16, 0), nonce = fill(12, 0), plain = fill(16, 0);
  AesGcmKey k;
  ASSERT_TRUE(k.make(aes_gcm_alg(), key.data(), key.size()));
  Bytes ct(16);
  std::uint8_t tag[16];
  // The empty braces make a ByteRange of null and 0, meaning no associated data.
  ASSERT_TRUE(k.seal(nonce.data(), {}, plain.data(), plain.size(), ct.data(), tag));
  EXPECT_EQ(hex(ct), "0388dace60b6a392f328c2b971b2fe78");
  EXPECT_EQ(hex(tag, 16), "ab6e47d42cec13bdf53a67b21257bddf");
}

// Seals with a key object, then checks that opening gives the plain text back and that changing
// any one byte of what the receiver gets (nonce, associated data, ciphertext, tag) fails.
TEST(AesGcm, OpenRefusesAnyChangedByte) {
  for (std::size_t key_len : {16u, 32u}) {
    SCOPED_TRACE(key_len);
    // Counts from 1 up to the key length, so 16 or 32 gives a key of exactly that many bytes.
    const Bytes key = seq(1, static_cast<std::uint8_t>(key_len));
    Bytes nonce = seq(0x40, 0x4b), aad = {'f', 'r', 'a', 'm', 'e'};
    const std::string plain = "{\"t\":\"status\",\"n\":1}";
    AesGcmKey k;
    ASSERT_TRUE(k.make(aes_gcm_alg(), key.data(), key.size()));
    Bytes ct(plain.size()), back(plain.size());
    std::uint8_t tag[16];
    ASSERT_TRUE(k.seal(nonce.data(), text(aad), reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size(),
                       ct.data(), tag));
    ASSERT_TRUE(k.open(nonce.data(), text(aad), ct.data(), ct.size(), back.data(), tag));
    EXPECT_EQ(std::string(back.begin(), back.end()), plain);

    // Captures by reference, so each call sees the field as it was just changed.
    auto opens = [&] { return k.open(nonce.data(), text(aad), ct.data(), ct.size(), back.data(), tag); };
    for (Bytes* field : {&nonce, &aad, &ct}) {
      // The second XOR restores the byte before the next is tried; without it the changes would
      // pile up and a later byte might go untested. With the tag loop this makes 12 + 5 + 20 + 16
      // = 53 refused opens for each key length.
      for (std::size_t i = 0; i < field->size(); ++i) {
        (*field)[i] ^= 0x01;
        EXPECT_FALSE(opens());
        (*field)[i] ^= 0x01;
      }
    }
    for (std::size_t i = 0; i < 16; ++i) {
      tag[i] ^= 0x80;
      EXPECT_FALSE(opens());
      tag[i] ^= 0x80;
    }
    // The buffer held the right plain text before the loops, so zeros here show that a failed open
    // wiped it.
    EXPECT_EQ(back, Bytes(back.size(), 0)) << "a failed open leaves no plain text behind";
    // Proves that the changes were all undone and that the key object still works after the long
    // row of failures.
    EXPECT_TRUE(opens());
  }
}

TEST(AesGcm, KeyObjectRules) {
  const Bytes key = fill(24, 1), nonce = fill(12, 0);
  AesGcmKey k;
  // 24 bytes is a valid AES key length in general, but this key object takes only 16 and 32.
  EXPECT_FALSE(k.make(aes_gcm_alg(), key.data(), 24));
  EXPECT_FALSE(k.make(nullptr, key.data(), 16));
  std::uint8_t tag[16];
  // Both attempts to make a key failed, so the object is still empty and sealing has to be
  // refused.
  EXPECT_FALSE(k.seal(nonce.data(), {}, nullptr, 0, nullptr, tag));
  ASSERT_TRUE(k.make(aes_gcm_alg(), key.data(), 16));
  EXPECT_TRUE(k.valid());
  EXPECT_TRUE(k.seal(nonce.data(), {}, nullptr, 0, nullptr, tag));  // empty message: tag only
  destroy_key(k);
  EXPECT_FALSE(k.valid());
  destroy_key(k);  // destroying an empty handle is harmless
}

// ---------------------------------------------------------------------------------------------
// The seal

struct SealFixture : ::testing::Test {
  Bytes secret = seq(0x21, 0x40);
  std::string plain = "{\"dest\":[{\"name\":\"main\",\"key\":\"live_abc\"}]}";
  // Both buffers take their size from the plain text, so plain has to stay declared above them:
  // members are initialized in order of declaration.
  Bytes ct = Bytes(plain.size());
  Bytes back = Bytes(plain.size());
  std::uint8_t tag[16] = {};
  const std::uint8_t* in() const { return reinterpret_cast<const std::uint8_t*>(plain.data()); }
  // Opens whatever ct and tag hold at the moment and writes into back, so a test can damage either
  // one and simply call this again. The key argument is the secret that the real key is derived
  // from.
  bool open(const std::uint8_t* key, std::uint8_t nonce_tag, std::uint64_t counter) {
    return media_seal(key, nonce_tag, counter, ct.data(), ct.size(), back.data(), tag, 1);
  }
};

TEST_F(SealFixture, RoundTripAndEveryChangeFails) {
  ASSERT_TRUE(media_seal(secret.data(), 0x5a, 7, in(), plain.size(), ct.data(), tag, 0));
  EXPECT_NE(std::string(ct.begin(), ct.end()), plain);
  ASSERT_TRUE(open(secret.data(), 0x5a, 7));
  EXPECT_EQ(std::string(back.begin(), back.end()), plain);

  EXPECT_FALSE(open(secret.data(), 0x5b, 7));   // tag byte
  EXPECT_FALSE(open(secret.data(), 0x5a, 8));   // counter
  // Only the highest bit of the counter differs; if the nonce used just the low 32 bits, this
  // would still be 7 and would open.
  EXPECT_FALSE(open(secret.data(), 0x5a, 7ull | (1ull << 63)));
  Bytes other = secret;
  // Changes the last of the 32 bytes, so a derivation that left out the end of the secret would be
  // noticed.
  other[31] ^= 1;
  EXPECT_FALSE(open(other.data(), 0x5a, 7));  // secret
  for (std::size_t i = 0; i < ct.size(); ++i) {
    ct[i] ^= 0x10;
    EXPECT_FALSE(open(secret.data(), 0x5a, 7));
    ct[i] ^= 0x10;
  }
  for (std::uint8_t& b : tag) {
    b ^= 0x10;
    EXPECT_FALSE(open(secret.data(), 0x5a, 7));
    b ^= 0x10;
  }
  // The untouched input opens again, so the failures above came from the changes and not from a
  // damaged fixture.
  EXPECT_TRUE(open(secret.data(), 0x5a, 7));
}

// Without a secret the key would come from the label alone, the same in every copy of the
// program: refused both ways.
TEST_F(SealFixture, NoSecretIsRefused) {
  EXPECT_FALSE(media_seal(nullptr, 0x5a, 7, in(), plain.size(), ct.data(), tag, 0));
  EXPECT_FALSE(media_seal(nullptr, 0x5a, 7, in(), plain.size(), ct.data(), tag, 1));
}

TEST_F(SealFixture, InputOverFourGigabytesIsRefused) {
  const std::uint8_t small[4] = {};
  // The length is over the limit while both buffers are tiny, so the refusal has to come before a
  // byte is read or written.
  EXPECT_FALSE(media_seal(secret.data(), 1, 1, small, std::size_t{0xffffffffu} + 1, back.data(), tag, 0));
}

TEST(SealLabel, IsTenAsciiBytes) {
  // The label goes into the key derivation byte for byte, so another length or a stray space would
  // give keys that the sender does not share.
  ASSERT_EQ(media_seal_label.size(), 10u);
  for (char c : media_seal_label) EXPECT_TRUE(c > 0x20 && c < 0x7f);
}

// ---------------------------------------------------------------------------------------------
// ECDH P-256

TEST(Ecdh, KeyPairsAgreeBothWays) {
  EcdhKeyPair a, b;
  ASSERT_TRUE(ecdh_p256_keypair(a));
  ASSERT_TRUE(ecdh_p256_keypair(b));
  EXPECT_NE(hex(a.pub, 64), hex(b.pub, 64));
  std::uint8_t ab[32], ba[32], aa[32];
  ASSERT_TRUE(ecdh_p256_agree(a, b.pub, ab));
  ASSERT_TRUE(ecdh_p256_agree(b, a.pub, ba));
  // Each side combines its own private key with the other's public key, and both must reach the
  // same 32 bytes.
  EXPECT_EQ(hex(ab, 32), hex(ba, 32));
  // A public key taken back in as a peer key must be a point of the curve.
  EXPECT_TRUE(ecdh_p256_agree(a, a.pub, aa));

  // Released early to look at what is left: both handles are null and the 64 public bytes print as
  // 128 zeros. The destructor releases the pair once more, so release has to accept an empty pair.
  a.release();
  EXPECT_EQ(a.key, nullptr);
  EXPECT_EQ(a.provider, nullptr);
  EXPECT_EQ(hex(a.pub, 64), std::string(128, '0'));
  EXPECT_FALSE(ecdh_p256_agree(a, b.pub, ab)) << "a released pair has no private key";
}

TEST(Ecdh, BadPeerKeysAreRefused) {
  EcdhKeyPair own, other;
  ASSERT_TRUE(ecdh_p256_keypair(own));
  ASSERT_TRUE(ecdh_p256_keypair(other));
  std::uint8_t secret[32];
  std::uint8_t zeros[64] = {};
  EXPECT_FALSE(ecdh_p256_agree(own, zeros, secret));

  std::uint8_t off_curve[64];
  std::memcpy(off_curve, other.pub, 64);
  // The last byte is the lowest of the big-endian Y. An X on the curve has just two fitting
  // values, y and p - y, so a neighbour of y is, but for a negligible chance, not one of them.
  off_curve[63] ^= 1;  // y changed: no longer on the curve
  EXPECT_FALSE(ecdh_p256_agree(own, off_curve, secret));

  // x = p, the field's own modulus, is not a coordinate.
  const Bytes p = unhex("ffffffff00000001000000000000000000000000ffffffffffffffffffffffff");
  // Coordinates must lie below p. Reduced modulo p this X would turn into 0, so it has to be
  // refused as it stands and not reduced first.
  std::uint8_t big_x[64];
  std::memcpy(big_x, p.data(), 32);
  std::memcpy(big_x + 32, other.pub + 32, 32);
  EXPECT_FALSE(ecdh_p256_agree(own, big_x, secret));

  // The peer key is a good one here, so the refusal can come only from the pair that holds no
  // private key.
  EcdhKeyPair never_made;
  EXPECT_FALSE(ecdh_p256_agree(never_made, other.pub, secret));
}

}  // namespace
}  // namespace kvcore
