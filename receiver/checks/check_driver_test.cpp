/*
 * Runs CheckDriver against a Rig, which owns the state, hold and result objects and answers the
 * driver's calls from plain members. A test sets those members, sends one or more messages and
 * compares the check.result, the arguments posted and the locks and holds left behind. The clock
 * stands still unless a test moves it, so deadlines come out as exact numbers. Table tests build a
 * new Rig for a row, except where a later step depends on what an earlier one stored. Texts,
 * tickets and music words are tested without a driver.
 */
#include "receiver/checks/check_driver.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kvchecks {
namespace {

constexpr std::uint64_t k_s = 1'000'000'000ull;
constexpr std::uint64_t k_gen = 0x2a;  // the OBS generation the block gives

// CheckEnv::recording is a plain function pointer and cannot capture a Rig, so the flag is global.
// The Rig constructor clears it, which means a test has to set it after building its Rig.
bool g_recording = false;
bool recording() { return g_recording; }

// A receiver with one active gaming PC and a live feed, and a plug-in that answers as scripted.
struct Rig {
  kvrx::State st;
  kvcapture::CheckHolds holds;
  kvcapture::TestSoundChecks checks;
  MusicCheckResult music;
  std::uint64_t now = 100 * k_s;
  // The shift binds tighter than the or, so this is generation 42 in the high half and state 1,
  // the one a start needs, in the low half.
  std::uint64_t obs = k_gen << 32 | 1;
  bool lock_free = true;
  std::uint64_t lock_deadline = 0;
  int lock_taken = 0, lock_released = 0;
  PluginStep answer;       // what the plug-in answers
  std::string slot_b;      // the reply slot's text
  std::vector<std::string> posted;
  std::uint64_t advance_on_ask = 0;  // the clock moves this far while the plug-in works
  bool hold_live_during_ask = false;
  std::optional<std::uint64_t> env_obs_after;  // OBS as it reads once the plug-in answered
  std::optional<std::int32_t> feed_after;      // the feed generation once the plug-in answered
  std::unique_ptr<CheckDriver> driver;
  // Matches the Rig's paired PC by kid and its pairing generation by the 5. A test makes the
  // sender inactive by changing one of the two in the state.
  const kvrx::SenderRef me{"00112233aabbccdd", 5};

  // The functions below capture `this`, so the Rig has to stay at one address while its driver is
  // in use. `driver` is declared after the objects CheckEnv points to and is therefore destroyed
  // before them.
  Rig() {
    g_recording = false;
    st.paired = true;
    kvrx::PairingRecord pc;
    pc.kid = me.kid;
    st.paired_pcs.push_back(pc);
    st.pairing_generation = 5;
    st.feed_state = 1;
    st.feed_generation = 7;
    st.feed_pc_generation = 5;
    answer.posted = answer.answered = true;
    answer.code = 1;
    answer.session_id = 3;
    answer.request_id = 9;
    CheckEnv env;
    env.state = &st;
    env.now_ns = [this] { return now; };
    env.obs_read = [this](std::uint64_t) { return obs; };
    // Records the deadline on every try but counts only a lock that was given, so taken and
    // released can be compared even when the lock is refused.
    env.lock_take = [this](std::uint64_t deadline) {
      lock_deadline = deadline;
      if (lock_free) ++lock_taken;
      return lock_free;
    };
    env.lock_release = [this] { ++lock_released; };
    // The order matters: the hold is looked at first, then the clock, OBS and the feed change. The
    // driver's checks before the call see the old values and those after it the new ones.
    env.ask = [this](const std::string& argument, const kvrx::SenderRef&) {
      posted.push_back(argument);
      hold_live_during_ask = kvcapture::check_holds_live(holds, static_cast<std::int64_t>(now));
      now += advance_on_ask;
      if (env_obs_after) obs = *env_obs_after;
      if (feed_after) st.feed_generation = *feed_after;
      PluginStep s = answer;
      // Stamped after the clock moved and not zero, so the driver starts a stream baseline from
      // this time and not from its own reading.
      s.request_ns = now;
      return s;
    };
    env.reply = [this](const PluginStep&) { return slot_b; };
    env.holds = &holds;
    env.checks = &checks;
    env.recording = recording;
    env.music = &music;
    driver = std::make_unique<CheckDriver>(std::move(env));
  }
  std::string run(std::string_view kind, const std::string& text) { return driver->run(kind, text, me); }
};

// Builds the expected text with the driver's own function; CheckTexts spells the full JSON out
// once, so the format is still pinned down.
std::string result(int code, std::uint32_t id, std::uint64_t deadline = 0, std::uint32_t context = 0,
                   std::uint32_t feed = 0) {
  return check_result_json(code, id, deadline, context, feed);
}

// A result with a member put in before its closing brace.
std::string with(std::string out, const std::string& member) { return out.insert(out.size() - 1, member); }

const std::string k_uuid = "0123abcd-4567-89ef-0123-456789abcdef";
// Context 42 and feed 7 are the Rig's own OBS and feed generations, so the start stores a baseline
// and a later sample finds it current.
const std::string k_stream = R"({"t":"check.start","id":7,"kind":"stream","context":42,"feed":7})";
const std::string k_music = R"({"t":"check.start","id":8,"kind":"music","context":42,"feed":7,"local_music":true})";

// Codes 0 and 18 lie on either side of the known range and get the default text. The last case
// uses the largest 32-bit ID and 64-bit deadline to show that neither is cut or turned negative.
TEST(CheckTexts, EveryCodeHasItsText) {
  EXPECT_EQ(check_texts(1), "");
  EXPECT_EQ(check_texts(5), "Stop active OBS outputs and close the LIVE Studio projector before running the check.");
  EXPECT_EQ(check_texts(16), "The check request is invalid.");
  EXPECT_EQ(check_texts(0), "OBS did not complete the check. Try again.");
  EXPECT_EQ(check_texts(18), "OBS did not complete the check. Try again.");
  EXPECT_EQ(check_result_json(8, 4294967295u, 18446744073709551615ull, 1, 2),
            "{\"t\":\"check.result\",\"id\":4294967295,\"code\":8,\"deadline_ns\":18446744073709551615,"
            "\"context\":1,\"feed\":2,\"why\":\"OBS or another check is busy. Try again.\"}");
}

TEST(CheckTicket, TextsAndTheirParse) {
  CheckTicket t{'S', 7, 0x2a, 7, ""};
  EXPECT_EQ(ticket_text(t), "S000000070000002a00000007");
  t.uuid = k_uuid;
  const std::string long_text = ticket_text(t);
  EXPECT_EQ(long_text.size(), 61u);
  CheckTicket back;
  ASSERT_TRUE(parse_ticket(long_text, back));
  EXPECT_EQ(back.uuid, k_uuid);
  EXPECT_EQ(back.context, 0x2au);
  struct Case {
    std::string text;
    bool ok;
  };
  // The refused rows cover ID 0, an upper-case digit, a character too many or too few, an unknown
  // kind, empty text, a feed of 0, and 36 characters that are no lower-case uuid.
  const Case cases[] = {
      {"P00000001", true},        {"C0000ffff", true},          {"P00000000", false},   {"P0000000A", false},
      {"P000000010", false},      {"X00000001", false},         {"P0000001", false},    {"", false},
      {"M000000070000002a0000000", false},                      {"M000000070000002a00000000", false},
      {"S000000070000002a00000007" + std::string(36, 'a'), false},
      {"S000000070000002a00000007" + std::string("0123ABCD-4567-89ef-0123-456789abcdef"), false},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_ticket(c.text, back), c.ok) << c.text;
}

TEST(MusicWord, Validation) {
  struct Case {
    std::string text;
    bool ok;
  };
  // Third word 0x3f00 has the highest upper part that passes, and 0x4000 is the first value past
  // the limit. A phase over 4, a zero first or second word and a length of 24 or 26 are refused
  // too.
  const Case cases[] = {
      {"4000000010000000200000102", true},   // phase 4, mode 2, upper part 1
      {"0000000010000000200003f0f", false},  // bits 4-7 set
      {"5000000010000000200000000", false},  // phase 5
      {"1000000010000000200000013", false},  // W2 0x13: bit 4 and mode 3
      {"1000000010000000200000003", false},  // mode 3
      {"1000000010000000200004000", false},  // W2 0x4000
      {"1000000010000000200003f00", true},   // W2 0x3f00
      {"1000000000000000200000000", false},  // W0 0
      {"1000000010000000000000000", false},  // W1 0
      {"10000000100000002000000001", false}, // 26 characters
      {"100000001000000020000000", false},   // 24 characters
      {"1000000A10000000200000000", false},  // upper-case digit
  };
  for (const Case& c : cases) {
    MusicWord w;
    EXPECT_EQ(parse_music_word(c.text, w), c.ok) << c.text;
  }
  MusicWord w;
  // 0x102 splits into flags 2 and upper 1, and writing the word again gives the same 25
  // characters, so nothing is lost between parsing a sample and posting it.
  ASSERT_TRUE(parse_music_word("4000000010000000200000102", w));
  EXPECT_EQ(w.phase, 4);
  EXPECT_EQ(w.flags, 2u);
  EXPECT_EQ(w.upper, 1u);
  EXPECT_EQ(music_word_text(w), "4000000010000000200000102");
}

TEST(CheckDriver, Prepare) {
  struct Case {
    std::uint64_t obs;
    int feed_state;
    bool active;
    std::string want;
  };
  // States 7, 4 and 3 come with generation 0 and still give their own code, because the state is
  // judged before the generation. State 1 with generation 0 is the row that reaches code 10.
  const Case cases[] = {
      {k_gen << 32 | 1, 1, true, result(1, 0, 0, 0x2a, 7)},
      {k_gen << 32 | 5, 1, true, result(5, 0)},
      {k_gen << 32 | 6, 1, true, result(6, 0)},
      {7, 1, true, result(7, 0)},
      {4, 1, true, result(4, 0)},
      {3, 1, true, result(3, 0)},
      {1, 1, true, result(10, 0)},
      {k_gen << 32 | 1, 2, true, result(11, 0)},
      {k_gen << 32 | 1, 1, false, result(9, 0)},
  };
  for (const Case& c : cases) {
    Rig r;
    r.obs = c.obs;
    r.st.feed_state = c.feed_state;
    // The sender still carries generation 5, so moving the state to 6 makes it inactive.
    if (!c.active) r.st.pairing_generation = 6;
    EXPECT_EQ(r.run("check.prepare", "{\"t\":\"check.prepare\"}"), c.want) << c.obs;
    EXPECT_TRUE(r.posted.empty());
  }
}

TEST(CheckDriver, BadRequestsGiveCode16WithoutAsking) {
  struct Case {
    std::string kind, text;
    std::uint32_t id;
  };
  // The last column is the ID expected back: 0 while the message has not given a usable one, 7
  // once it has. The final row has a good ID but an unknown kind, which is refused before the JSON
  // is parsed, so it expects 0.
  const Case cases[] = {
      {"check.start", "not json", 0},
      {"check.start", "[1]", 0},
      {"check.sample", R"({"id":0})", 0},
      {"check.sample", R"({"id":4294967296})", 0},
      {"check.sample", R"({"id":"7"})", 0},
      {"check.sample", R"({"id":1e3})", 0},
      {"check.sample", R"({"id":-1})", 0},
      {"check.cancel", R"({})", 0},
      {"check.start", R"({"id":7,"kind":"video","context":42,"feed":7})", 7},
      {"check.start", R"({"id":7,"kind":"stream","context":"5","feed":7})", 7},
      {"check.start", R"({"id":7,"kind":"stream","context":42})", 7},
      {"check.start", R"({"id":7,"kind":"stream","context":42,"feed":4294967296})", 7},
      {"check.start", R"({"id":7,"kind":"stream","context":0,"feed":7})", 7},
      {"check.start", R"({"id":7,"kind":"music","context":42,"feed":7})", 7},
      {"check.start", R"({"id":7,"kind":"music","context":42,"feed":7,"local_music":"yes"})", 7},
      {"check.start", R"({"id":7,"kind":"stream","context":42,"feed":7,"local_music":true})", 7},
      {"check.start",
       R"({"id":7,"kind":"music","context":42,"feed":7,"local_music":true,"uuid":")" + k_uuid + "\"}", 7},
      {"check.start", R"({"id":7,"kind":"music","context":42,"feed":7,"uuid":"0123ABCD-4567-89ef-0123-456789abcdef"})",
       7},
      {"check.start", R"({"id":7,"kind":"music","context":42,"feed":7,"uuid":"0123abcd-4567-89ef-0123-456789abcde\u0000"})",
       7},
      {"check.start", R"({"id":7,"kind":"music","context":42,"feed":7,"uuid":5})", 7},
      {"check.sample", R"({"id":7,"music":"5000000010000000200000000"})", 7},
      {"check.sample", R"({"id":7,"music":"1000000010000000200000013"})", 7},
      {"check.sample", R"({"id":7,"music":"1000000010000000200004000"})", 7},
      {"check.sample", R"({"id":7,"music":"10000000100000002000000f0"})", 7},
      {"check.sample", R"({"id":7,"music":25})", 7},
      {"check.other", R"({"id":7})", 0},
  };
  for (const Case& c : cases) {
    Rig r;
    EXPECT_EQ(r.run(c.kind, c.text), result(16, c.id)) << c.text;
    EXPECT_TRUE(r.posted.empty()) << c.text;
    EXPECT_EQ(r.lock_taken, 0) << c.text;
  }
}

TEST(CheckDriver, TicketsGoToThePluginAsRequestArguments) {
  struct Case {
    std::string kind, text, argument;
  };
  // The arguments are fixed-width hex: context 42 becomes 0000002a, and the largest ID becomes
  // ffffffff. The sample with a music word carries its 25 characters right behind the 9 of the
  // ticket.
  const Case cases[] = {
      {"check.start", k_stream, "S000000070000002a00000007"},
      {"check.start", R"({"id":4294967295,"kind":"stream","context":4294967295,"feed":1,"uuid":")" + k_uuid + "\"}",
       "Sffffffffffffffff00000001" + k_uuid},
      {"check.start", R"({"id":8,"kind":"music","context":42,"feed":7,"uuid":")" + k_uuid + "\"}",
       "M000000080000002a00000007" + k_uuid},
      {"check.sample", R"({"id":7})", "P00000007"},
      {"check.cancel", R"({"id":7})", "C00000007"},
      {"check.sample", R"({"id":7,"music":"2000000010000000200000102"})", "P000000072000000010000000200000102"},
  };
  for (const Case& c : cases) {
    Rig r;
    // Code 13 keeps the driver out of the steps that need code 1, such as storing a baseline, so
    // the answer comes back plain.
    r.answer.code = 13;  // the plug-in's own code is passed on
    r.answer.value = 555;
    // The expected ID is read back from the 8 hex digits behind the kind.
    EXPECT_EQ(r.run(c.kind, c.text),
              result(13, static_cast<std::uint32_t>(std::stoul(c.argument.substr(1, 8), nullptr, 16)), 555))
        << c.text;
    ASSERT_EQ(r.posted.size(), 1u) << c.text;
    EXPECT_EQ(r.posted[0], c.argument);
    EXPECT_LE(r.posted[0].size(), 63u);
    EXPECT_EQ(r.lock_taken, 1);
    EXPECT_EQ(r.lock_released, 1);
    EXPECT_EQ(r.lock_deadline, 102 * k_s);
  }
}

TEST(CheckDriver, ChannelAndObsFailures) {
  struct Case {
    const char* what;
    std::string kind, text;
    std::uint64_t obs;
    bool lock_free, posted, answered;
    std::string want;
  };
  const std::string sample = R"({"id":7})";
  // Starts stop at states other than 1, while samples and cancels go on in states 5 and 6. The
  // rows ending in code 1 get an answer without a reply word, so a sample succeeds even though no
  // baseline is stored.
  const Case cases[] = {
      {"lock held", "check.start", k_stream, k_gen << 32 | 1, false, true, true, result(8, 7)},
      {"not posted", "check.start", k_stream, k_gen << 32 | 1, true, false, false, result(9, 7)},
      {"no answer in time", "check.start", k_stream, k_gen << 32 | 1, true, true, false, result(4, 7)},
      {"start while streaming", "check.start", k_stream, k_gen << 32 | 5, true, true, true, result(5, 7)},
      {"start while starting", "check.start", k_stream, k_gen << 32 | 6, true, true, true, result(6, 7)},
      {"start while reconnecting", "check.start", k_stream, k_gen << 32 | 7, true, true, true, result(7, 7)},
      {"start on no block", "check.start", k_stream, 4, true, true, true, result(4, 7)},
      {"sample on an old plug-in", "check.sample", sample, 3, true, true, true, result(3, 7)},
      {"sample on no block", "check.sample", sample, 4, true, true, true, result(4, 7)},
      {"sample while streaming", "check.sample", sample, k_gen << 32 | 5, true, true, true, result(1, 7)},
      {"cancel while starting", "check.cancel", sample, k_gen << 32 | 6, true, true, true, result(1, 7)},
  };
  for (const Case& c : cases) {
    Rig r;
    r.obs = c.obs;
    r.lock_free = c.lock_free;
    r.answer.posted = c.posted;
    r.answer.answered = c.answered;
    EXPECT_EQ(r.run(c.kind, c.text), c.want) << c.what;
    // Holds for the refused lock too, where both counts are 0: a lock that was not given must not
    // be released.
    EXPECT_EQ(r.lock_released, r.lock_taken) << c.what;
    EXPECT_EQ(kvcapture::check_holds_live(r.holds, static_cast<std::int64_t>(r.now)), false) << c.what;
  }
}

TEST(CheckDriver, StreamSampleCarriesInventoryAndTransport) {
  Rig r;
  r.answer.value = 200 * k_s;
  r.st.last_write_ns = static_cast<std::int64_t>(r.now) - 1000;
  r.st.pictures_written = 100;
  ASSERT_EQ(r.run("check.start", k_stream), result(1, 7, 200 * k_s));
  EXPECT_TRUE(r.driver->baseline().stored);

  // 21 s on, 21 * 60 = 1260 more pictures have been written, which is 60 a second, and the last
  // write is 10 ms old.
  r.now += 21 * k_s;
  r.st.pictures_written = 100 + 21 * 60;
  r.st.last_write_ns = static_cast<std::int64_t>(r.now) - 10'000'000;
  r.answer.word = "stream.inventory";
  r.slot_b = R"({"sources":[]})";
  const std::string out = r.run("check.sample", R"({"id":7})");
  const std::string head = result(1, 7, 200 * k_s);
  // Compared without the closing brace, because the two members are put in ahead of it.
  ASSERT_EQ(out.substr(0, head.size() - 1), head.substr(0, head.size() - 1)) << out;
  EXPECT_NE(out.find(R"(,"inventory":{"sources":[]},"transport":{"picture":"receiving","link":{"state":"measured")"),
            std::string::npos)
      << out;

  // Failures after the plug-in answered keep its deadline.
  struct Case {
    const char* what;
    std::string slot;
    std::uint64_t obs_after;
    std::uint64_t at;
    std::uint32_t id;
    int want;
  };
  // Each row breaks one condition. State 5 passes the check before the request and is caught after
  // it, generation 43 differs from the baseline's context 42, a clock at exactly 200 s counts as
  // expired, and ID 9 does not match the baseline of check 7.
  const Case cases[] = {
      {"empty inventory", "", k_gen << 32 | 1, 130 * k_s, 7, 3},
      {"streaming now", "{}", k_gen << 32 | 5, 130 * k_s, 7, 5},
      {"other generation", "{}", (k_gen + 1) << 32 | 1, 130 * k_s, 7, 10},
      {"at the deadline", "{}", k_gen << 32 | 1, 200 * k_s, 7, 2},
      {"another baseline", "{}", k_gen << 32 | 1, 130 * k_s, 9, 14},
  };
  // The Rig is shared, so a failed sample has to leave the baseline as it was for the next row to
  // reach its own code.
  for (const Case& c : cases) {
    r.slot_b = c.slot;
    r.now = c.at;
    r.st.last_write_ns = static_cast<std::int64_t>(r.now) - 10'000'000;
    r.obs = c.obs_after;
    EXPECT_EQ(r.run("check.sample", "{\"id\":" + std::to_string(c.id) + "}"), result(c.want, c.id, 200 * k_s))
        << c.what;
  }
  // OBS goes back to state 1 and generation 42, which leaves the feed state as the one thing
  // wrong.
  r.obs = k_gen << 32 | 1;
  r.st.feed_state = 2;
  r.slot_b = "{}";
  r.now = 130 * k_s;
  EXPECT_EQ(r.run("check.sample", R"({"id":7})"), result(11, 7, 200 * k_s));
}

TEST(CheckDriver, StartOfAnotherPcIsRefused) {
  Rig r;
  // The sender's kid is no longer among the paired PCs, though its generation still fits. A Music
  // start is refused for this before it posts.
  r.st.paired_pcs.front().kid = "ffffffffffffffff";
  EXPECT_EQ(r.run("check.start", k_music), result(9, 8));
}

TEST(CheckDriver, MusicCheckHoldsRecordingsOff) {
  // While recording: code 17 and nothing posted.
  {
    Rig r;
    g_recording = true;
    EXPECT_EQ(r.run("check.start", k_music), result(17, 8));
    EXPECT_TRUE(r.posted.empty());
    g_recording = false;
  }
  struct Case {
    const char* what;
    std::uint64_t deadline;       // the plug-in's
    std::uint64_t held_until;     // the hold's end
  };
  // With the clock at 100 s the hold may end between 100 and 160 s. The result sent back keeps the
  // plug-in's own deadline in all four rows; only the stored hold is limited.
  const Case cases[] = {
      {"plug-in deadline", 130 * k_s, 130 * k_s},
      {"no deadline counts as 45 s", 0, 145 * k_s},
      {"far deadline counts as 60 s", 500 * k_s, 160 * k_s},
      {"past deadline counts as now", 50 * k_s, 100 * k_s},
  };
  for (const Case& c : cases) {
    Rig r;
    r.answer.value = c.deadline;
    EXPECT_EQ(r.run("check.start", k_music), result(1, 8, c.deadline)) << c.what;
    EXPECT_TRUE(r.hold_live_during_ask) << c.what;  // the test-sound hold lasts while the step runs
    // The test-sound hold is gone once run returns. What lasts beyond the start is the deadline in
    // the sync check record, tested next.
    EXPECT_FALSE(kvcapture::check_holds_live(r.holds, static_cast<std::int64_t>(r.now))) << c.what;
    EXPECT_TRUE(r.checks.sync_check_active);
    EXPECT_EQ(r.checks.music_check_id, 8u);
    EXPECT_EQ(r.checks.sync_check_deadline_ns, static_cast<std::int64_t>(c.held_until)) << c.what;
  }
  // A phase-4 sample with success or a cancel ends the hold; a phase-3 sample does not.
  struct End {
    const char* what;
    std::string kind, text;
    bool ends;
  };
  // The hold belongs to check 8, so check 9 reaching phase 4 does not end it. A cancel ends it
  // even with no answer, because the driver releases it before it asks.
  const End ends[] = {
      {"phase 3", "check.sample", R"({"id":8,"music":"3000000010000000200000000"})", false},
      {"phase 4", "check.sample", R"({"id":8,"music":"4000000010000000200000000"})", true},
      {"phase 4 of another check", "check.sample", R"({"id":9,"music":"4000000010000000200000000"})", false},
      {"cancel", "check.cancel", R"({"id":8})", true},
      {"cancel without an answer", "check.cancel", R"({"id":8})", true},
  };
  for (const End& e : ends) {
    Rig r;
    r.answer.value = 130 * k_s;
    ASSERT_EQ(r.run("check.start", k_music), result(1, 8, 130 * k_s));
    r.answer.word = "music.diagnosis";
    r.slot_b = R"({"d":1})";
    if (std::string(e.what) == "cancel without an answer") r.answer.answered = false;
    r.run(e.kind, e.text);
    EXPECT_EQ(r.checks.sync_check_deadline_ns == 0, e.ends) << e.what;
  }
}

TEST(CheckDriver, MusicSamples) {
  struct Case {
    const char* what;
    std::string word;
    std::string slot;
    std::int64_t keep_off_until;
    std::uint64_t obs_after;
    std::int32_t feed_after;
    std::string argument;
    std::string want;
  };
  const std::uint64_t d = 130 * k_s;
  const std::string sample = "2000000010000000200000102";
  // The feed and OBS change inside the ask, so these rows pass the checks before the request and
  // fail those after it. In the keep-off row 200 s is ahead of the clock at 100 s, and 0x102 is
  // posted as 0x100. With the word "ok" slot B is not read, though it holds text.
  const Case cases[] = {
      {"diagnosis", "music.diagnosis", R"({"d":1})", 0, k_gen << 32 | 1, 7, "P00000008" + sample,
       with(result(1, 8, d), R"(,"music":{"d":1})")},
      {"keep-off clears the mode", "music.diagnosis", R"({"d":1})", 200 * 1'000'000'000LL, k_gen << 32 | 1, 7,
       "P000000082000000010000000200000100", with(result(1, 8, d), R"(,"music":{"d":1})")},
      {"empty diagnosis", "music.diagnosis", "", 0, k_gen << 32 | 1, 7, "P00000008" + sample, result(3, 8, d)},
      {"feed restarted", "music.diagnosis", "{}", 0, k_gen << 32 | 1, 8, "P00000008" + sample, result(11, 8, d)},
      {"OBS went live", "music.diagnosis", "{}", 0, k_gen << 32 | 5, 7, "P00000008" + sample, result(5, 8, d)},
      {"scene changed", "music.diagnosis", "{}", 0, (k_gen + 1) << 32 | 1, 7, "P00000008" + sample,
       result(10, 8, d)},
      {"no diagnosis named", "ok", "{}", 0, k_gen << 32 | 1, 7, "P00000008" + sample, result(1, 8, d)},
  };
  for (const Case& c : cases) {
    Rig r;
    r.st.restart_mute_until_ns = c.keep_off_until;
    r.answer.word = c.word;
    r.answer.value = d;
    r.slot_b = c.slot;
    r.env_obs_after = c.obs_after;
    r.feed_after = c.feed_after;
    EXPECT_EQ(r.run("check.sample", R"({"id":8,"music":")" + sample + "\"}"), c.want) << c.what;
    ASSERT_EQ(r.posted.size(), 1u);
    EXPECT_EQ(r.posted[0], c.argument) << c.what;
  }
}

TEST(CheckDriver, TheMusicResultIsStoredClearedAndMarkedByACancel) {
  Rig r;
  r.answer.word = "music.diagnosis";
  r.slot_b = R"({"phase":3})";
  const std::string sample = R"({"id":8,"music":"4000000010000000200000000"})";
  // Position 20 is just behind the opening type member, so the match also fixes the order of the
  // members.
  ASSERT_EQ(r.run("check.sample", sample).find("\"id\":8,\"code\":1,"), 20u);
  EXPECT_FALSE(r.music.has_result);  // not finished yet
  // The sample's own word said phase 4 the first time as well; the phase inside the diagnosis is
  // what finishes the stored result.
  r.slot_b = R"({"phase":4,"fix":{"id":3,"tracks":2}})";
  r.run("check.sample", sample);
  ASSERT_TRUE(r.music.has_result);
  // 7 is the feed generation taken before the request, and 42 the OBS generation from the first
  // live-state read.
  EXPECT_EQ(r.music.sending_generation, 7u);
  EXPECT_EQ(r.music.obs_generation, static_cast<std::int32_t>(k_gen));
  EXPECT_EQ(r.music.check_id, 8u);
  EXPECT_EQ(r.music.fix_id, 3u);
  // Another check's cancel leaves it; its own marks it, even when the plug-in does not answer.
  r.answer.answered = false;
  r.run("check.cancel", R"({"id":9})");
  EXPECT_EQ(r.music.stale_note, "");
  r.run("check.cancel", R"({"id":8})");
  EXPECT_EQ(r.music.stale_note, "Your Gaming PC says this result is out of date. Run the check again on your Gaming PC.");
  // A new Music start clears it, the undo stays.
  r.music.undo_mask = 2;
  r.answer.answered = true;
  r.answer.word = "ok";
  EXPECT_EQ(r.run("check.start", k_music).find("\"id\":8,\"code\":1,"), 20u);
  EXPECT_FALSE(r.music.has_result);
  EXPECT_EQ(r.music.undo_mask, 2u);
}

TEST(CheckDriver, MusicStartInsideTheKeepOffWindow) {
  Rig r;
  // The window runs to 200 s and the clock stands at 100 s. Unlike a sample, which goes out with
  // its mode cleared, a Music start is refused with nothing posted.
  r.st.restart_mute_until_ns = 200 * 1'000'000'000LL;
  EXPECT_EQ(r.run("check.start", k_music), result(11, 8));
  EXPECT_TRUE(r.posted.empty());
}

TEST(CheckDriver, BigDiagnosisIsPassedAsWritten) {
  Rig r;
  r.answer.word = "music.diagnosis";
  r.slot_b = "{\"x\":\"" + std::string(12 * 1024, 'a') + "\"}";
  const std::string out = r.run("check.sample", R"({"id":8,"music":"1000000010000000200000000"})");
  // The added brace is the one that closes the result, so this shows that the 12296 characters
  // arrive whole and as the last member.
  EXPECT_NE(out.find(r.slot_b + "}"), std::string::npos);
}

}  // namespace
}  // namespace kvchecks
