/*
 * These tests drive the pairing exchange over loopback connections from two kinds of peer. The
 * first group runs an independent sender with options that spoil one step, then checks its answer
 * against the receiver's shared state and log. The second group scripts the peer in-process on a
 * manual clock, with the receiver on its own thread, to reach time-outs and overlapping exchanges.
 * State is read under the harness mutex, and source addresses are varied on purpose, because wrong
 * tries are counted both per address and per window.
 */
#include "receiver/link/pairing_exchange.h"

#include <gtest/gtest.h>

#include <atomic>

#include <thread>

#include "receiver/core/files.h"
#include "receiver/core/hex_base64.h"
#include "receiver/core/json_flat.h"
#include "receiver/link/link_test_support.h"
#include "receiver/link/pairing_keys.h"
#include "receiver/link/pairing_test_support.h"
#include "testing/manual_clock.h"

namespace {

using kvlinktest::PairingHarness;
using kvlinktest::SenderRun;

// The text form is what the sender connects from and the numeric form below is the key in the
// attempts map; the same `last` gives the same address in both.
std::string source(int last) { return "127.0.0." + std::to_string(last); }
std::uint32_t address(int last) { return kvlinktest::loopback(static_cast<std::uint8_t>(last)); }

// Returns a copy taken under the lock. It uses find and not operator[], so asking about an unknown
// address gives zero counts without adding an entry.
kvrx::PairingAttempts attempts_of(PairingHarness& h, int last) {
  std::lock_guard<std::mutex> l(h.st.mutex);
  auto it = h.st.attempts_by_address.find(address(last));
  return it == h.st.attempts_by_address.end() ? kvrx::PairingAttempts{} : it->second;
}

// --- with the independent sender ---------------------------------------------------------------

TEST(PairingWithSender, RightCodePairsAndBothSidesHoldTheSameKeys) {
  PairingHarness h;
  h.open_window();
  const SenderRun run = h.run_sender(h.code());
  // rfind with position 0 is a prefix test: the result must begin with "done", and the fields
  // follow it.
  ASSERT_EQ(run.result.rfind("done", 0), 0u) << run.result;
  EXPECT_EQ(run.field("name"), "Streaming");  // the name field stops at the blank
  EXPECT_EQ(run.field("port"), "9010");

  std::lock_guard<std::mutex> l(h.st.mutex);
  ASSERT_EQ(h.st.paired_pcs.size(), 1u);
  const auto& pc = h.st.paired_pcs[0];
  EXPECT_EQ(pc.name, "Gaming Rig");
  // The sender worked out its key, key id and passphrase by itself, so these comparisons show that
  // both sides derived the same values and not merely that the exchange ended well.
  EXPECT_EQ(kvcore::hex_encode(pc.key.data(), 32), run.field("key"));
  EXPECT_EQ(pc.kid, run.field("kid"));
  EXPECT_EQ(kvlink::srt_passphrase_text(pc.key.data()), run.field("pass"));
  EXPECT_EQ(run.field("pass").size(), 32u);
  EXPECT_TRUE(h.st.paired);
  EXPECT_EQ(h.st.active_name, "Gaming Rig");
  EXPECT_EQ(h.st.active_pairing_key, pc.key);
  EXPECT_FALSE(h.st.pairing_open);
  EXPECT_TRUE(h.st.pairing_code.empty());
  EXPECT_EQ(h.st.pairing_conn, 0);
  EXPECT_EQ(h.st.pairing_generation, 1u);
  // With no other PC sending, the new one becomes active at once, and that switch is reported a
  // single time.
  EXPECT_EQ(h.sender_changes.load(), 1);
  EXPECT_TRUE(kvtest::exists(kvcore::data_dir() + "/receiver-pair-v2.bin"));
}

TEST(PairingWithSender, OtherMediaPortIsInTheFinishCode) {
  PairingHarness h;
  {
    std::lock_guard<std::mutex> l(h.st.mutex);
    // Set before the sender runs, because the receiver reads the port from the state when it
    // stores the pairing and puts that value in both the finish code and p2.done.
    h.st.media_port = 9123;
  }
  h.open_window();
  const SenderRun run = h.run_sender(h.code(), {"--name", "Desk"});
  ASSERT_EQ(run.result.rfind("done", 0), 0u) << run.result;
  EXPECT_EQ(run.field("port"), "9123");
}

TEST(PairingWithSender, WrongDigitAtEachStepCountsAWrongCodeAndReplacesTheCode) {
  PairingHarness h;
  h.open_window();
  // Each step comes from its own address, 11 to 16, so none gets near the three-try limit. The six
  // failures together also stay below the nine that close the window.
  for (int step = 1; step <= 6; ++step) {
    SCOPED_TRACE(step);
    const std::string before = h.code();
    const SenderRun run = h.run_sender(before, {"--wrong-digit", std::to_string(step)}, source(10 + step));
    EXPECT_EQ(run.result, "p2.fail");
    int answers = 0;
    for (const auto& m : run.received) answers += kvcore::json_scan_string(m, "t") == "p2.r";
    // With digit 4 wrong, the receiver answers digits 1 to 4, then finds that opening 4 does not
    // fit the commitment and stops: four p2.r messages.
    EXPECT_EQ(answers, step);  // the receiver stops at the first wrong digit
    const auto a = attempts_of(h, 10 + step);
    EXPECT_EQ(a.wrong_codes, 1);
    EXPECT_EQ(a.early_failures, 0);
    std::lock_guard<std::mutex> l(h.st.mutex);
    EXPECT_EQ(h.st.pairing_wrong, static_cast<std::uint32_t>(step));
    EXPECT_TRUE(h.st.pairing_open);
    EXPECT_EQ(h.st.pairing_code.size(), 6u);
    EXPECT_NE(h.st.pairing_code, before);
    EXPECT_EQ(h.st.pairing_conn, 0);
  }
  EXPECT_NE(h.log().find("the streaming PC shows a NEW code"), std::string::npos);
}

// These failures come after at least one digit was revealed, so they cost a wrong code even where
// the digits themselves were right. With the bad finish code, all six digits match and the last
// check fails.
TEST(PairingWithSender, LateStepFailuresCountAsWrongCodes) {
  struct Case {
    std::vector<std::string> args;
    const char* reason;
  };
  const Case cases[] = {
      {{"--omit-c", "5"}, "no commitment"},
      {{"--wrong-index", "3"}, "no opening"},
      {{"--bad-fin"}, "bad finish"},
  };
  int last = 30;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    // A new harness for each case keeps counts and log lines apart, so the reason found in the log
    // belongs to this case.
    PairingHarness h;
    h.open_window();
    const std::string before = h.code();
    EXPECT_EQ(h.run_sender(before, c.args, source(++last)).result, "p2.fail");
    EXPECT_EQ(attempts_of(h, last).wrong_codes, 1);
    EXPECT_NE(h.code(), before);
    EXPECT_NE(h.log().find(std::string("attempt failed (") + c.reason + ")"), std::string::npos) << h.log();
  }
}

TEST(PairingWithSender, BadPublicKeysAreEarlyFailuresThatKeepTheCode) {
  const std::string good_x = "6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296";  // P-256 G.x
  // The first three fail in hex decoding: one digit short, one too many, and a character that is
  // not hex. The last two have the right 128 digits and must be turned down by the key agreement.
  const std::string cases[] = {
      std::string(127, 'a'),
      std::string(129, 'a'),
      std::string(127, 'a') + "g",
      std::string(128, '0'),                   // all zero
      good_x + std::string(63, '0') + "1",     // G.x with a y that is not on the curve
  };
  PairingHarness h;
  h.open_window();
  const std::string code = h.code();
  int n = 0;
  for (const auto& pub : cases) {
    SCOPED_TRACE(pub);
    // The address cycles through 40 to 43. Cases 0 and 4 share address 40, which is why two early
    // failures are expected there below.
    EXPECT_EQ(h.run_sender(code, {"--pub", pub}, source(40 + n % 4)).result, "p2.fail");
    ++n;
  }
  // No digit had been answered, so the code on show was not spent and must be the same after five
  // failures.
  EXPECT_EQ(h.code(), code);
  std::lock_guard<std::mutex> l(h.st.mutex);
  EXPECT_EQ(h.st.pairing_wrong, 0u);
  EXPECT_EQ(h.st.attempts_by_address[address(40)].early_failures, 2);
  EXPECT_EQ(h.st.attempts_by_address[address(40)].wrong_codes, 0);
}

TEST(PairingWithSender, ThreeWrongCodesCloseTheWindowForThatAddressOnly) {
  PairingHarness h;
  h.open_window();
  // h.code() is read again for each try, since a wrong code replaces the one on show.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(h.run_sender(h.code(), {"--wrong-digit", "1"}, source(50)).result, "p2.fail");
  EXPECT_NE(h.log().find("that PC is stopped after 3 wrong tries"), std::string::npos);
  // The current, correct code is used here, so the refusal comes from the address and not from the
  // digits. The next line pairs from another address in the same window, which shows that the
  // window itself is still open.
  EXPECT_EQ(h.run_sender(h.code(), {}, source(50)).result, "p2.closed");
  EXPECT_EQ(h.run_sender(h.code(), {}, source(51)).result.rfind("done", 0), 0u);
}

TEST(PairingWithSender, NineWrongCodesCloseTheWindow) {
  PairingHarness h;
  h.open_window();
  // One wrong try from each of nine addresses, 60 to 68, so no address is blocked and the limit
  // reached is the window's own.
  for (int i = 0; i < 9; ++i)
    EXPECT_EQ(h.run_sender(h.code(), {"--wrong-digit", "2"}, source(60 + i)).result, "p2.fail");
  {
    std::lock_guard<std::mutex> l(h.st.mutex);
    EXPECT_FALSE(h.st.pairing_open);
    EXPECT_TRUE(h.st.pairing_code.empty());
    EXPECT_EQ(h.st.failed_attempts, 9);
    EXPECT_EQ(h.st.window_attempts, 9);
    EXPECT_EQ(h.st.pairing_starts, 9);
  }
  EXPECT_NE(h.log().find("pairing: 9 failed attempts, pairing closed (press New code)"), std::string::npos);
  // The code was emptied when the window closed, so any six digits serve here; the exchange is
  // refused before they are looked at.
  EXPECT_EQ(h.run_sender("123456", {}, source(70)).result, "p2.closed");
}

TEST(PairingWithSender, ClosedOrExpiredWindowAnswersClosedAndCountsNothing) {
  PairingHarness h;
  // No window has been opened yet, so this covers the closed case; the expired one follows.
  EXPECT_EQ(h.run_sender("123456").result, "p2.closed");
  h.open_window();
  {
    std::lock_guard<std::mutex> l(h.st.mutex);
    h.st.pairing_until = PairingHarness::now() - 1;  // still "open", but its 600 s are over
  }
  EXPECT_EQ(h.run_sender(h.code()).result, "p2.closed");
  std::lock_guard<std::mutex> l(h.st.mutex);
  // An empty map shows that a refused start does not even create an entry for its address.
  EXPECT_TRUE(h.st.attempts_by_address.empty());
  EXPECT_EQ(h.st.pairing_starts, 0);
  EXPECT_EQ(h.st.window_attempts, 0);
}

// The three pairings build on one another in a single harness: the first stored name is the one
// the second has to avoid. A window closes on success, so each pairing opens its own.
TEST(PairingWithSender, NamesAreStoredCleanedAndMadeUnique) {
  PairingHarness h;
  // Quotes, a backslash and control bytes go; the finish code is over the cleaned name.
  h.open_window();
  ASSERT_EQ(h.run_sender(h.code(), {"--name-hex", "5374225c75016469096f"}, source(80)).result.rfind("done", 0), 0u);
  // A second "Studio" becomes "Studio (2)".
  h.open_window();
  ASSERT_EQ(h.run_sender(h.code(), {"--name", "Studio"}, source(81)).result.rfind("done", 0), 0u);
  // 70 bytes ending in two-byte characters: cut to 63 bytes on a character boundary.
  std::string long_hex;
  for (int i = 0; i < 61; ++i) long_hex += "41";
  // The 61 single bytes and one two-byte character make 63. A second such character would need 65,
  // so the cut falls after the first.
  for (int i = 0; i < 4; ++i) long_hex += "c3a9";
  h.open_window();
  ASSERT_EQ(h.run_sender(h.code(), {"--name-hex", long_hex}, source(82)).result.rfind("done", 0), 0u);

  std::lock_guard<std::mutex> l(h.st.mutex);
  ASSERT_EQ(h.st.paired_pcs.size(), 3u);
  // Each new PC became active and went to the front, so the list runs from the newest pairing to
  // the oldest.
  EXPECT_EQ(h.st.paired_pcs[0].name, std::string(61, 'A') + "\xc3\xa9");  // 63 bytes
  EXPECT_EQ(h.st.paired_pcs[1].name, "Studio (2)");
  EXPECT_EQ(h.st.paired_pcs[2].name, "Studio");
}

TEST(PairingWithSender, ANameTakenHundredTimesIsRefusedWithoutCounting) {
  PairingHarness h;
  {
    std::lock_guard<std::mutex> l(h.st.mutex);
    // Fills every name the receiver may try: "Studio" itself for n = 1, then "Studio (2)" up to
    // "Studio (99)". The differing first key byte gives the records different keys.
    for (int n = 1; n <= 99; ++n) {
      kvrx::PairingRecord r;
      r.name = n == 1 ? std::string("Studio") : "Studio (" + std::to_string(n) + ")";
      r.key[0] = static_cast<std::uint8_t>(n);
      r.kid = kvlink::key_id_text(r.key.data());
      h.st.paired_pcs.push_back(r);
    }
  }
  h.open_window();
  const std::string code = h.code();
  EXPECT_EQ(h.run_sender(code, {"--name", "Studio"}).result, "p2.fail");
  // The digits were right and only the name was refused, so the code is kept, nothing is counted
  // and no pairing file is written.
  EXPECT_EQ(h.code(), code);
  std::lock_guard<std::mutex> l(h.st.mutex);
  EXPECT_EQ(h.st.paired_pcs.size(), 99u);
  EXPECT_EQ(h.st.pairing_wrong, 0u);
  EXPECT_TRUE(h.st.pairing_open);
  EXPECT_FALSE(kvtest::exists(kvcore::data_dir() + "/receiver-pair-v2.bin"));
}

TEST(PairingWithSender, WhileTheActivePcSendsTheNewOneStaysInactive) {
  PairingHarness h;
  h.open_window();
  ASSERT_EQ(h.run_sender(h.code(), {"--name", "First"}, source(90)).result.rfind("done", 0), 0u);
  {
    std::lock_guard<std::mutex> l(h.st.mutex);
    // Marks the active PC as sending, which makes the receiver treat it as busy when the next
    // pairing is stored.
    h.st.feed_state = 1;
  }
  h.open_window();
  ASSERT_EQ(h.run_sender(h.code(), {"--name", "Second"}, source(91)).result.rfind("done", 0), 0u);
  std::lock_guard<std::mutex> l(h.st.mutex);
  ASSERT_EQ(h.st.paired_pcs.size(), 2u);
  EXPECT_EQ(h.st.paired_pcs[0].name, "First");
  EXPECT_EQ(h.st.active_name, "First");
  // A pairing that stays inactive goes behind the active PC and not to the front. The window
  // closes all the same, because the pairing did succeed.
  EXPECT_EQ(h.st.paired_pcs[1].name, "Second");
  EXPECT_FALSE(h.st.pairing_open);
}

TEST(PairingWithSender, AFailedSaveAnswersFailAndKeepsTheWindow) {
  PairingHarness h;
  h.open_window();
  const std::string code = h.code();
  ASSERT_FALSE(kvcore::data_dir().empty());
  kvtest::Child holder({kvtest::helper_program("kv_file_tool"), "hold-lock", kvcore::data_dir(),
                        "rxpair-write.lock", "20000"});
  // Waiting for this line makes sure the other process holds the lock before the sender starts;
  // otherwise the save could get in first and succeed.
  ASSERT_EQ(holder.read_line(), "locked");
  EXPECT_EQ(h.run_sender(code).result, "p2.fail");
  EXPECT_NE(h.log().find("WARNING: the pairing list is busy (busy): nothing saved, try again"), std::string::npos);
  // A save that fails is not a wrong guess: the same code stays on show for another try, and the
  // pairing slot is free again.
  EXPECT_EQ(h.code(), code);
  std::lock_guard<std::mutex> l(h.st.mutex);
  EXPECT_TRUE(h.st.paired_pcs.empty());
  EXPECT_EQ(h.st.pairing_wrong, 0u);
  EXPECT_EQ(h.st.pairing_conn, 0);
}

// --- timing and concurrency, with a scripted peer on an injected clock --------------------------

// The gaming PC's messages, made with this program's own pairing maths: these tests are about
// time-outs and the window, which the independent sender above cannot drive on a manual clock.
class ScriptedPeer {
 public:
  explicit ScriptedPeer(kvtest::ManualClock& clock) : clock_(clock), pair_(kvlinktest::make_pair()) {
    pair_.server.set_nonblocking(true);
  }
  // The client side is closed first so that a receiver still waiting for a message sees the
  // connection end and its thread can be joined. Destroying a joinable std::thread would end the
  // program.
  ~ScriptedPeer() {
    pair_.client.close();
    if (thread_.joinable()) thread_.join();
  }

  void start(PairingHarness& h, std::int32_t conn_no) {
    ASSERT_TRUE(pair_.ok);
    ASSERT_TRUE(kvcore::ecdh_p256_keypair(own_));
    // Kept in a member because the exchange takes it as a string_view and reads it on the other
    // thread, after this function has returned.
    start_ = "{\"t\":\"p2.start\",\"pub\":\"" + kvcore::hex_encode(own_.pub, 64) + "\"}";
    thread_ = std::thread([this, &h, conn_no] {
      kvlink::Conn conn(pair_.server, &h.stop, clock_);
      kvlink::PairingExchangeEnv env;
      env.state = &h.st;
      env.clock = &clock_;
      env.stop = &h.stop;
      env.store = &h.store;
      // Every scripted peer reports address 1, so the tests look up its counts with attempts_of(h,
      // 1).
      result_ = kvlink::pair_exchange(conn, start_, conn_no, kvlinktest::loopback(1), env);
      // Stored after result_, so a thread that sees done_ true can also read the result.
      done_ = true;
    });
  }
  // The next message, or empty after ms of real time.
  std::string next(std::int64_t ms = 3000) {
    std::string line = kvlinktest::read_line(pair_.client, ms);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    return line;
  }
  std::string kind(const std::string& m) { return kvcore::json_scan_string(m, "t"); }
  // Must succeed before commit, which uses the derived schedule. The sender's key goes first in
  // the derivation, the same order the receiver uses.
  bool take_pub(const std::string& m) {
    std::uint8_t pr[64], z[32];
    if (!kvlink::hex_decode_exact(kvcore::json_scan_string(m, "pub"), pr, 64)) return false;
    return kvcore::ecdh_p256_agree(own_, pr, z) && kvlink::pair_derive_keys(own_.pub, pr, z, schedule_);
  }
  // Overwrites nonce_ with a value made from the digit number: bytes of 7 for digit 1, 14 for
  // digit 2. The nonce therefore has to be sent before the next commitment is made.
  std::string commit(int i, char digit) {
    std::uint8_t c[32];
    for (auto& b : nonce_) b = static_cast<std::uint8_t>(i * 7);
    kvlink::pair_commit_mac(schedule_.commit, i, digit, nonce_, c);
    return kvcore::hex_encode(c, 32);
  }
  void send(const std::string& m) { ASSERT_TRUE(kvlinktest::send_text(pair_.client, m + "\n")); }
  void send_c(char digit) { send("{\"t\":\"p2.c\",\"i\":1,\"c\":\"" + commit(1, digit) + "\"}"); }
  // The opening of digit i with the commitment of digit i+1.
  void send_o(int i, char next_digit) {
    // Encoded before commit(i + 1) below replaces nonce_. For i = 1, the message opens with bytes
    // of 7 while its new commitment is made with bytes of 14.
    const std::string n = kvcore::hex_encode(nonce_, 16);
    send("{\"t\":\"p2.o\",\"i\":" + std::to_string(i) + ",\"n\":\"" + n + "\",\"c\":\"" + commit(i + 1, next_digit) +
         "\"}");
  }
  // The exchange's result once it has ended. One that waits on a clock the test no longer moves
  // is ended by closing the peer's side, and counts as a failure, rather than hanging the test.
  bool finish() {
    // Up to 6000 rounds of 5 ms, about 30 s of real time.
    for (int i = 0; i < 6000 && !done_.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!done_.load()) {
      ADD_FAILURE() << "the exchange did not end";
      pair_.client.close();
    }
    if (thread_.joinable()) thread_.join();
    return result_;
  }

 private:
  kvtest::ManualClock& clock_;
  kvlinktest::SocketPair pair_;
  kvcore::EcdhKeyPair own_;
  kvlink::PairSchedule schedule_;
  std::uint8_t nonce_[16] = {};
  std::string start_;
  std::thread thread_;
  std::atomic<bool> done_{false};
  bool result_ = false;
};

class PairingTiming : public ::testing::Test {
 protected:
  PairingTiming() : h(false) {
    std::lock_guard<std::mutex> l(h.st.mutex);
    // The window is opened with the manual clock's time, since its expiry is compared with the
    // same clock during the exchange.
    kvlink::open_pairing_window_new_code(h.st, static_cast<double>(clock.mono_ns()) / 1e9);
    code = h.st.pairing_code;
  }
  kvtest::ManualClock clock;
  PairingHarness h;
  std::string code;
};

TEST_F(PairingTiming, EachMessageHasFiveSeconds) {
  ScriptedPeer p(clock);
  p.start(h, 1);
  ASSERT_EQ(p.kind(p.next()), "p2.pub");
  // Sending p2.pub, the receiver next reads the clock for the exchange's time left, then for its
  // wait's deadline, then once a round while it waits: three reads after this point mean the
  // deadline is taken.
  ASSERT_TRUE(clock.wait_reads(clock.reads(), 3));
  // 4900 ms is still inside the 5000 ms limit, and the further 200 ms make 5100, just past it.
  clock.advance_ms(4900);
  EXPECT_EQ(p.next(300), "");  // still waiting
  clock.advance_ms(200);
  EXPECT_EQ(p.kind(p.next()), "p2.fail");
  EXPECT_FALSE(p.finish());
  EXPECT_EQ(attempts_of(h, 1).early_failures, 1);  // no digit had been revealed
}

TEST_F(PairingTiming, TheWholeExchangeHasTwentySeconds) {
  ScriptedPeer p(clock);
  p.start(h, 1);
  const std::string pub = p.next();
  ASSERT_TRUE(p.take_pub(pub));
  // Steps of 4 s stay under the 5 s message limit. The commitment goes out at 4 s and openings 1
  // to 3 at 8, 12 and 16 s, so only the limit on the whole exchange can end this run.
  clock.advance_ms(4000);
  p.send_c(code[0]);
  for (int i = 1; i <= 3; ++i) {
    ASSERT_EQ(p.kind(p.next()), "p2.r") << i;
    clock.advance_ms(4000);
    // Position i counts from 0, so code[i] is digit i + 1, the one this opening commits to.
    p.send_o(i, code[static_cast<std::size_t>(i)]);
  }
  ASSERT_EQ(p.kind(p.next()), "p2.r");  // digit 4, sent 16 s in: 4 s remain, not 5
  // Brings the clock to exactly 20 s. The exchange ends whether the receiver was already waiting
  // or only now works out its time left.
  clock.advance_ms(4000);
  EXPECT_EQ(p.kind(p.next()), "p2.fail");
  EXPECT_FALSE(p.finish());
  EXPECT_EQ(attempts_of(h, 1).wrong_codes, 1);
}

TEST_F(PairingTiming, ASecondStartIsBusyAndNewCodeEndsTheRunningExchange) {
  ScriptedPeer first(clock);
  first.start(h, 1);
  ASSERT_TRUE(first.take_pub(first.next()));
  first.send_c(code[0]);
  ASSERT_EQ(first.kind(first.next()), "p2.r");

  ScriptedPeer second(clock);
  second.start(h, 2);
  // The first exchange still holds the slot as connection 1, so the second is turned away without
  // disturbing it.
  EXPECT_EQ(second.kind(second.next()), "p2.busy");
  EXPECT_FALSE(second.finish());

  {
    std::lock_guard<std::mutex> l(h.st.mutex);
    kvlink::open_pairing_window_new_code(h.st, static_cast<double>(clock.mono_ns()) / 1e9);
  }
  // This opening is correct, so digit 1 passes. The receiver notices the new code when it asks for
  // digit 2, and ends with p2.closed and not p2.fail.
  first.send_o(1, code[1]);
  EXPECT_EQ(first.kind(first.next()), "p2.closed");
  EXPECT_FALSE(first.finish());
  std::lock_guard<std::mutex> l(h.st.mutex);
  // The abandoned exchange must leave no mark on the new window: no wrong try, still open, and the
  // slot free.
  EXPECT_EQ(h.st.pairing_wrong, 0u);
  EXPECT_TRUE(h.st.pairing_open);
  EXPECT_EQ(h.st.pairing_conn, 0);
}

}  // namespace
