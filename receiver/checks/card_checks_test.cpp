/*
 * Drives CardChecks in one thread against a scripted plug-in, OBS state and gaming PC. Time is a
 * plain counter: when the code under test sleeps, the counter moves and the gaming_pc hook runs,
 * so the hook can answer, cancel or change OBS in the middle of a blocked call. No test waits in
 * real time, and the timings can be checked to the step. Most tests compare the exact reply text
 * and the list of commands sent, because the panel and the plug-in depend on both.
 */
#include "receiver/checks/card_checks.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kvchecks {
namespace {

constexpr std::uint64_t k_s = 1'000'000'000ull;

// The recording hook is a plain function pointer and cannot capture a Rig, so its answer has to
// live in a global.
bool g_recording = false;
bool recording() { return g_recording; }

// One scripted plug-in answer; the default is a success. A failure sets ok to false and gives the
// error text, with a reply only when the plug-in wrote one.
struct Answer {
  bool ok = true;
  std::string reply = "{\"t\":\"card.ok\"}";
  std::string error;
  int status = 200;
};

// The checks over a clock that moves only by their own sleeps, a plug-in that answers as scripted
// and a gaming PC that acts when the clock reaches a time.
struct Rig {
  kvrx::State st;
  kvcapture::CheckHolds holds;
  kvcapture::TestSoundChecks checks;
  // Starts well above 0, so that going back 11 s still gives a positive time and tests the age
  // limit, not the "never reported" case.
  std::uint64_t now = 500 * k_s;
  ObsLook obs;
  // Whether a card block exists at all; slot_a is its text and may be empty while the block is
  // there.
  bool block = true;
  std::string slot_a;
  std::string projector;
  bool standalone = false;
  std::string sound;
  // Commands in the order sent, failed ones included; sent_at holds the clock for the entry at the
  // same index.
  std::vector<std::string> sent;
  std::vector<std::uint64_t> sent_at;
  std::function<Answer(const std::string&)> plugin = [](const std::string&) { return Answer{}; };
  // Runs at every sleep of the checks, with the clock already moved.
  std::function<void()> gaming_pc;
  std::unique_ptr<CardChecks> c;

  // Sets up the state in which a check is allowed: paired, a usable gaming PC that has just
  // reported, and an idle OBS. A test then changes only what it is about.
  Rig() {
    // The global outlives a Rig, so it is cleared here; a test that wants it true must set it
    // after building the Rig.
    g_recording = false;
    st.paired = true;
    st.selfstim = 1;
    st.selfstim_at = seconds();
    obs.answering = true;
    obs.state = 1;
    CardEnv env;
    env.state = &st;
    // The hooks keep a pointer to this Rig, so a Rig must not be copied or moved.
    env.now_ns = [this] { return now; };
    // Fixed, so the first request id is known: 1767225601.
    env.unix_s = [] { return std::uint64_t{1'767'225'600}; };
    env.sleep = [this](std::uint32_t ms) {
      // The clock moves before the hook runs, so an ack sent from the hook is stamped with the
      // time after the sleep.
      now += ms * 1'000'000ull;
      if (gaming_pc) gaming_pc();
    };
    env.stopping = [] { return false; };
    env.request = [this](const std::string& command, std::string& reply, std::string& error, int& status) {
      // Recorded before the answer is chosen, so a scripted plug-in can look at the list and
      // refused commands are counted.
      sent.push_back(command);
      sent_at.push_back(now);
      const Answer a = plugin(command);
      reply = a.reply;
      error = a.error;
      status = a.status;
      return a.ok;
    };
    env.obs = [this] { return obs; };
    env.card_state = [this](bool& present) {
      present = block;
      return slot_a;
    };
    env.projector_status = [this] { return projector; };
    env.standalone = [this] { return standalone; };
    env.sound_line = [this] { return sound; };
    env.holds = &holds;
    env.checks = &checks;
    env.recording = recording;
    c = std::make_unique<CardChecks>(std::move(env));
  }
  double seconds() const { return static_cast<double>(now) / 1e9; }
  std::string post(const std::string& body, int& status) { return c->api("POST", body, status); }
  // The gaming PC takes the offer once it is seen in a status reply, `after` seconds later.
  void ack_after(double after, const std::string& tail = ",\"ok\":1") {
    // `seen` belongs to the lambda and lasts between calls; 0 means not seen yet, which is no real
    // time on this clock. The delay counts from the first sleep at which the offer is visible, not
    // from the offer itself.
    gaming_pc = [this, after, tail, seen = 0.0]() mutable {
      const std::string part = c->request_json();
      const std::size_t at = part.find("\"id\":");
      // Only an offer carries "secs":20. After the ack the part is empty or a stop, so the hook
      // does not answer twice.
      if (at == std::string::npos || part.find("\"secs\":20") == std::string::npos) return;
      if (seen == 0) seen = seconds();
      // "id": is 5 characters long, so the cut runs from just after it to the next comma and
      // yields 1767225601 for the first offer. `tail` closes the message, so a case can change or
      // leave out "ok".
      if (seconds() - seen >= after)
        c->on_ack("{\"t\":\"card.sync.ack\",\"id\":" + part.substr(at + 5, part.find(',', at) - at - 5) + tail + "}");
    };
  }
};

TEST(CardChecks, EveryPanelActionSendsItsCommandText) {
  // Mixed case on purpose: both cases are valid hex digits and reach the command unchanged.
  const std::string uuid = "0a1b2c3d-4e5f-6789-abcd-ABCDEF012345";
  struct Case {
    std::string body, command;
  };
  // The rows with missing members fix the defaults: no "i" or "ticket" scans as -1 and wraps to
  // 18446744073709551615, a quoted "3" scans as 0, and "finish" without "apply" means 1. The two
  // "ms" rows are the ends of the range, 500 and 0.
  for (const Case& k : std::vector<Case>{
           {"{\"do\":\"list\"}", "list"},
           {"{\"do\":\"fix_echo\"}", "fix_echo"},
           {"{\"do\":\"buffering\"}", "buffering"},
           {"{\"do\":\"clear\"}", "clear"},
           {"{\"do\":\"set\",\"i\":3}", "set 3"},
           {"{\"do\":\"set\"}", "set 18446744073709551615"},
           {"{\"do\":\"set\",\"i\":\"3\"}", "set 0"},
           {"{\"do\":\"audio\",\"use\":\"card\"}", "audio card"},
           {"{\"do\":\"audio\",\"use\":\"dorezo\"}", "audio dorezo"},
           {"{\"do\":\"audio\",\"use\":\"dorezo_live\"}", "audio dorezo live"},
           {"{\"do\":\"audio\",\"use\":\"Card\"}", "audio auto"},
           {"{\"do\":\"audio\"}", "audio auto"},
           {"{\"do\":\"finish\",\"apply\":1}", "finish 1"},
           {"{\"do\":\"finish\",\"apply\":0}", "finish 0"},
           {"{\"do\":\"finish\"}", "finish 1"},
           {"{\"do\":\"enable\",\"on\":0}", "enable 0"},
           {"{\"do\":\"enable\",\"on\":1}", "enable 1"},
           {"{\"do\":\"apply\",\"ticket\":77}", "apply 77"},
           {"{\"do\":\"apply\"}", "apply 18446744073709551615"},
           {"{\"do\":\"local_list\"}", "local list"},
           {"{\"do\":\"local_undo\"}", "local undo"},
           {"{\"do\":\"local_apply\",\"uuid\":\"" + uuid + "\",\"ms\":500}", "local apply " + uuid + " 500"},
           {"{\"do\":\"local_mic_apply\",\"uuid\":\"" + uuid + "\",\"ms\":0}", "local mic " + uuid + " 0"},
           {"{\"do\":\"local_mic_undo\"}", "local micundo"},
           {"{\"do\":\"self_finish\"}", "self finish"},
       }) {
    SCOPED_TRACE(k.body);
    // A new Rig per row, so `sent` holds the commands of that row alone.
    Rig r;
    int status = 0;
    // There is no "secs" member, since none of these commands starts a measurement.
    EXPECT_EQ(r.post(k.body, status), "{\"ok\":1,\"reply\":{\"t\":\"card.ok\"}}");
    EXPECT_EQ(status, 200);
    EXPECT_EQ(r.sent, std::vector<std::string>{k.command});
  }
}

TEST(CardChecks, BadRequestsSendNothing) {
  const std::string uuid = "0a1b2c3d-4e5f-6789-abcd-abcdef012345";
  const std::string camera = "{\"error\":\"Pick a camera and a delay from 0 to 500 ms.\",\"code\":\"badarg\"}";
  struct Case {
    std::string method, body;
    int status;
    std::string reply;
  };
  // The uuid rows each break one rule: 35 characters, a last digit that is not hex, and no uuid at
  // all. The delays lie just outside the range, where -1 is caught because it wraps to a huge
  // value.
  for (const Case& k : std::vector<Case>{
           {"POST", "{\"do\":\"local_apply\",\"uuid\":\"" + uuid + "\",\"ms\":501}", 400, camera},
           {"POST", "{\"do\":\"local_apply\",\"uuid\":\"" + uuid + "\",\"ms\":-1}", 400, camera},
           {"POST", "{\"do\":\"local_apply\",\"uuid\":\"" + uuid.substr(1) + "\",\"ms\":5}", 400, camera},
           {"POST", "{\"do\":\"local_apply\",\"uuid\":\"0a1b2c3d-4e5f-6789-abcd-abcdef01234g\",\"ms\":5}", 400, camera},
           {"POST", "{\"do\":\"local_apply\",\"ms\":5}", 400, camera},
           {"POST", "{\"do\":\"local_mic_apply\",\"uuid\":\"x\",\"ms\":5}", 400,
            "{\"error\":\"Pick a mic and a delay from 0 to 500 ms.\",\"code\":\"badarg\"}"},
           {"POST", "{\"do\":\"selfsync\",\"target\":\"phone\"}", 400,
            "{\"error\":\"Unknown check target.\",\"code\":\"badarg\"}"},
           {"POST", "{\"do\":\"\"}", 400, "{\"error\":\"do\"}"},
           {"POST", "{\"do\":\"SYNC\"}", 400, "{\"error\":\"do\"}"},
           {"POST", "not json at all", 400, "{\"error\":\"do\"}"},
           {"POST", std::string(65536, '{'), 400, "{\"error\":\"do\"}"},
           {"PUT", "{\"do\":\"list\"}", 405, "{\"error\":\"method\"}"},
       }) {
    // Cut short because one body is 65536 characters long.
    SCOPED_TRACE(k.body.substr(0, 80));
    Rig r;
    int status = 0;
    EXPECT_EQ(r.c->api(k.method, k.body, status), k.reply);
    EXPECT_EQ(status, k.status);
    // The refusal has to come before the plug-in is contacted, not after.
    EXPECT_TRUE(r.sent.empty());
  }
}

// The plug-in's status and text pass through unchanged. A code appears only if the reply has one,
// so the rows with an empty reply give no "code" member.
TEST(CardChecks, PluginFailuresKeepTheirStatusAndCode) {
  struct Case {
    Answer a;
    std::string reply;
  };
  for (const Case& k : std::vector<Case>{
           {{false, "{\"t\":\"card.error\",\"code\":\"nocard\",\"why\":\"No card\"}", "No card", 409},
            "{\"error\":\"No card\",\"code\":\"nocard\"}"},
           {{false, "", "busy", 409}, "{\"error\":\"busy\"}"},
           {{false, "", "Update Korvanel in OBS", 502}, "{\"error\":\"Update Korvanel in OBS\"}"},
           {{false, "", "The streaming PC isn't ready yet", 503}, "{\"error\":\"The streaming PC isn't ready yet\"}"},
           {{false, "", "OBS didn't answer. Is OBS open with Korvanel?", 504},
            "{\"error\":\"OBS didn't answer. Is OBS open with Korvanel?\"}"},
       }) {
    SCOPED_TRACE(k.reply);
    Rig r;
    r.plugin = [&](const std::string&) { return k.a; };
    int status = 0;
    EXPECT_EQ(r.post("{\"do\":\"list\"}", status), k.reply);
    EXPECT_EQ(status, k.a.status);
  }
  // The code given by the caller beats the one in the reply, the quote is escaped, and the control
  // character is dropped.
  EXPECT_EQ(check_error_json("a\"b\x01", "{\"code\":\"x\"}", "mine"), "{\"error\":\"a\\\"b\",\"code\":\"mine\"}");
}

TEST(CardChecks, GetGivesTheFreshCardStateAndTheSoundLine) {
  Rig r;
  int status = 0;
  // Without a block the reply is fixed; with a block but no fresh text the state is null, so the
  // panel can tell the two apart.
  r.block = false;
  EXPECT_EQ(r.c->api("GET", "", status), "{\"present\":0,\"state\":null}");
  r.block = true;
  EXPECT_EQ(r.c->api("GET", "", status), "{\"present\":1,\"state\":null}");
  r.slot_a = "{\"t\":\"card.state\"}";
  r.sound = "{\"line\":\"x\"}";
  EXPECT_EQ(r.c->api("GET", "", status), "{\"present\":1,\"state\":{\"t\":\"card.state\"},\"sound\":{\"line\":\"x\"}}");
  EXPECT_EQ(status, 200);
  // Reading the page sends no command to the plug-in.
  EXPECT_TRUE(r.sent.empty());
}

TEST(CardChecks, FreshSlotTextCountsOnlyWholeRecentTexts) {
  // Kept on the heap because a slot holds more than 12000 characters of text.
  auto slot = std::make_unique<kvbridge::TextSlot>();
  std::uint64_t now = 100 * k_s;
  int pauses = 0;
  auto clock = [&] { return now; };
  auto pause = [&](std::uint32_t) { ++pauses; };
  // The longest text that fits: one character more is refused below.
  const std::string big(12287, 'a');
  // Exactly 3 s old, which is still fresh because the limit is tested with "greater than".
  kvbridge::text_slot_write(*slot, 0, 0, now - 3 * k_s, big);
  EXPECT_EQ(fresh_slot_text(*slot, clock, pause), big);
  kvbridge::text_slot_write(*slot, 0, 0, now - 4 * k_s, "{}");
  EXPECT_EQ(fresh_slot_text(*slot, clock, pause), "");  // 4 s old
  kvbridge::text_slot_write(*slot, 0, 0, now, std::string(12288, 'b'));
  EXPECT_EQ(fresh_slot_text(*slot, clock, pause), "");  // too long: written as empty
  kvbridge::text_slot_write(*slot, 0, 0, now, "{}");
  slot->seq |= 1u;  // a writer that never finishes
  EXPECT_EQ(fresh_slot_text(*slot, clock, pause), "");
  // One pause for each of the 50 tries, so a stuck writer holds the reader up for about 50 ms and
  // no longer.
  EXPECT_EQ(pauses, 50);
}

// The plug-in is asked first, then the gaming PC, and only then does measuring start.
TEST(CardChecks, SyncHandshakeOffersThenStartsTwoSecondsAfterTheAck) {
  Rig r;
  r.ack_after(1.0);
  int status = 0;
  const std::uint64_t begin = r.now;
  const std::string reply = r.post("{\"do\":\"sync\"}", status);
  EXPECT_EQ(status, 200) << reply;
  EXPECT_EQ(reply, "{\"ok\":1,\"secs\":15,\"reply\":{\"t\":\"card.ok\"}}");
  // An ASSERT, because the lines below index sent_at[1].
  ASSERT_EQ(r.sent, (std::vector<std::string>{"check", "start 15"}));
  // The ack came about 1 s after the offer; the start 2 s after that.
  EXPECT_GE(r.sent_at[1] - begin, 3 * k_s);
  // The offer is first seen at the 50 ms sleep, the ack follows 1 s later, and 40 sleeps of 50 ms
  // add 2 s, so the start falls at about 3.05 s. The margin leaves room for a few more sleep
  // steps.
  EXPECT_LE(r.sent_at[1] - begin, 3 * k_s + 200'000'000ull);
  // The fixed wall clock plus one.
  EXPECT_EQ(r.c->record().request_id, 1'767'225'601u);
  EXPECT_EQ(r.c->record().running_id, r.c->record().request_id);
  // Running and not finished: no stop, and recordings stay held off.
  EXPECT_EQ(r.c->request_json(), "");
  EXPECT_TRUE(r.checks.card_sync_active);
  // The published end has to follow the record's hold, or recordings would be let through too
  // early or too late.
  EXPECT_DOUBLE_EQ(r.checks.card_sync_end, r.c->record().hold_until);
  // The test-sound hold is gone with the request.
  EXPECT_FALSE(kvcapture::check_holds_live(r.holds, static_cast<std::int64_t>(r.now)));
}

// Nobody answers here: the hook only looks at the status reply and sends no ack, so the wait runs
// through its 160 polls of 50 ms.
TEST(CardChecks, TheOfferStandsInTheStatusRepliesWhileItWaits) {
  Rig r;
  std::vector<std::string> seen;
  r.gaming_pc = [&] {
    // The first reply is enough; the hook runs again at each later sleep.
    if (seen.empty()) seen.push_back(r.c->request_json());
  };
  int status = 0;
  EXPECT_EQ(r.post("{\"do\":\"selfsync\",\"hold\":0}", status),
            "{\"error\":\"Couldn't start the check on the PC you play on. Is Korvanel open there?\",\"code\":\"noplay\"}");
  EXPECT_EQ(status, 504);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], ",\"card_sync\":{\"id\":1767225601,\"secs\":20,\"self\":1}");
  // After 8 s without an answer the offer is gone.
  EXPECT_EQ(r.c->request_json(), "");
  // The plug-in was asked whether a check is possible but was never told to start.
  EXPECT_EQ(r.sent, std::vector<std::string>{"self check"});
  EXPECT_FALSE(r.checks.card_sync_active);
}

// The option is found as text, with or without one space after the colon. A quoted "0" does not
// match, so that check keeps its hold.
TEST(CardChecks, NoholdOnlyForANumberZero) {
  for (const auto& [body, command] : std::vector<std::pair<std::string, std::string>>{
           {"{\"do\":\"selfsync\",\"hold\":0}", "self start 15 nohold"},
           {"{\"do\":\"selfsync\",\"hold\": 0}", "self start 15 nohold"},
           {"{\"do\":\"selfsync\",\"hold\":\"0\"}", "self start 15"},
           {"{\"do\":\"selfsync\"}", "self start 15"}}) {
    SCOPED_TRACE(body);
    Rig r;
    // A delay of 0 acks at the first sleep that shows the offer.
    r.ack_after(0);
    int status = 0;
    r.post(body, status);
    EXPECT_EQ(status, 200);
    EXPECT_EQ(r.sent, (std::vector<std::string>{"self check", command}));
  }
}

// Known codes bring their own text. With no code the panel gets "playfail", and a code the
// receiver does not know is passed on with the general text.
TEST(CardChecks, AcksThatDoNotStartAreRefusals) {
  const std::string fail = "The PC you play on couldn't start the check.";
  struct Case {
    std::string tail, reply;
  };
  for (const Case& k : std::vector<Case>{
           {",\"ok\":0,\"code\":\"anticheat\"",
            "{\"error\":\"Close your game first. The check opens a window on the PC you play on. It only runs while no "
            "game is open.\",\"code\":\"anticheat\"}"},
           {",\"ok\":0,\"code\":\"busy\"",
            "{\"error\":\"The PC you play on is already running a sync check. Try again in 20 seconds.\",\"code\":"
            "\"busy\"}"},
           {",\"ok\":0", "{\"error\":\"" + fail + "\",\"code\":\"playfail\"}"},
           {",\"ok\":0,\"code\":\"nodisplay\"", "{\"error\":\"" + fail + "\",\"code\":\"nodisplay\"}"},
       }) {
    SCOPED_TRACE(k.tail);
    Rig r;
    r.ack_after(0.5, k.tail);
    int status = 0;
    EXPECT_EQ(r.post("{\"do\":\"sync\"}", status), k.reply);
    EXPECT_EQ(status, 409);
    EXPECT_EQ(r.sent, std::vector<std::string>{"check"});
    // The ack withdrew the offer and no check was marked as running, so the gaming PC gets neither
    // a new offer nor a stop.
    EXPECT_EQ(r.c->request_json(), "");
  }
}

TEST(CardChecks, AnAckWithoutOkCountsAsOk) {
  Rig r;
  // The empty tail leaves "ok" out; it then scans as -1, which is not 0.
  r.ack_after(0, "");
  int status = 0;
  r.post("{\"do\":\"sync\"}", status);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(r.sent.back(), "start 15");
}

TEST(CardChecks, StaleAcksChangeNothing) {
  Rig r;
  // Before the first offer request_id is 0, so a plain comparison would accept this ack.
  EXPECT_EQ(r.c->on_ack("{\"id\":0,\"ok\":1}"), "{\"t\":\"card.sync.ack\",\"ok\":0,\"why\":\"stale\"}");
  r.gaming_pc = [&] {
    // Once the right ack is in, the hook stays quiet for the remaining sleeps.
    if (r.c->record().acked_id) return;
    const std::uint32_t id = r.c->record().request_id;
    // The id just before the current one, as from an ack that arrives late.
    EXPECT_EQ(r.c->on_ack("{\"id\":" + std::to_string(id - 1) + ",\"ok\":1}"),
              "{\"t\":\"card.sync.ack\",\"ok\":0,\"why\":\"stale\"}");
    // A quoted id does not scan to the current number, so it is stale too.
    EXPECT_EQ(r.c->on_ack("{\"id\":\"x\",\"ok\":1}"), "{\"t\":\"card.sync.ack\",\"ok\":0,\"why\":\"stale\"}");
    EXPECT_EQ(r.c->on_ack("{\"id\":" + std::to_string(id) + ",\"ok\":1}"), "{\"t\":\"card.sync.ack\",\"ok\":1}");
  };
  int status = 0;
  r.post("{\"do\":\"sync\"}", status);
  EXPECT_EQ(status, 200);
}

TEST(CardChecks, CancelTellsTheGamingPcToStopFor24Seconds) {
  Rig r;
  r.ack_after(0);
  int status = 0;
  // The panel cancels while the start waits out its 2 s.
  r.gaming_pc = [&, inner = r.gaming_pc]() mutable {
    inner();
    // Only "check" has been sent at this point. The cancel adds a second entry, so it happens
    // once.
    if (r.c->record().acked_id && r.sent.size() == 1) {
      int s = 0;
      // This call runs inside a sleep of the outer check, in the same thread. It works because the
      // record's lock is not held during a sleep; with the lock held it would hang.
      EXPECT_EQ(r.post("{\"do\":\"cancel\"}", s), "{\"ok\":1,\"reply\":{\"t\":\"card.ok\"}}");
    }
  };
  EXPECT_EQ(r.post("{\"do\":\"sync\"}", status), "{\"error\":\"Cancelled.\",\"code\":\"cancelled\"}");
  EXPECT_EQ(status, 409);
  // No "start 15": the outer call saw the cancel before its start.
  EXPECT_EQ(r.sent, (std::vector<std::string>{"check", "cancel"}));
  const std::string id = std::to_string(r.c->record().request_id);
  EXPECT_EQ(r.c->request_json(), ",\"card_sync\":{\"id\":" + id + ",\"stop\":1}");
  // The check was already acked, so the cancel keeps the 24 s hold that began with the ack at this
  // same clock time. After 23 s there is 1 s left; after 25 s it is over.
  r.now += 23 * k_s;
  EXPECT_EQ(r.c->request_json(), ",\"card_sync\":{\"id\":" + id + ",\"stop\":1}");
  r.now += 2 * k_s;
  EXPECT_EQ(r.c->request_json(), "");
}

TEST(CardChecks, ACancelIsResentWhileThePluginIsBusy) {
  Rig r;
  r.plugin = [](const std::string&) { return Answer{false, "", "busy", 409}; };
  int status = 0;
  const std::uint64_t begin = r.now;
  EXPECT_EQ(r.post("{\"do\":\"self_cancel\"}", status), "{\"error\":\"busy\"}");
  EXPECT_EQ(status, 409);
  // The first send plus 60 resends.
  ASSERT_EQ(r.sent.size(), 61u);
  for (std::size_t i = 1; i < r.sent.size(); ++i) EXPECT_EQ(r.sent_at[i] - r.sent_at[i - 1], 50'000'000ull);
  // 60 pauses of 50 ms make 3 s, after which the plug-in's own "busy" is returned.
  EXPECT_EQ(r.sent_at.back() - begin, 3 * k_s);
  // Busy twice, then taken.
  Rig s;
  int calls = 0;
  // Refuses calls 1 and 2 and takes call 3, so the resends stop at the first success.
  s.plugin = [&](const std::string&) { return ++calls < 3 ? Answer{false, "", "busy", 409} : Answer{}; };
  EXPECT_EQ(s.post("{\"do\":\"cancel\"}", status), "{\"ok\":1,\"reply\":{\"t\":\"card.ok\"}}");
  EXPECT_EQ(s.sent.size(), 3u);
  // Other commands are sent once.
  Rig t;
  t.plugin = [](const std::string&) { return Answer{false, "", "busy", 409}; };
  t.post("{\"do\":\"list\"}", status);
  EXPECT_EQ(t.sent.size(), 1u);
}

TEST(CardChecks, FinishShortensTheHold) {
  EXPECT_DOUBLE_EQ(finish_hold(120, 100), 117);
  EXPECT_DOUBLE_EQ(finish_hold(102, 100), 102);
  EXPECT_DOUBLE_EQ(finish_hold(104, 100), 103);
  Rig r;
  r.ack_after(0);
  int status = 0;
  r.post("{\"do\":\"sync\"}", status);
  ASSERT_EQ(status, 200);
  // The handshake is over, so the hook is removed before the clock is set by hand.
  r.gaming_pc = nullptr;
  const double hold = r.c->record().hold_until;
  // Puts the clock 20 s before the end of the hold; finishing takes 3 s off and leaves 17. The
  // published end must move with it.
  r.now = static_cast<std::uint64_t>((hold - 20) * 1e9);
  r.post("{\"do\":\"finish\",\"apply\":1}", status);
  EXPECT_NEAR(r.c->record().hold_until - r.seconds(), 17, 1e-6);
  EXPECT_NEAR(r.checks.card_sync_end - r.seconds(), 17, 1e-6);
  EXPECT_EQ(r.c->request_json(), "");  // no stop while OBS is off air
  // Going on air gives a stop without ending the check in the record, so the stop disappears again
  // when OBS goes off air.
  r.obs.streaming = true;
  EXPECT_EQ(r.c->request_json(), ",\"card_sync\":{\"id\":" + std::to_string(r.c->record().request_id) + ",\"stop\":1}");
  r.obs.streaming = false;
  // With 2 s left, now + 3 s would lie after the hold, so the hold stays as it is.
  r.now = static_cast<std::uint64_t>((r.c->record().hold_until - 2) * 1e9);
  r.post("{\"do\":\"self_finish\"}", status);
  EXPECT_NEAR(r.c->record().hold_until - r.seconds(), 2, 1e-6);
}

TEST(CardChecks, RefusalsComeBeforeAnythingIsAskedOfObs) {
  struct Case {
    // Changes one thing in a Rig that would otherwise be allowed to start, so the code seen
    // belongs to that change.
    std::function<void(Rig&)> set;
    std::string body, code;
  };
  for (const Case& k : std::vector<Case>{
           {[](Rig& r) { r.st.selfstim_at = r.seconds() - 11; }, "{\"do\":\"selfsync\"}", "offline"},
           {[](Rig& r) { r.st.selfstim_at = 0; }, "{\"do\":\"selfsync\"}", "offline"},
           {[](Rig& r) { r.st.card_mode = true; }, "{\"do\":\"selfsync\"}", "cardmode"},
           {[](Rig& r) { r.st.selfstim = -1; }, "{\"do\":\"selfsync\"}", "oldplay"},
           {[](Rig& r) { r.st.selfstim = 0; }, "{\"do\":\"selfsync\"}", "window"},
           {[](Rig& r) { r.st.paired = false; }, "{\"do\":\"sync\"}", "unpaired"},
           {[](Rig& r) { r.obs.answering = false; }, "{\"do\":\"sync\"}", "noobs"},
           {[](Rig& r) { r.obs.streaming = true; }, "{\"do\":\"sync\"}", "live"},
           {[](Rig& r) { r.obs.recording = true; }, "{\"do\":\"sync\"}", "live"},
           {[](Rig& r) { r.obs.state = 6; }, "{\"do\":\"selfsync\"}", "live"},
           {[](Rig&) { g_recording = true; }, "{\"do\":\"sync\"}", "recording"},
       }) {
    SCOPED_TRACE(k.code);
    Rig r;
    // Must come after the Rig is built, since the constructor clears the recording flag.
    k.set(r);
    int status = 0;
    const std::string reply = r.post(k.body, status);
    EXPECT_EQ(status, 409);
    EXPECT_NE(reply.find("\"code\":\"" + k.code + "\""), std::string::npos) << reply;
    EXPECT_TRUE(r.sent.empty());
    // Still 0: a refused check uses up no id and leaves no offer behind.
    EXPECT_EQ(r.c->record().request_id, 0u);
  }
  // The card check's own refusal keeps its code, with 409.
  Rig r;
  // Here the refusal comes from the plug-in itself, at the first "check" command, which is also
  // before the offer.
  r.plugin = [](const std::string&) {
    return Answer{false, "{\"t\":\"card.error\",\"code\":\"nocard\"}", "Pick your capture card first.", 409};
  };
  int status = 0;
  EXPECT_EQ(r.post("{\"do\":\"sync\"}", status), "{\"error\":\"Pick your capture card first.\",\"code\":\"nocard\"}");
  EXPECT_EQ(status, 409);
  EXPECT_EQ(r.c->record().request_id, 0u);
}

TEST(CardChecks, AnOutputThatStartsAfterTheAckStopsTheCheck) {
  Rig r;
  r.ack_after(0);
  r.gaming_pc = [&, inner = r.gaming_pc]() mutable {
    inner();
    // Streaming and recording stay false, so the state word alone has to count as on air. It
    // changes during the 2 s wait, after the first look at OBS has passed.
    if (r.c->record().acked_id) r.obs.state = 5;
  };
  int status = 0;
  const std::string reply = r.post("{\"do\":\"sync\"}", status);
  EXPECT_EQ(status, 409);
  EXPECT_NE(reply.find("An OBS output started"), std::string::npos) << reply;
  EXPECT_EQ(r.sent, std::vector<std::string>{"check"});
  EXPECT_EQ(r.c->record().finished_id, r.c->record().request_id);
  // The gaming PC is already flashing, so ending the check must also reach it as a stop.
  EXPECT_NE(r.c->request_json().find("\"stop\":1"), std::string::npos);
}

TEST(CardChecks, AStartThatObsRefusesEndsTheCheck) {
  Rig r;
  r.ack_after(0);
  r.plugin = [](const std::string& c) {
    // Lets the first question through and refuses the start, which comes when the gaming PC
    // already runs its part.
    return c == "check" ? Answer{} : Answer{false, "{\"code\":\"running\"}", "A check runs", 409};
  };
  int status = 0;
  EXPECT_EQ(r.post("{\"do\":\"sync\"}", status), "{\"error\":\"A check runs\",\"code\":\"running\"}");
  // The failed start marks the running check as finished, so the status reply tells the gaming PC
  // to stop.
  EXPECT_EQ(r.c->record().finished_id, r.c->record().request_id);
  EXPECT_NE(r.c->request_json().find("\"stop\":1"), std::string::npos);
}

TEST(CardChecks, CameraCheckWithoutObs) {
  {
    Rig r;  // OBS is there: the self sync check is the one to use
    int status = 0;
    const std::string reply = r.post("{\"do\":\"selfsync\",\"target\":\"camera\"}", status);
    EXPECT_EQ(status, 409);
    EXPECT_NE(reply.find("\"code\":\"role\""), std::string::npos) << reply;
  }
  {
    Rig r;
    r.standalone = true;
    // The defaults stand for an OBS that is not there: no answer, and state 4, which does not
    // count as on air.
    r.obs = ObsLook{};
    // OBS is off air here, so the projector alone causes the refusal.
    r.projector = "{\"avail\":true,\"active\":true}";
    int status = 0;
    EXPECT_NE(r.post("{\"do\":\"selfsync\",\"target\":\"camera\"}", status).find("\"code\":\"onair\""),
              std::string::npos);
  }
  Rig r;
  r.standalone = true;
  r.obs = ObsLook{};
  r.ack_after(0.3);
  int status = 0;
  const std::string id = "1767225601";
  EXPECT_EQ(r.post("{\"do\":\"selfsync\",\"target\":\"camera\"}", status),
            "{\"ok\":1,\"secs\":20,\"target\":\"camera\",\"id\":" + id + "}");
  EXPECT_EQ(status, 200);
  // The camera check involves no plug-in, so the command list stays empty.
  EXPECT_TRUE(r.sent.empty());
  EXPECT_TRUE(r.c->record().self);
  // A second one within 24 s of the ack.
  r.gaming_pc = nullptr;
  // The hold began with the ack and lasts 24 s, so 1 s is left and the first check still counts as
  // running.
  r.now += 23 * k_s;
  // Renews the gaming PC's report; at 23 s old it would be refused as "offline" before the running
  // check is looked at.
  r.st.selfstim_at = r.seconds();
  EXPECT_EQ(r.post("{\"do\":\"selfsync\",\"target\":\"camera\"}", status),
            "{\"error\":\"A sync check is already running.\",\"code\":\"running\"}");
  // Cancelling it sends nothing to an OBS that is not there.
  EXPECT_EQ(r.post("{\"do\":\"self_cancel\"}", status), "{\"ok\":1,\"target\":\"camera\"}");
  EXPECT_TRUE(r.sent.empty());
  // The stop goes out in the last second of the hold, because a cancel does not extend a check
  // that was taken.
  EXPECT_EQ(r.c->request_json(), ",\"card_sync\":{\"id\":" + id + ",\"stop\":1}");
}

TEST(CardChecks, CameraCheckRefusalsInOrder) {
  struct Case {
    std::function<void(Rig&)> set;
    std::string code;
    int status;
  };
  // The last row changes nothing and installs no gaming PC, so the offer goes out and times out,
  // which is why it alone expects 504.
  for (const Case& k : std::vector<Case>{
           {[](Rig& r) { r.st.paired = false; }, "unpaired", 409},
           {[](Rig& r) { r.st.selfstim_at = r.seconds() - 11; }, "offline", 409},
           {[](Rig& r) { r.st.card_mode = true; }, "cardmode", 409},
           {[](Rig& r) { r.st.selfstim = -1; }, "oldplay", 409},
           {[](Rig& r) { r.st.selfstim = 0; }, "window", 409},
           {[](Rig& r) { r.obs.recording = true; }, "onair", 409},
           {[](Rig&) {}, "noplay", 504},
       }) {
    SCOPED_TRACE(k.code);
    Rig r;
    r.standalone = true;
    r.obs = ObsLook{};
    k.set(r);
    int status = 0;
    const std::string reply = r.post("{\"do\":\"selfsync\",\"target\":\"camera\"}", status);
    EXPECT_EQ(status, k.status);
    // Built with the same two functions as the real reply, so this checks the choice of code and
    // leaves the wording free to change.
    EXPECT_EQ(reply, check_error_json(check_refusal_text(k.code), "", k.code));
  }
}

TEST(CardChecks, ProjectorStatusWord) {
  struct Case {
    std::string text;
    int word;
  };
  // avail false overrides active true. The number 1, an array, a cut-off object and an empty text
  // are unknown. The last two rows add 22 characters around the filler: 65514 makes exactly 65536,
  // which is read, and one more is refused.
  for (const Case& k : std::vector<Case>{{"{\"avail\":false,\"active\":true}", 0},
                                         {"{\"active\":1}", -1},
                                         {"{\"active\":true}", 1},
                                         {"{\"active\":false}", 0},
                                         {"{\"avail\":true,\"active\":true}", 1},
                                         {"{}", -1},
                                         {"[true]", -1},
                                         {"{\"active\":true", -1},
                                         {"", -1},
                                         {"{\"active\":true,\"p\":\"" + std::string(65514, 'p') + "\"}", 1},
                                         {"{\"active\":true,\"p\":\"" + std::string(65515, 'p') + "\"}", -1}}) {
    SCOPED_TRACE(k.text.substr(0, 40));
    EXPECT_EQ(parse_active_avail(k.text), k.word);
  }
}

TEST(CardChecks, CardSyncSummary) {
  struct Case {
    std::string state, summary;
  };
  // The rows sit at the edges: 10001 is over the 10000 limit and is left out, done 2 and a quoted
  // "1" count as not done, and a picture_ms after the sync object's closing brace is not part of
  // it. A drift of 6000 leaves the offset out, while "locked" gives 0 despite a drift of 80.
  for (const Case& k : std::vector<Case>{
           {"", ""},
           {"{\"t\":\"card.state\"}", ",\"card_sync_done\":0"},
           {"{\"sync\":{\"done\":0,\"picture_ms\":90}}", ",\"card_sync_done\":0"},
           {"{\"sync\":{\"done\":true,\"picture_ms\": 112}}", ",\"card_sync_done\":1,\"card_sync_ms\":112"},
           {"{\"sync\":{\"done\":1,\"picture_ms\":10001}}", ",\"card_sync_done\":1"},
           {"{\"sync\":{\"done\":2,\"picture_ms\":90}}", ",\"card_sync_done\":0"},
           {"{\"sync\":{\"done\":1},\"picture_ms\":90}", ",\"card_sync_done\":1"},
           {"{\"sync\":{\"done\":1,\"picture_ms\":90},\"watch\":{\"state\":\"moved\",\"drift_ms\":-35}}",
            ",\"card_sync_done\":1,\"card_sync_ms\":90,\"av_offset_ms\":-35"},
           {"{\"sync\":{\"done\":1},\"watch\":{\"state\":\"moved\",\"drift_ms\":6000}}", ",\"card_sync_done\":1"},
           {"{\"sync\":{\"done\":1},\"watch\":{\"state\": \"locked\",\"drift_ms\":80}}",
            ",\"card_sync_done\":1,\"av_offset_ms\":0"},
           {"{\"sync\":{\"done\":1},\"watch\":{\"state\":\"idle\"}}", ",\"card_sync_done\":1"},
           {"{\"sync\":{\"done\":\"1\"}}", ",\"card_sync_done\":0"},
       }) {
    SCOPED_TRACE(k.state);
    EXPECT_EQ(card_sync_summary(k.state), k.summary);
  }
  // The same summary through state_json(), to show that it reads the text from the card_state
  // hook.
  Rig r;
  r.slot_a = "{\"sync\":{\"done\":1,\"picture_ms\":112}}";
  EXPECT_EQ(r.c->state_json(), ",\"card_sync_done\":1,\"card_sync_ms\":112");
}

}  // namespace
}  // namespace kvchecks
