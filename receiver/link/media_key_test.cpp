/*
 * Drives MediaKey directly with made-up tick times and a predictable random source, so no clock,
 * network or listener is involved. Fixture names one peer and can bring a session to the point
 * where allow grants a key. The tests then follow that key through derivation, grants, expiry,
 * kept sessions, taking and releasing, and a change of peer, often reading the public fields to
 * see the state behind an answer.
 */
#include "receiver/link/media_key.h"

#include <gtest/gtest.h>

#include <cstring>

#include "receiver/core/hex_base64.h"

namespace {

using kvlink::MediaKey;

const std::string k_peer = "0123456789abcdef";
const std::string k_other = "fedcba9876543210";
constexpr std::uint32_t k_addr = 0x64656667;

std::uint8_t g_fill = 1;
// Each call fills with the next byte value, so two grants get different nl bytes without real
// randomness. The counter is shared by the tests in this process, so they compare draws and do not
// expect a certain value.
bool counting_random(void* out, std::size_t n) {
  std::memset(out, g_fill++, n);
  return true;
}
bool failing_random(void*, std::size_t) { return false; }

struct Fixture {
  MediaKey k;
  std::uint8_t secret[32] = {};
  std::uint8_t nonce[16] = {};
  std::uint64_t session = 0, run = 0;
  Fixture() {
    for (int i = 0; i < 32; ++i) secret[i] = static_cast<std::uint8_t>(i + 1);
    std::memset(nonce, 0x5a, sizeof nonce);
    k.set_remote(k_peer, secret);
  }
  // A session with a confirmed, finished run: what media.allow needs.
  void confirmed(std::uint32_t addr = k_addr, bool keep = false, std::uint64_t now = 0) {
    // start_run answers 0 while a key exists or the feed is not idle. A test that has taken a key
    // must release it before it calls this again, or the first assertion fails.
    session = k.path_session_step(k_peer, addr, keep, now);
    run = k.start_run(session, addr, now);
    ASSERT_NE(run, 0u);
    ASSERT_TRUE(k.finish_run(run));
    ASSERT_TRUE(k.confirm_run(session, run));
  }
  kvlink::MediaGrant grant(std::uint64_t now = 0) { return k.allow(session, k_peer, nonce, now, counting_random); }
};

TEST(MediaKey, DerivationIsDeterministicAndDependsOnEveryInput) {
  std::uint8_t secret[32] = {7}, nl[16] = {1}, nonce[16] = {2};
  const std::string a = kvlink::media_key_derive(secret, k_peer, 1, nl, nonce);
  EXPECT_TRUE(kvcore::is_hex_lower(a, 32));
  EXPECT_EQ(a, kvlink::media_key_derive(secret, k_peer, 1, nl, nonce));
  EXPECT_NE(a, kvlink::media_key_derive(secret, k_peer, 2, nl, nonce));
  EXPECT_NE(a, kvlink::media_key_derive(secret, k_other, 1, nl, nonce));
  // One flipped bit in the last byte shows that the nonce goes into the derivation to its end.
  nonce[15] ^= 1;
  EXPECT_NE(a, kvlink::media_key_derive(secret, k_peer, 1, nl, nonce));
}

// The checks add one condition at a time, in the order in which allow's needs are met. The refused
// calls return before the epoch is raised, so they use up no number.
TEST(MediaKey, GrantsNeedAConfirmedFinishedRunAndCarryRisingEpochs) {
  Fixture f;
  f.session = f.k.path_session_step(k_peer, k_addr, false, 0);
  EXPECT_FALSE(f.grant().granted) << "no run yet";
  f.run = f.k.start_run(f.session, k_addr, 0);
  EXPECT_FALSE(f.grant().granted) << "run still going";
  EXPECT_TRUE(f.k.finish_run(f.run));
  EXPECT_FALSE(f.grant().granted) << "run not confirmed";
  EXPECT_TRUE(f.k.confirm_run(f.session, f.run));
  EXPECT_FALSE(f.k.allow(f.session, k_other, f.nonce, 0, counting_random).granted) << "another peer";
  const auto first = f.grant();
  ASSERT_TRUE(first.granted);
  EXPECT_EQ(f.k.current(), kvlink::media_key_derive(f.secret, k_peer, first.epoch, first.nl.data(), f.nonce));
  EXPECT_FALSE(f.grant().granted) << "second allow while the key exists";
  EXPECT_TRUE(f.k.is_established(f.session));

  f.confirmed(k_addr, false);  // keep false: the key is dropped, a new run is needed
  EXPECT_TRUE(f.k.current().empty());
  const auto second = f.grant();
  ASSERT_TRUE(second.granted);
  EXPECT_EQ(second.epoch, first.epoch + 1);
  EXPECT_NE(second.nl, first.nl);
}

TEST(MediaKey, FailedRandomDrawGrantsNothingButAdvancesTheEpoch) {
  Fixture f;
  f.confirmed();
  EXPECT_FALSE(f.k.allow(f.session, k_peer, f.nonce, 0, failing_random).granted);
  // The confirmed run survives the failed draw, so the same session is granted without a new one.
  // Epoch 1 went to the failure, hence 2 here.
  const auto g = f.grant();
  EXPECT_TRUE(g.granted);
  EXPECT_EQ(g.epoch, 2u);
}

TEST(MediaKey, ExpiryDropsTheKeyAtSixtySeconds) {
  Fixture f;
  f.confirmed();
  ASSERT_TRUE(f.grant().granted);
  const std::uint64_t rev = f.k.revision;
  f.k.note_session_end(f.session, 1000);
  EXPECT_FALSE(f.k.is_established(f.session));
  // The count began at 1000: at 60999 the key still stands, at 61000 it is dropped. is_current
  // applies the expiry itself, so no other call is needed, and the drop raises the revision once.
  EXPECT_TRUE(f.k.is_current(rev, 1000 + 59999));
  EXPECT_FALSE(f.k.is_current(rev, 1000 + 60000));
  EXPECT_EQ(f.k.revision, rev + 1);
  EXPECT_TRUE(f.k.current().empty());
}

TEST(MediaKey, KeepAndAdopt) {
  struct Row {
    const char* name;
    bool keep;
    std::uint32_t address;
    bool kept;
  } rows[] = {
      {"keep from the key's address", true, k_addr, true},
      {"keep from another address", true, k_addr + 1, false},
      {"fresh from the key's address", false, k_addr, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Fixture f;
    f.confirmed();
    ASSERT_TRUE(f.grant().granted);
    f.k.note_session_end(f.session, 0);
    // The ended session started the expiry at 0. Both outcomes stop it again: keeping sets
    // expiry_start to -1 directly, dropping does so through reset().
    const std::uint64_t s = f.k.path_session_step(k_peer, r.address, r.keep, 10);
    ASSERT_NE(s, 0u);
    EXPECT_EQ(!f.k.current().empty(), r.kept);
    EXPECT_EQ(f.k.confirmed_run != 0, r.kept);
    EXPECT_EQ(f.k.expiry_start, -1);
    EXPECT_EQ(f.k.is_established(s), r.kept);
  }
  Fixture f;
  EXPECT_EQ(f.k.path_session_step(k_other, k_addr, false, 0), 0u) << "not the key's peer";
  MediaKey none;
  EXPECT_EQ(none.path_session_step(k_peer, k_addr, false, 0), 0u) << "mode 0";
}

TEST(MediaKey, RunsStartOnlyOnTheLiveSessionWithoutAKey) {
  Fixture f;
  const std::uint64_t s = f.k.path_session_step(k_peer, k_addr, false, 0);
  // The next three calls each break one condition: no session, a session number not yet given out,
  // and an address other than the session's.
  EXPECT_EQ(f.k.start_run(0, k_addr, 0), 0u);
  EXPECT_EQ(f.k.start_run(s + 1, k_addr, 0), 0u);
  EXPECT_EQ(f.k.start_run(s, k_addr + 1, 0), 0u);
  const std::uint64_t r = f.k.start_run(s, k_addr, 0);
  ASSERT_NE(r, 0u);
  EXPECT_EQ(f.k.start_run(s, k_addr, 0), 0u) << "one run at a time";
  EXPECT_FALSE(f.k.finish_run(r + 1));
  EXPECT_TRUE(f.k.finish_run(r));
  // The first finish put the feed back to idle, so the same run cannot finish twice.
  EXPECT_FALSE(f.k.finish_run(r));
  f.k.note_session_end(s, 0);
  EXPECT_FALSE(f.k.confirm_run(s, r)) << "ended session";
  EXPECT_EQ(f.k.start_run(s, k_addr, 0), 0u);
}

// The revision goes to 1 with the first grant, 2 when the fresh path drops the key and 3 with the
// second grant, so rev2 ends above rev.
TEST(MediaKey, TakeAndReleaseFollowTheRevision) {
  Fixture f;
  std::string text;
  std::uint64_t rev = 0;
  EXPECT_FALSE(f.k.take(text, rev)) << "no key";
  f.confirmed();
  ASSERT_TRUE(f.grant().granted);
  ASSERT_TRUE(f.k.take(text, rev));
  EXPECT_EQ(text, f.k.current());
  EXPECT_TRUE(f.k.take(text, rev)) << "taken again with the same revision";
  EXPECT_TRUE(f.k.is_current(rev, 0));

  // fresh path: the key changes after it was taken
  f.session = f.k.path_session_step(k_peer, k_addr, false, 0);
  EXPECT_EQ(f.k.feed, MediaKey::changed);
  EXPECT_FALSE(f.k.is_current(rev, 0));
  EXPECT_EQ(f.k.start_run(f.session, k_addr, 0), 0u) << "the listener still holds the old key";
  f.k.release(rev + 7);
  EXPECT_EQ(f.k.feed, MediaKey::changed) << "another round's generation";
  f.k.release(rev);
  EXPECT_EQ(f.k.feed, MediaKey::idle);
  f.confirmed();
  ASSERT_TRUE(f.grant().granted);
  std::uint64_t rev2 = 0;
  ASSERT_TRUE(f.k.take(text, rev2));
  EXPECT_GT(rev2, rev);

  // a change while taken: take answers false with an empty text
  f.k.reset();
  // has_key is still false after the reset, so current() stays empty whatever the key field holds.
  f.k.key = "x";
  EXPECT_FALSE(f.k.take(text, rev));
  EXPECT_TRUE(text.empty());
}

TEST(MediaKey, FeedReceivingStartsAndStopsTheExpiry) {
  Fixture f;
  f.confirmed();
  ASSERT_TRUE(f.grant().granted);
  f.k.feed_changed(false, 500);
  EXPECT_EQ(f.k.expiry_start, 500);
  f.k.feed_changed(true, 600);
  EXPECT_EQ(f.k.expiry_start, -1);
  // The second stop at 900 must not move the start, or repeated reports of a stopped feed would
  // keep the key alive.
  f.k.feed_changed(false, 700);
  f.k.feed_changed(false, 900);
  EXPECT_EQ(f.k.expiry_start, 700) << "keeps counting from the first stop";
  f.k.note_session_end(f.session, 800);
  f.k.feed_changed(true, 900);
  EXPECT_EQ(f.k.expiry_start, 700) << "receiving without a live session does not stop it";
  // 60700 is exactly 60000 after the start at 700. The expiry runs first, and with the key gone no
  // new count begins.
  f.k.feed_changed(false, 700 + 60000);
  EXPECT_TRUE(f.k.current().empty());
}

TEST(MediaKey, ForgetAndAnotherRemotePcResetTheKey) {
  {
    Fixture f;
    f.confirmed();
    ASSERT_TRUE(f.grant().granted);
    f.k.forget(k_other);
    EXPECT_FALSE(f.k.current().empty()) << "another peer's forget";
    const std::uint64_t rev = f.k.revision;
    // Forgetting drops the key and ends the session but leaves the peer named, unlike the change
    // of peer below, which also clears the session number.
    f.k.forget(k_peer);
    EXPECT_TRUE(f.k.current().empty());
    EXPECT_FALSE(f.k.session_live);
    EXPECT_EQ(f.k.revision, rev + 1);
  }
  {
    Fixture f;
    f.confirmed();
    ASSERT_TRUE(f.grant().granted);
    f.k.set_remote(k_peer, f.secret);
    EXPECT_FALSE(f.k.current().empty()) << "the same peer again";
    f.k.set_remote(k_other, f.secret);
    EXPECT_TRUE(f.k.current().empty());
    EXPECT_EQ(f.k.peer, k_other);
    EXPECT_EQ(f.k.session, 0u);
    f.k.init(0, "", nullptr);
    EXPECT_EQ(f.k.mode, 0);
  }
}

}  // namespace
