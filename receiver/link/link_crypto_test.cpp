/*
 * Drives two crypto records against each other in memory, one as the receiver and one as the
 * sender, with no socket between them. A Pair gives both ends the same random login values and
 * matching keys with the side tags swapped, so that what one end seals the other can open.
 * Counters and chains live in those records and carry over from call to call, so the order of
 * seals and opens inside a test is part of what it checks.
 */
#include "receiver/link/link_crypto.h"

#include <gtest/gtest.h>

#include <cstring>

#include "receiver/core/hex_base64.h"
#include "receiver/core/secrets.h"

namespace {

using kvlink::LinkCrypto;

// Two ends of one link: the receiver record and a record acting as the sender.
struct Pair {
  // Own tag first, peer tag second; tx has them the other way round, which makes each end's
  // sending direction the other's receiving one.
  LinkCrypto rx{kvlink::receiver_side_tag(), kvlink::sender_side_tag()};
  LinkCrypto tx{kvlink::sender_side_tag(), kvlink::receiver_side_tag()};
  kvlink::LoginValues v;
  std::uint8_t status[32], z[32];

  explicit Pair(int version) {
    kvcore::random_bytes(v.nr, 16);
    kvcore::random_bytes(v.ns, 16);
    kvcore::random_bytes(v.er, 64);
    kvcore::random_bytes(v.es, 64);
    kvcore::random_bytes(status, 32);
    kvcore::random_bytes(z, 32);
    if (version == 4) {
      // Both ends start from the same status key, secret and values; only the two tags trade
      // places.
      EXPECT_TRUE(rx.start_v4(status, z, v, kvlink::receiver_side_tag(), kvlink::sender_side_tag()));
      EXPECT_TRUE(tx.start_v4(status, z, v, kvlink::sender_side_tag(), kvlink::receiver_side_tag()));
    } else {
      EXPECT_TRUE(kvlink::session_key_v23(status, v, rx.session_key));
      std::memcpy(tx.session_key, rx.session_key, 32);
      // Version 2 is simply v3 and v4 both left at 0, so this branch serves both older versions
      // with one shared session key.
      rx.v3 = tx.v3 = version == 3;
    }
  }
};

class Envelopes : public ::testing::TestWithParam<int> {};

TEST_P(Envelopes, RoundTripBothWaysWithCountersFromOne) {
  Pair p(GetParam());
  for (int i = 1; i <= 3; ++i) {
    const std::string env = kvlink::seal_frame(p.tx, "{\"t\":\"status\",\"i\":" + std::to_string(i) + "}");
    ASSERT_FALSE(env.empty());
    // The trailing comma pins the whole number: without it, 1 would also match a counter of 10.
    EXPECT_NE(env.find("\"n\":" + std::to_string(i) + ","), std::string::npos) << env;
    std::string out;
    ASSERT_TRUE(kvlink::open_frame(p.rx, env, &out));
    // Version 2 sends the message in plain with the counter placed after "t", and the opened text
    // keeps it; for i = 2 that is "n":2 before "i":2. The other versions return the message
    // unchanged.
    if (GetParam() == 2)
      EXPECT_EQ(out, "{\"t\":\"status\",\"n\":" + std::to_string(i) + ",\"i\":" + std::to_string(i) + "}");
    else
      EXPECT_EQ(out, "{\"t\":\"status\",\"i\":" + std::to_string(i) + "}");
    // An envelope sealed by one end does not open at the same end (the side tags differ).
    const std::string back = kvlink::seal_frame(p.rx, "{\"t\":\"ok\"}");
    EXPECT_TRUE(kvlink::open_frame(p.tx, back, &out));
  }
  // Every direction counts on its own; a replay of the last envelope is refused.
  const std::string env = kvlink::seal_frame(p.tx, "{\"t\":\"x\"}");
  std::string out;
  EXPECT_TRUE(kvlink::open_frame(p.rx, env, &out));
  // The first open moved the receive counter to 4, so the same envelope is now behind it.
  EXPECT_FALSE(kvlink::open_frame(p.rx, env, &out));
}

INSTANTIATE_TEST_SUITE_P(Versions, Envelopes, ::testing::Values(2, 3, 4));

TEST(Envelopes, VersionTwoRefusesChangedMacForms) {
  Pair p(2);
  const std::string env = kvlink::seal_frame(p.tx, "{\"t\":\"status\",\"a\":1}");
  std::string out;
  const std::vector<std::string> bad = {
      env.substr(0, env.size() - 3) + "\"}",          // 63 digits
      env.substr(0, env.size() - 2) + "0\"}",         // 65 digits
      env + " ",                                      // something after the brace
      "{\"t\":\"status\",\"n\":1,\"a\":2" + env.substr(env.find(",\"mac\"")),  // a byte changed before "mac"
  };
  for (const auto& b : bad) EXPECT_FALSE(kvlink::open_frame(p.rx, b, &out)) << b;
  // The refusals above must not have moved the receive counter, or this genuine envelope with n =
  // 1 would fail too.
  EXPECT_TRUE(kvlink::open_frame(p.rx, env, &out));
}

TEST(Envelopes, VersionFourStepsTheChainAtMessage4097) {
  Pair p(4);
  std::string out;
  for (int i = 1; i <= 4097; ++i) {
    const std::string env = kvlink::seal_frame(p.tx, "{\"t\":\"s\"}");
    ASSERT_TRUE(kvlink::open_frame(p.rx, env, &out)) << i;
    // Counters 1 to 4096 belong to epoch 0; (4097 - 1) / 4096 = 1 is the first step.
    if (i == 4096) {
      EXPECT_EQ(p.tx.send_chain.epoch(), 0u);
      EXPECT_EQ(p.rx.recv_chain.epoch(), 0u);
    }
  }
  EXPECT_EQ(p.tx.send_chain.epoch(), 1u);
  EXPECT_EQ(p.rx.recv_chain.epoch(), 1u);
  EXPECT_EQ(p.rx.send_chain.epoch(), 0u) << "each direction steps on its own";
}

TEST(Envelopes, BadTagLeavesTheChainAsItWas) {
  Pair p(4);
  std::string out;
  // Uses up epoch 0, so the next envelope is the one for which the receiver needs the stepped key.
  for (int i = 1; i <= 4096; ++i) ASSERT_TRUE(kvlink::open_frame(p.rx, kvlink::seal_frame(p.tx, "{\"t\":\"s\"}"), &out));
  std::string env = kvlink::seal_frame(p.tx, "{\"t\":\"s\"}");
  std::string flipped = env;
  const std::size_t d = flipped.find("\"d\":\"") + 5;
  // Swapping between A and B guarantees a real change while staying inside the base64 alphabet.
  flipped[d] = flipped[d] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(kvlink::open_frame(p.rx, flipped, &out));
  EXPECT_EQ(p.rx.recv_chain.epoch(), 0u);
  EXPECT_TRUE(kvlink::open_frame(p.rx, env, &out));
  EXPECT_EQ(p.rx.recv_chain.epoch(), 1u);
}

TEST(Envelopes, SizeBoundAndKindChecks) {
  Pair p(4);
  // (len + 18) / 3 * 4 + 64 <= 131072 holds up to 98,240 bytes.
  std::string fits = "{\"t\":\"x\",\"p\":\"" + std::string(98240 - 16, 'a') + "\"}";
  // Exactly at the bound: 98258 / 3 = 32752, × 4 + 64 = 131072. One byte more gives 32753 and
  // 131076. The 16 taken off above is the JSON around the filler.
  ASSERT_EQ(fits.size(), 98240u);
  EXPECT_FALSE(kvlink::seal_frame(p.tx, fits).empty());
  EXPECT_TRUE(kvlink::seal_frame(p.tx, fits + " ").empty());
  EXPECT_TRUE(kvlink::seal_frame(p.tx, "[\"t\"]").empty());
  EXPECT_TRUE(kvlink::seal_frame(p.tx, "{\"x\":\"y\"}").empty());
  EXPECT_EQ(p.tx.send_chain.highest(), 1u) << "failed seals leave the counter";
}

TEST(LinkCrypto, VersionFourConnectionSecretIsPerConnectionAndGoneAfterReset) {
  Pair a(4), b(4);
  EXPECT_TRUE(a.rx.has_conn_secret());
  EXPECT_EQ(0, std::memcmp(a.rx.conn_secret, a.tx.conn_secret, 32)) << "both ends derive the same secret";
  EXPECT_NE(0, std::memcmp(a.rx.conn_secret, b.rx.conn_secret, 32));
  EXPECT_EQ(std::string(32, '\0'), std::string(reinterpret_cast<char*>(a.rx.session_key), 32));
  EXPECT_EQ(kvlink::destination_secret(a.rx), a.rx.conn_secret);
  a.rx.reset();
  EXPECT_FALSE(a.rx.has_conn_secret());
  EXPECT_EQ(kvlink::destination_secret(a.rx), nullptr);
  // A version-4 record whose secret is gone gives none, even with its session key set.
  EXPECT_EQ(a.rx.version(), 2);
  a.rx.v4 = 1;
  // reset() also cleared v4, so both are set by hand to show that version 4 never falls back to
  // the session key.
  a.rx.session_key[0] = 1;
  EXPECT_EQ(kvlink::destination_secret(a.rx), nullptr);
  Pair c(3);
  EXPECT_FALSE(c.rx.has_conn_secret());
  EXPECT_EQ(kvlink::destination_secret(c.rx), c.rx.session_key);
}

}  // namespace
