/*
 * Checks derived values against HMACs that the tests compute themselves over input built by hand,
 * so a change of label, piece order or base key shows up. Other tests cover the exact hex decoder,
 * the byte comparison, the refusal of a zero peer key and the exported label table. The HMAC keys
 * are fixed fill patterns, so those results repeat from run to run.
 */
#include "receiver/link/pairing_keys.h"

#include <gtest/gtest.h>

#include "receiver/core/hex_base64.h"
#include "receiver/link/link_labels.h"

namespace {

using kvlink::Key32;

Key32 key_of(std::uint8_t v) {
  Key32 k;
  k.fill(v);
  return k;
}

TEST(PairingKeys, ExpansionIsOneHmacOfTheLabel) {
  const Key32 k = key_of(7);
  std::uint8_t a[32], b[32];
  ASSERT_TRUE(kvlink::pair_expand(k.data(), "abc", a));
  ASSERT_TRUE(kvcore::hmac_sha256(k.data(), 32, {std::string_view("abc")}, b));
  // Compared as hex because EXPECT_EQ on the arrays themselves would compare their addresses.
  EXPECT_EQ(kvcore::hex_encode(a, 32), kvcore::hex_encode(b, 32));
}

TEST(PairingKeys, KeySetTexts) {
  const Key32 k = key_of(1);
  kvlink::PairKeys keys;
  ASSERT_TRUE(kvlink::pair_key_set(k.data(), keys));
  const std::string kid = kvlink::key_id_text(k.data()), pass = kvlink::srt_passphrase_text(k.data());
  EXPECT_TRUE(kvcore::is_hex_lower(kid, 16));
  EXPECT_TRUE(kvcore::is_hex_lower(pass, 32));
  EXPECT_EQ(kid, keys.kid);
  // The passphrase comes from the SRT key, not from the pairing key directly.
  std::uint8_t m[32];
  ASSERT_TRUE(kvcore::hmac_sha256(keys.srt, 32, {kvlink::labels::srt_passphrase}, m));
  EXPECT_EQ(pass, kvcore::hex_encode(m, 16));

  const Key32 zero{};
  EXPECT_EQ(kvlink::srt_passphrase_text(zero.data()), "");
  EXPECT_EQ(kvlink::key_id_text(zero.data()).size(), 16u);
}

TEST(PairingKeys, FinishCodesCarryTheNameLengthAndThePortHighByteFirst) {
  const Key32 k = key_of(3);
  std::uint8_t got[32], want[32];
  ASSERT_TRUE(kvlink::pair_receiver_finish(k.data(), "Desk", 9010, got));
  // The literal is split after \x04 because D and e are hex digits and would be read as part of
  // the escape. 4 is the length of "Desk"; 9010 is 0x23 * 256 + 0x32.
  const std::string input = std::string(kvlink::labels::receiver_finish) + "\x04" "Desk" "\x23\x32";
  ASSERT_TRUE(kvcore::hmac_sha256(k.data(), 32, {std::string_view(input)}, want));
  EXPECT_EQ(kvcore::hex_encode(got, 32), kvcore::hex_encode(want, 32));
  // want still holds the receiver's code here: the same key and name must not give both sides the
  // same code.
  ASSERT_TRUE(kvlink::pair_sender_finish(k.data(), "Desk", got));
  EXPECT_NE(kvcore::hex_encode(got, 32), kvcore::hex_encode(want, 32));
}

TEST(PairingKeys, ExactHexAndConstantTimeEquality) {
  std::uint8_t out[32];
  EXPECT_FALSE(kvlink::hex_decode_exact(std::string(63, 'a'), out, 32));
  EXPECT_FALSE(kvlink::hex_decode_exact(std::string(65, 'a'), out, 32));
  EXPECT_FALSE(kvlink::hex_decode_exact("", out, 0));
  EXPECT_TRUE(kvlink::hex_decode_exact(std::string(64, 'F'), out, 32));
  EXPECT_EQ(out[31], 0xff);

  std::uint8_t a[45] = {}, b[45] = {};
  EXPECT_TRUE(kvlink::ct_equal_bytes(a, b, 45));
  // The difference is tried at the first and the last byte, 0 and 44, to catch a comparison that
  // covers only part of the range.
  b[0] = 1;
  EXPECT_FALSE(kvlink::ct_equal_bytes(a, b, 45));
  b[0] = 0;
  b[44] = 1;
  EXPECT_FALSE(kvlink::ct_equal_bytes(a, b, 45));
}

TEST(PairingKeys, TheExchangeRefusesAZeroPeerKey) {
  kvcore::EcdhKeyPair own;
  ASSERT_TRUE(kvcore::ecdh_p256_keypair(own));
  const std::uint8_t zero[64] = {};
  std::uint8_t secret[32];
  EXPECT_FALSE(kvcore::ecdh_p256_agree(own, zero, secret));
}

TEST(LinkLabels, ExportedTableHasEveryLabelOnce) {
  const std::string json = kvlink::link_labels_json();
  for (const auto& e : kvlink::labels::all) {
    // Searched for as raw text, so the export has to write its members without spaces around the
    // colon.
    const std::string member = "\"" + std::string(e.name) + "\":\"" + std::string(e.text) + "\"";
    EXPECT_NE(json.find(member), std::string::npos) << member;
  }
}

}  // namespace
