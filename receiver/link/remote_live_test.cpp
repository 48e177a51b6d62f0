/*
 * Exercises Remote pairings in layers: the table's text form, its protected file, the table
 * functions on a bare RemoteTable, the Live object, V4Conn's message states and last the pairing
 * list. Table tests pass times in as plain numbers and LiveObject tests move a manual clock, so
 * expiry is checked to the millisecond without waiting. Disk checks load the file into a second
 * table, which shows what was stored rather than what memory holds. The last fixture works on
 * process-wide state, so it redirects the store to a temporary folder and empties the list
 * afterwards.
 */
#include "receiver/link/remote_live.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <vector>
#include <string>

#include "platform/protect.h"
#include "receiver/link/pairing_store.h"
#include "receiver/link/rx_process.h"
#include "receiver/core/hex_base64.h"
#include "testing/manual_clock.h"
#include "testing/temp_dir.h"

namespace kvrw {
namespace {

const std::string kA = "00000000000000aa", kB = "00000000000000bb", kC = "00000000000000cc";

// Gives each of the five values its own fill byte, shifted by the last digit of the key id. For
// kA, 'a' - '0' is 0x31, so values[0] is all 0x41 and values[1] all 0x51, while kB gets 0x42 and
// 0x52. A check that mixes up two records or two values therefore fails.
RemoteRecord record(const std::string& kid, int state, std::uint64_t seq, std::uint64_t expiry = 0) {
  RemoteRecord r;
  r.kid = kid;
  r.state = state;
  r.sequence = seq;
  r.expiry = expiry;
  r.stamp = 1767225600;
  for (int i = 0; i < 5; ++i) r.values[i].fill(static_cast<std::uint8_t>(0x10 * (i + 1) + kid.back() - '0'));
  return r;
}


TEST(RemoteBindText, AnEmptyTableIsTheHeaderAloneAndRecordsRoundTrip) {
  RemoteTable t;
  EXPECT_EQ(remote_bind_state_text(t), "KVRS5 - 0 0 0\n");
  t.records[kA] = record(kA, 2, 4);
  t.records[kB] = record(kB, 1, 5);
  t.current = kA;
  t.revision = 3;
  t.committed_mark = 4;
  t.newest_sequence = 5;
  const std::string text = remote_bind_state_text(t);
  // The header holds the tag, the current key id ("-" when empty), the revision, the committed
  // mark and the newest sequence: 6 + 16 + 7 = 29 characters with the LF.
  EXPECT_EQ(text.substr(0, 29), "KVRS5 00000000000000aa 3 4 5\n");
  RemoteTable back;
  ASSERT_TRUE(parse_remote_bind_text(text, back));
  EXPECT_EQ(remote_bind_state_text(back), text);
  EXPECT_EQ(back.records.at(kB).state, 1);
}

TEST(RemoteBindText, AnyBadLineFailsTheWholeLoad) {
  RemoteTable good;
  good.records[kA] = record(kA, 2, 1);
  // The table has no current key and zero numbers, so cutting off that fixed header leaves one
  // valid record line for the cases to damage.
  const std::string rec = remote_bind_state_text(good).substr(std::string("KVRS5 - 0 0 0\n").size());
  std::string state3 = rec;
  state3[4] = '3';
  std::string short_value = rec;
  short_value.erase(30, 1);
  std::string upper = rec;
  upper[25] = 'A';
  // Each text breaks one rule of the format. The state 3 case puts a valid record before the bad
  // one, so a parser that kept what it had read so far would be caught. 18446744073709551616 is
  // 2^64, one more than a std::uint64_t can hold.
  const struct {
    const char* why;
    std::string text;
  } cases[] = {
      {"15-hex key id", "KVRS5 00000000000000a 0 0 0\n"},
      {"state 3", "KVRS5 - 0 0 0\n" + rec + state3},
      {"a 63-hex value", "KVRS5 - 0 0 0\n" + short_value},
      {"upper-case hex", "KVRS5 - 0 0 0\n" + upper},
      {"no last LF", "KVRS5 - 0 0 0\n" + rec.substr(0, rec.size() - 1)},
      {"CRLF", "KVRS5 - 0 0 0\r\n" + rec},
      {"no line", ""},
      {"wrong tag", "KVRS4 - 0 0 0\n"},
      {"a number too big", "KVRS5 - 18446744073709551616 0 0\n"},
  };
  for (const auto& c : cases) {
    RemoteTable t;
    // Set beforehand so that the check below proves a failed parse clears the table, not merely
    // that it added nothing.
    t.current = kC;
    EXPECT_FALSE(parse_remote_bind_text(c.text, t)) << c.why;
    EXPECT_TRUE(t.records.empty() && t.current.empty()) << c.why;
  }
  // The undamaged record line parses, which ties the failures above to the damage done to it.
  RemoteTable t;
  EXPECT_TRUE(parse_remote_bind_text("KVRS5 - 1 2 3\n" + rec, t));
  EXPECT_EQ(t.records.size(), 1u);
}

TEST(RemoteBindFile, SavesProtectedAndRefusesWhatItCannotRead) {
  kvtest::TempDir dir;
  const std::string path = dir.file("remote-bind-live.bin");
  RemoteTable t;
  ASSERT_TRUE(load_remote_bind(t, path));  // no file: empty, no error
  RemoteTable n;
  n.records[kA] = record(kA, 2, 1);
  n.current = kA;
  // The file path comes from t, since n has none; on success t also takes over n's contents.
  ASSERT_TRUE(save_remote_bind(t, n));
  EXPECT_EQ(t.current, kA);
  EXPECT_EQ(kvtest::read_file(path).find("KVRS5"), std::string::npos);  // never in the clear
  RemoteTable again;
  ASSERT_TRUE(load_remote_bind(again, path));
  EXPECT_EQ(again.current, kA);

  std::string blob;
  // The text inside is a valid empty table, so the load can only fail because the blob was
  // protected under a description other than k_bind_description.
  ASSERT_TRUE(kvos::protect("Korvanel pairing", "KVRS5 - 0 0 0\n", &blob));  // sealed for another use
  kvtest::write_file(path, blob);
  EXPECT_FALSE(load_remote_bind(again, path));
  // This table held kA from the load before, so a failed load must drop the old records too.
  EXPECT_TRUE(again.records.empty());
  // Exactly k_bind_file_limit bytes: the limit itself is already too large.
  kvtest::write_file(path, std::string(65536, 'x'));
  EXPECT_FALSE(load_remote_bind(again, path));
  kvtest::write_file(path, "not protected\n");
  EXPECT_FALSE(load_remote_bind(again, path));
}

TEST(RemoteTableOps, ExpiryBindChecksCommitMergeAndForget) {
  RemoteTable t;
  t.records[kA] = record(kA, 1, 5, 1000);
  t.records[kB] = record(kB, 1, 2, 99999);
  t.committed_mark = 3;
  expire_remote_windows(t, 1000);  // expiry equal to now drops A; B's sequence is below the mark
  EXPECT_TRUE(t.records.empty());

  t.records[kA] = record(kA, 1, 6, 99999);
  t.records[kB] = record(kB, 2, 4);
  t.records[kC] = record(kC, 1, 5, 99999);
  t.current = kB;
  t.committed_mark = 4;
  const Bytes32 bind_a = t.records[kA].values[1], bind_b = t.records[kB].values[1];
  // The result tells which kind of record matched: 2 for a pending one, 3 for a committed one, and
  // 0 when the value is not that key id's bind hash.
  EXPECT_EQ(check_bind_key(t, kA, bind_a.data(), 10), 2);
  EXPECT_EQ(check_bind_key(t, kB, bind_b.data(), 10), 3);
  EXPECT_EQ(check_bind_key(t, kA, bind_b.data(), 10), 0);
  EXPECT_FALSE(commit_remote(t, kB));  // already committed
  const std::uint64_t revision = t.revision;
  ASSERT_TRUE(commit_remote(t, kA));
  // A's commit drops the current B and the pending C of a lower sequence.
  EXPECT_EQ(t.records.size(), 1u);
  EXPECT_EQ(t.current, kA);
  EXPECT_EQ(t.revision, revision + 1);
  EXPECT_EQ(t.committed_mark, 6u);
  EXPECT_EQ(t.commit_counter, 1u);

  std::uint8_t out[32];
  // kA is committed by now, yet its check value (all 0x61) still gets the result value (all 0x71),
  // so a gaming PC that repeats the commit gets its answer again.
  const Bytes32 check = t.records[kA].values[2];
  ASSERT_TRUE(check_commit_key(t, kA, check.data(), {10, 0}, out));
  EXPECT_EQ(0, std::memcmp(out, t.records[kA].values[3].data(), 32));
}

// Result 1 stands for an invite whose record is not yet acknowledged. Key id and ticket must both
// match, and the deadline is exclusive: tick 4999 passes, while 5000 is refused and also ends the
// invite.
TEST(RemoteTableOps, ABoundInvitesTicketHoldsUntilItsDeadline) {
  RemoteTable t;
  t.invite_pending = true;
  t.invite_deadline = 5000;
  t.invite_record = record(kA, 0, 7);
  const Bytes32 ticket = t.invite_record.values[1];
  EXPECT_EQ(check_bind_key(t, kA, ticket.data(), 4999), 1);
  EXPECT_EQ(check_bind_key(t, kB, ticket.data(), 4999), 0);
  EXPECT_EQ(check_bind_key(t, kA, ticket.data(), 5000), 0);  // the recover login is refused now
  EXPECT_FALSE(t.invite_pending);
}

TEST(RemoteTableOps, AnAcknowledgedInviteBecomesAPendingRecord) {
  RemoteTable t;
  t.invite_pending = true;
  t.invite_deadline = 5000;
  t.invite_record = record(kA, 0, 7);
  std::uint8_t out[32];
  Bytes32 wrong = t.invite_record.values[2];
  wrong[0] ^= 1;
  // One flipped bit is refused, and the invite survives the failed try, as the right value is
  // accepted next.
  EXPECT_FALSE(check_commit_key(t, kA, wrong.data(), {10, 100}, out));
  const Bytes32 right = t.invite_record.values[2];
  // The two clocks feed different fields: tick 10 gives the expiry 10 + 600000 = 600010, and Unix
  // second 100 becomes the stamp.
  ASSERT_TRUE(check_commit_key(t, kA, right.data(), {10, 100}, out));
  EXPECT_FALSE(t.invite_pending);
  const RemoteRecord* r = remote_find(t, kA);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->state, 1);
  EXPECT_EQ(r->stamp, 100u);
  EXPECT_EQ(r->expiry, 10u + k_pending_ms);
  EXPECT_EQ(t.newest_sequence, 7u);
}

class LiveObject : public ::testing::Test {
 protected:
  // Must stay declared before live, which keeps a reference to it: members are built in this order
  // and destroyed in reverse.
  kvtest::ManualClock clock;
  kvtest::TempDir dir;
  Live live{clock};
  // A configuration that allows Remote pairings. It relies on the default media and control ports,
  // because changing either one turns Remote off.
  EndpointConfig on() const {
    EndpointConfig c;
    c.network_kind = 1;
    c.remote_switch = true;
    c.link_v4 = true;
    c.bind_path = dir.file("remote-bind-live.bin");
    return c;
  }
};

TEST_F(LiveObject, TheSwitchOffServesNothingAndShowsNothing) {
  EndpointConfig c = on();
  c.remote_switch = false;
  live.load_remote_pairings(c);
  // An invite opens even with the switch off, so the refusals below come from the switch and not
  // from a missing code window.
  ASSERT_TRUE(live.open_invite(nullptr));
  EXPECT_FALSE(live.remote_allowed());
  EXPECT_FALSE(live.remote_served());
  EXPECT_EQ(live.remote_pairing_status(), "");
  // Each change is applied alone to a fresh good configuration, so every one of them must be
  // enough to turn Remote off.
  for (const auto& change : std::vector<std::function<void(EndpointConfig&)>>{
           [](EndpointConfig& x) { x.link_v4 = false; }, [](EndpointConfig& x) { x.network_kind = 3; },
           [](EndpointConfig& x) { x.network_kind = 0; }, [](EndpointConfig& x) { x.control_port = 47822; },
           [](EndpointConfig& x) { x.media_port = 9011; }}) {
    EndpointConfig d = on();
    change(d);
    live.load_remote_pairings(d);
    EXPECT_FALSE(live.remote_allowed());
  }
  // Loading also discards the code window of the invite opened earlier, which is why nothing is
  // served until a new one is opened.
  live.load_remote_pairings(on());
  EXPECT_TRUE(live.remote_allowed());
  EXPECT_FALSE(live.remote_served());  // nothing to serve: no window, no record
  ASSERT_TRUE(live.open_invite(nullptr));
  EXPECT_TRUE(live.remote_served());
}

TEST_F(LiveObject, TheStatusCountsDownThenSaysExpired) {
  live.load_remote_pairings(on());
  InviteTicket t;
  ASSERT_TRUE(live.open_invite(&t));
  EXPECT_EQ(t.code.size(), 6u);
  // Leaves 1999 ms, shown as 1 because whole seconds are rounded down. The second step lands
  // exactly on the deadline, which already counts as expired.
  clock.advance_ms(600000 - 1999);
  EXPECT_EQ(live.remote_pairing_status(),
            "{\"open\":true,\"code\":\"" + t.code + "\",\"left_s\":1,\"total_s\":600,\"addr_kind\":\"tailnet\"}");
  clock.advance_ms(1999);
  EXPECT_EQ(live.remote_pairing_status(),
            "{\"open\":false,\"code\":\"\",\"left_s\":0,\"total_s\":600,\"addr_kind\":\"tailnet\",\"ended\":\"expired\"}");
  EXPECT_EQ(live.remote_code(), "");
}

TEST_F(LiveObject, AMediaKeyLapsesAMinuteAfterTheFeedStopped) {
  // Puts a key straight into the media state without a path.start or media.allow exchange. The
  // lock is released on return, before note_feed_live is called.
  auto give_key = [this] {
    std::lock_guard<std::mutex> l(live.media_mutex);
    live.media.mode = 2;
    live.media.has_key = true;
    live.media.key = std::string(32, 'a');
    live.media.session_live = true;
    live.media.expiry_start = -1;
  };
  auto has_key = [this] {
    std::lock_guard<std::mutex> l(live.media_mutex);
    return live.media.has_key;
  };
  give_key();
  live.note_feed_live(true);
  live.note_feed_live(false);
  clock.advance_ms(59900);
  live.note_feed_live(false);  // rounds with the same value still apply the rule
  EXPECT_TRUE(has_key());
  // 59900 + 100 = 60000 ms since the feed stopped: the key goes at the full minute, not after it.
  clock.advance_ms(100);
  live.note_feed_live(false);
  EXPECT_FALSE(has_key());
  // A feed back before the minute, with the key's connection open, cancels the count.
  give_key();
  live.note_feed_live(true);
  live.note_feed_live(false);
  clock.advance_ms(30000);
  live.note_feed_live(true);
  // 90 seconds have now passed since the feed stopped, so the key would be gone if its return at
  // 30 seconds had only paused the count.
  clock.advance_ms(60000);
  live.note_feed_live(true);
  EXPECT_TRUE(has_key());
}

TEST_F(LiveObject, AnUnreadableFileIsSetAsideWithAWarning) {
  kvtest::write_file(dir.file("remote-bind-live.bin"), "garbage");
  live.load_remote_pairings(on());
  EXPECT_TRUE(live.unreadable_warning);
  EXPECT_FALSE(std::filesystem::exists(dir.file("remote-bind-live.bin")));
  bool kept = false;
  // Only the start of the new name is compared, since a further part follows the last dash; rfind
  // with position 0 is a starts-with test.
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    kept = kept || e.path().filename().string().rfind("remote-bind-live.bin.unreadable-", 0) == 0;
  EXPECT_TRUE(kept);
}

// Tick times mean nothing after a restart, so a pending record's remaining life comes from its
// Unix stamp. With a life of 600 s, an age of 599 s leaves one second, 600 s leaves none, and a
// stamp 5 s in the future is dropped rather than given extra time.
TEST_F(LiveObject, PendingRecordsLoadWithTheRestOfTheirTime) {
  RemoteTable t;
  t.path = dir.file("remote-bind-live.bin");
  const std::uint64_t now_s = static_cast<std::uint64_t>(clock.unix_ms() / 1000);
  RemoteTable n;
  n.records[kA] = record(kA, 1, 1);
  n.records[kA].stamp = now_s - 599;
  n.records[kB] = record(kB, 1, 1);
  n.records[kB].stamp = now_s - 600;
  n.records[kC] = record(kC, 1, 1);
  n.records[kC].stamp = now_s + 5;
  ASSERT_TRUE(save_remote_bind(t, n));
  live.load_remote_pairings(on());
  EXPECT_TRUE(live.is_remote_paired(kA));
  EXPECT_FALSE(live.is_remote_paired(kB));
  EXPECT_FALSE(live.is_remote_paired(kC));
  EXPECT_FALSE(live.is_remote_paired(""));
  clock.advance_ms(1000);
  {
    // The table functions expect the caller to hold the Live lock; the block gives it up before
    // the next call on live.
    std::lock_guard<std::mutex> l(live.mutex);
    expire_remote_windows(live.table, clock.tick_ms());
  }
  EXPECT_FALSE(live.is_remote_paired(kA));
  RemoteTable disk;
  // Expiry has to reach the file as well, or the record would still be there at the next start.
  ASSERT_TRUE(load_remote_bind(disk, t.path));
  EXPECT_TRUE(disk.records.empty());
}

TEST_F(LiveObject, ForgettingTheCurrentRecordEmptiesItAndAdvancesTheRevision) {
  live.load_remote_pairings(on());
  {
    std::lock_guard<std::mutex> l(live.mutex);
    RemoteTable n;
    n.records[kA] = record(kA, 2, 1);
    n.current = kA;
    n.revision = 4;
    // Saving through live.table sets memory and file together, using the path the load put there.
    ASSERT_TRUE(save_remote_bind(live.table, n));
  }
  EXPECT_TRUE(live.forget_remote_pairing(kB));  // no record: nothing to do
  EXPECT_TRUE(live.forget_remote_pairing(kA));
  RemoteTable disk;
  ASSERT_TRUE(load_remote_bind(disk, dir.file("remote-bind-live.bin")));
  EXPECT_TRUE(disk.records.empty());
  EXPECT_EQ(disk.current, "");
  // Up by one from 4, although two calls were made: forgetting the unknown kB succeeds without
  // changing the revision.
  EXPECT_EQ(disk.revision, 5u);
}

TEST(V4ConnStates, KindsAllowedPerState) {
  const struct {
    std::int32_t state;
    const char* kind;
    bool allowed;
  } cases[] = {
      {4, "ping", true},       {4, "bind.play", true},  {4, "bind.ack", true},   {4, "commit.fin", true},
      {4, "status", false},    {4, "rconf", false},     {5, "bind.play", false}, {5, "bind.ack", true},
      {5, "commit.fin", true}, {6, "status", true},     {6, "ping", true},       {6, "bind.ack", false},
      {6, "commit.ok", false}, {6, "rconf", false},     {6, "bind.live", false}, {3, "rconf", false},
      {0, "ping", false},      {7, "ping", false},
  };
  for (const auto& c : cases) EXPECT_EQ(kvr2::kind_allowed(c.state, false, c.kind), c.allowed) << c.state << c.kind;
  EXPECT_TRUE(kvr2::kind_allowed(4, true, "bind.live"));
  EXPECT_FALSE(kvr2::kind_allowed(4, true, "bind.play"));
}

TEST(V4ConnStates, NothingOpensOrSealsBeforeTheLoginAndAFaultClosesForGood) {
  kvr2::V4Conn v;
  std::string out;
  EXPECT_EQ(v.seal("{\"t\":\"rconf\"}"), "");
  EXPECT_FALSE(v.open("{\"t\":\"e4\",\"n\":1,\"d\":\"AAAA\"}", &out));
  EXPECT_EQ(v.state, 7);
  // A second rlogin once the connection has left state 0 is refused.
  EXPECT_EQ(v.rlogin("{\"t\":\"rlogin\"}", {}), "");
  kvr2::V4Conn w;
  // Having left state 0 is not enough for sealing: state 3 still yields an empty string.
  w.state = 3;
  EXPECT_EQ(w.seal("{\"t\":\"ping\"}"), "");
}

}  // namespace
}  // namespace kvrw

namespace kvrw {
namespace {

// Derives key and key id from n, so different numbers never clash: 100 is 0x64 and gives fourteen
// zeros followed by "64".
kvrx::PairingRecord paired(const std::string& name, std::uint8_t n) {
  kvrx::PairingRecord r;
  r.name = name;
  r.key.fill(n);
  r.kid = std::string(14, '0') + "0123456789abcdef"[n >> 4] + "0123456789abcdef"[n & 15];
  return r;
}

class RemotePairResult : public ::testing::Test {
 protected:
  RemotePairResult() { kvlink::pairing_store().set_folder_for_test(dir.path()); }
  ~RemotePairResult() override {
    // The list is emptied while the store still points at the temporary folder. In the other
    // order, the empty list would be written outside it.
    kvlink::pairing_store().save_pairing_list(kvrx::state(), {});
    kvlink::pairing_store().set_folder_for_test({});
  }
  // Copies the names in list order under the state's lock, so tests can check position as well as
  // spelling.
  std::vector<std::string> names() {
    std::lock_guard<std::mutex> l(kvrx::state().mutex);
    std::vector<std::string> out;
    for (const auto& p : kvrx::state().paired_pcs) out.push_back(p.name);
    return out;
  }
  kvtest::TempDir dir;
};

TEST_F(RemotePairResult, NamesStayUniqueAndAClashPastNinetyNineIsRefused) {
  ASSERT_TRUE(kvlink::pairing_store().save_pairing_list(kvrx::state(), {paired("Studio", 1), paired("Studio (2)", 2)}));
  const kvrx::PairingRecord a = paired("", 9);
  ASSERT_TRUE(remote_pair_result(a.kid, a.key.data(), "Studio", true));
  // "Studio" and "Studio (2)" are taken, so the new pairing gets the next free number, and it goes
  // to the front of the list.
  EXPECT_EQ(names(), (std::vector<std::string>{"Studio (3)", "Studio", "Studio (2)"}));
  // The same key id paired again replaces its record, whose name no longer counts as taken.
  ASSERT_TRUE(remote_pair_result(a.kid, a.key.data(), "Studio", true));
  EXPECT_EQ(names(), (std::vector<std::string>{"Studio (3)", "Studio", "Studio (2)"}));
  // The Remote login's check: the key must be the stored one.
  EXPECT_TRUE(remote_pair_result(a.kid, a.key.data(), "", false));
  // Supplies a key that does not belong to a.kid and a key id that is not in the list; either one
  // must fail the check.
  const kvrx::PairingRecord other = paired("", 10);
  EXPECT_FALSE(remote_pair_result(a.kid, other.key.data(), "", false));
  EXPECT_FALSE(remote_pair_result(other.kid, other.key.data(), "", false));

  std::vector<kvrx::PairingRecord> full = {paired("X", 100)};
  // Takes every name from "X" to "X (99)": 1 + 98 = 99 records. The numbers run up to 199, which
  // still fits the byte and stays clear of a's 9.
  for (int n = 2; n <= 99; ++n) full.push_back(paired("X (" + std::to_string(n) + ")", static_cast<std::uint8_t>(100 + n)));
  ASSERT_TRUE(kvlink::pairing_store().save_pairing_list(kvrx::state(), full));
  EXPECT_FALSE(remote_pair_result(a.kid, a.key.data(), "X", true));
  // The refused pairing neither adds a record nor pushes out an old one.
  EXPECT_EQ(names().size(), 99u);
}

}  // namespace
}  // namespace kvrw
