// Go live, end stream and the other one-shot requests, from the panel and from the gaming PC,
// against the stand-in plug-in process publishing the program scene the rows choose.
#include "receiver/app/obs_requests.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/named_objects.h"
#include "receiver/app/obs_state_readers.h"
#include "receiver/app/request_channel.h"
#include "receiver/bridge/rx_feed.h"
#include "receiver/core/files.h"
#include "receiver/link/rx_process.h"
#include "testing/request_channel_fixture.h"

namespace kvrx {
namespace {

// Paired in SetUp and used as the guard of the gaming PC's requests, so by default the sender is
// the active one.
constexpr char kKid[] = "00112233aabbccdd";
// The pairing generation, which is not the feed's; a guard with another value stands for a gaming
// PC that is no longer active.
constexpr std::uint64_t kGeneration = 5;
// The scene that most rows start from: hash 1a2b3c4d, the gaming PC visible, no card or console,
// and a go live that is accepted. The rows show the flags' effect: 2 lets the feed items travel, 3
// also marks the scene as not fully readable, and 0 does neither.
constexpr char kProgram[] = "prog=1a2b3c4d flags=2 gp=1 console=0 card=0 busy=0 streaming=0 golive=ok";

// The system clock, counting how often it is read.
class CountingClock final : public kvos::Clock {
 public:
  std::uint64_t mono_ns() const override {
    // Counted before the time is read, and only for this method; the tests wait on the count to
    // know how far a request has come.
    ++reads;
    return kvos::system_clock().mono_ns();
  }
  std::uint64_t tick_ms() const override { return kvos::system_clock().tick_ms(); }
  std::int64_t unix_ms() const override { return kvos::system_clock().unix_ms(); }
  // Atomic because the request's thread raises it while the test's thread polls it, and mutable
  // because the clock's methods are const.
  mutable std::atomic<std::uint64_t> reads{0};
};

// How the feed stands in the receiver state for one row.
struct FeedRow {
  std::int32_t state = 1;  // 0 waiting, 1 receiving, 2 lost
  bool sound_only = false;
  // Turns up in the arguments as "feed=00000007", so it differs from the pairing generation to
  // keep the two from being mixed up unnoticed.
  std::int32_t generation = 7;
};

// One panel request. An empty `program` and a default `feed` mean that everything is in order, so
// a row names only what it changes.
struct PanelCase {
  const char* label;
  const char* program;  // on top of kProgram
  FeedRow feed;
  const char* body;
  int status;
  const char* reply;
  const char* posted;  // "" nothing reached OBS, else "<kind> <argument>"
};

class ObsRequests : public kvtest::RequestChannelFixture {
 protected:
  void SetUp() override {
    RequestChannelFixture::SetUp();
    keep_beating();
    State& st = state();
    std::lock_guard<std::mutex> lock(st.mutex);
    st.paired = true;
    // Replaces whatever list an earlier test left by one fresh record, which the next line names.
    st.paired_pcs.assign(1, PairingRecord{});
    st.paired_pcs[0].kid = kKid;
    st.pairing_generation = kGeneration;
  }
  void TearDown() override {
    // The base fixture is torn down first; then the fields these tests write are cleared, since
    // the receiver state lives on into the next test.
    RequestChannelFixture::TearDown();
    State& st = state();
    std::lock_guard<std::mutex> lock(st.mutex);
    st.paired = false;
    st.paired_pcs.clear();
    st.feed_state = 0;
    st.sound_only = false;
    st.feed_generation = 0;
    st.sending_instance.clear();
    st.feed_instance.clear();
    st.stopped_instance.clear();
    st.sending_instance_at = 0;
  }

  // The stand-in on this test's blocks, publishing the default program.
  void start_with_program(std::vector<std::string> extra = {}) {
    set_program("");
    start_plugin(std::move(extra));
    wait_program();
  }

  // The program the stand-in publishes: the defaults with `overrides` on top; returns once it does.
  void set_program(const std::string& overrides) {
    // Raised for every program, so two rows with the same overrides still have different stamps
    // and a wait can't be satisfied by the earlier program. The first stamp is 1, which a field
    // still at zero doesn't match.
    ++stamp;
    // The overrides follow the defaults, so for "flags=3" the line holds flags twice and the later
    // one counts. The stamp comes last. The atomic write keeps the other process from reading half
    // a line.
    ASSERT_TRUE(kvcore::write_file_atomic(dir.path() + "/program", std::string(kProgram) + " " + overrides +
                                                                        " stamp=" + std::to_string(stamp)));
    if (plugin) wait_program();
  }
  void wait_program() {
    // At most 2000 looks with 10 ms between them, about 20 s, before the test fails.
    for (int i = 0; i < 2000; ++i) {
      ObsBlockHolder h = open_obs_block();
      const ObsBlockView v = h.view();
      if (v.covers(offsetof(kvbridge::ObsStateBlock, reserved_804) + 4) &&
          kvbridge::obs_load32(v.block->reserved_804) == stamp)
        return;
      kvos::sleep_ms(10);
    }
    // FAIL leaves only this helper; the caller goes on, with the failure recorded.
    FAIL() << "the stand-in never took program " << stamp;
  }

  static void set_feed(const FeedRow& f) {
    State& st = state();
    std::lock_guard<std::mutex> lock(st.mutex);
    st.feed_state = f.state;
    st.sound_only = f.sound_only;
    st.feed_generation = f.generation;
  }
  static std::uint32_t requests_made() {
    // The counter is read under the state lock because a request on another thread may be raising
    // it.
    std::lock_guard<std::mutex> lock(state().mutex);
    return state().request_counter;
  }
  // What the stand-in took since `before`: "" when nothing was posted, else "<kind> <argument>".
  std::string posted(std::uint32_t before) {
    // Decided by the counter, so a row that posts nothing doesn't try to read a line that will
    // never come.
    if (requests_made() == before) return "";
    const std::string line = plugin->read_line().value_or("");
    // "request <kind> <number> <argument>"
    const std::size_t kind_end = line.find(' ', 8);
    const std::size_t number_end = line.find(' ', kind_end + 1);
    // The blank after the kind stays even without an argument, so an end of the stream is expected
    // as "3 " and not "3".
    return line.substr(8, kind_end - 8) + " " + (number_end == std::string::npos ? "" : line.substr(number_end + 1));
  }

  // One row: the program and the feed set, the request made, its reply and what reached OBS.
  void run_panel_case(const PanelCase& c) {
    SCOPED_TRACE(c.label);
    set_program(c.program);
    set_feed(c.feed);
    // Taken last, right before the request, so that only this row's request can change it.
    const std::uint32_t before = requests_made();
    int status = 200;
    EXPECT_EQ(api_req(c.body, status), c.reply);
    EXPECT_EQ(status, c.status);
    // Checked for refusals as well as for successes: a refused go live must leave no trace in OBS.
    EXPECT_EQ(posted(before), c.posted);
  }

  std::uint32_t stamp = 0;
};


// A macro, because `kind` has to be a string literal to be joined with the raw strings around it
// at compile time. The hash equals that of kProgram, so a bound row passes the scene check unless
// it overrides prog.
#define BOUND(kind) R"({"kind":"go_live","confirm":"go-live","expect_prog":"1a2b3c4d","expect_kind":")" kind R"("})"

// The same reply for both cases, neither and both of the bound and unbound members.
constexpr char kUnboundText[] = R"({"code":"unbound","error":"Nothing was started. Hold again."})";
// The reply when the hash still matches but the picture the user chose isn't there; it is the same
// for game, card, console and local.
constexpr char kChangedScene[] =
    R"({"code":"changed","error":"Your OBS scene or your game changed, so nothing was started. Check OBS, then hold again."})";

// Refusals come first, roughly in the order of the checks in `api_req`, then the go lives that
// pass, then the other kinds. Rows that are refused before posting expect "", while "plug-in
// refuses" expects the full argument, since there the refusal comes from OBS. The upper-case hash
// row shows that the argument is written anew in lower case and not copied from the body.
const PanelCase kPanelCases[] = {
    {"unknown kind", "", {}, R"({"kind":"dance"})", 400, R"({"error":"request"})", ""},
    {"go live unconfirmed", "", {}, R"({"kind":"go_live"})", 400, R"({"error":"request"})", ""},
    {"confirm with a blank", "", {}, R"({"kind":"go_live","confirm":"go-live "})", 400, R"({"error":"request"})", ""},
    {"end stream confirmed as go live", "", {}, R"({"kind":"end_stream","confirm":"go-live"})", 400,
     R"({"error":"request"})", ""},
    {"neither bound nor unbound", "", {}, R"({"kind":"go_live","confirm":"go-live"})", 409, kUnboundText, ""},
    {"both bound and unbound", "", {},
     R"({"kind":"go_live","confirm":"go-live","expect_prog":"1a2b3c4d","expect_kind":"game","unbound":1})", 409,
     kUnboundText, ""},
    {"seven-digit program", "", {}, R"({"kind":"go_live","confirm":"go-live","expect_prog":"1a2b3c4","expect_kind":"game"})",
     400, R"({"error":"request"})", ""},
    {"kind Game", "", {}, BOUND("Game"), 400, R"({"error":"request"})", ""},
    {"OBS live already", "streaming=1", {}, BOUND("game"), 409,
     R"({"code":"changed","error":"OBS is not surely idle, so nothing was started. Check OBS, then hold again."})", ""},
    {"start-or-stop window", "busy=1", {}, BOUND("game"), 409,
     R"({"code":"changed","error":"OBS is still starting or stopping the stream, so nothing was started."})", ""},
    {"unbound against a binding plug-in", "", {}, R"({"kind":"go_live","confirm":"go-live","unbound":1})", 409,
     R"({"code":"scene_unknown","error":"Nothing was started. Hold again."})", ""},
    {"unbound, scene unreadable", "flags=3", {}, R"({"kind":"go_live","confirm":"go-live","unbound":1})", 409,
     R"({"code":"scene_unknown","error":"Korvanel can't read all of this OBS scene (too many nested scenes or items), so it didn't start the stream. Use a simpler scene, or start the stream in OBS yourself."})",
     ""},
    {"bound, scene unreadable", "flags=3", {}, BOUND("game"), 409,
     R"({"code":"changed","error":"Korvanel can't read all of this OBS scene, so nothing was started."})", ""},
    {"program changed", "prog=1a2b3c4e", {}, BOUND("game"), 409,
     R"({"code":"changed","error":"Your OBS scene changed, so nothing was started. Hold again."})", ""},
    {"game while sound only", "", {1, true, 7}, BOUND("game"), 409,
     R"({"code":"changed","error":"Your gaming PC sends only sound, so viewers would not see your game. Show your capture card in OBS, then hold again."})",
     ""},
    {"game not shown", "gp=0", {}, BOUND("game"), 409, kChangedScene, ""},
    {"game while the feed is lost", "", {2, false, 7}, BOUND("game"), 409, kChangedScene, ""},
    {"card not shown", "", {}, BOUND("card"), 409, kChangedScene, ""},
    {"console not shown", "", {}, BOUND("console"), 409, kChangedScene, ""},
    {"local while the game shows", "", {}, BOUND("local"), 409, kChangedScene, ""},
    {"game, upper-case hash", "", {},
     R"({"kind":"go_live","confirm":"go-live","expect_prog":"1A2B3C4D","expect_kind":"game"})", 200,
     R"({"ok":1,"text":"Going live..."})", "2 prog=1a2b3c4d;feed=00000007;pic=game"},
    {"game, plug-in without feed checks", "flags=0", {}, BOUND("game"), 200, R"({"ok":1,"text":"Going live..."})",
     "2 prog=1a2b3c4d"},
    {"card", "card=1", {}, BOUND("card"), 200, R"({"ok":1,"text":"Going live..."})",
     "2 prog=1a2b3c4d;pic=card;feed=00000007"},
    {"sound only, card", "gp=0 card=1", {1, true, 7}, BOUND("card"), 200,
     R"({"ok":1,"text":"Going live..."})", "2 prog=1a2b3c4d;pic=card;feed=00000007"},
    {"sound only, console", "console=1", {1, true, 7}, BOUND("console"), 200, R"({"ok":1,"text":"Going live..."})",
     "2 prog=1a2b3c4d;feed=00000007"},
    {"local", "gp=0", {0, false, 0}, BOUND("local"), 200, R"({"ok":1,"text":"Going live..."})", "2 prog=1a2b3c4d"},
    {"plug-in refuses", "golive=refuse", {}, BOUND("game"), 409, R"({"error":"Refused by the test"})",
     "2 prog=1a2b3c4d;feed=00000007;pic=game"},
    {"add", "", {}, R"({"kind":"add"})", 200, R"({"ok":1,"text":"ok"})", "1 "},
    {"add camera", "", {}, R"({"kind":"add_camera"})", 200, R"({"ok":1,"text":"ok"})", "1 camera"},
    {"show the gaming PC", "", {}, R"({"kind":"source_dorezo"})", 200, R"({"ok":1,"text":"ok"})", "4 "},
    {"show the console", "", {}, R"({"kind":"source_console"})", 200, R"({"ok":1,"text":"ok"})", "5 "},
    {"end stream while live", "streaming=1", {}, R"({"kind":"end_stream","confirm":"end-stream"})", 200,
     R"({"ok":1,"text":"Stream ended"})", "3 "},
};

TEST_F(ObsRequests, PanelRequestsFollowEveryRuleOfTheTable) {
  start_with_program();
  for (const PanelCase& c : kPanelCases) run_panel_case(c);
}

TEST_F(ObsRequests, PanelRequestsAgainstAPlugInWithoutProgramHashes) {
  // At this version no binding scene record is published. The rules turn round: an unbound go live
  // passes with an empty argument, and a bound one is refused because its hash can't be compared.
  start_with_program({"--version", "8"});
  const PanelCase cases[] = {
      {"unbound", "", {}, R"({"kind":"go_live","confirm":"go-live","unbound":1})", 200,
       R"({"ok":1,"text":"Going live..."})", "2 "},
      {"unbound, sound only", "", {1, true, 7}, R"({"kind":"go_live","confirm":"go-live","unbound":1})", 409,
       R"({"code":"changed","error":"Your gaming PC sends only sound and Korvanel can't check your capture card in this OBS. Update Korvanel in OBS, then try again."})",
       ""},
      {"bound", "", {}, BOUND("game"), 409,
       R"({"code":"changed","error":"Korvanel can't check your OBS scene right now, so nothing was started. Hold again."})",
       ""},
  };
  for (const PanelCase& c : cases) run_panel_case(c);
}

// The feed is looked at again once the request lock is held: a feed that changed while the
// request waited for it stops the go live.
TEST_F(ObsRequests, PanelGoLiveChecksTheFeedAgainAfterTheLock) {
  start_with_program();
  set_feed({});
  CountingClock clock;
  // Replaced before the request starts, so that its reads of the clock are counted from zero.
  channel().clock = &clock;
  // The test holds the gate, which keeps the go live waiting between its first look at the feed
  // and the second.
  ASSERT_TRUE(obs_request_try_begin());
  const std::uint32_t before = requests_made();
  // On its own thread, because the call blocks until the gate is released below.
  auto reply = std::async(std::launch::async, [] {
    int status = 200;
    std::string r = api_req(BOUND("game"), status);
    return std::to_string(status) + " " + r;
  });
  // Read once for the block's freshness, then for the lock's deadline: the first feed snapshot is taken.
  while (clock.reads.load() < 2) kvos::sleep_ms(1);
  // Still receiving and with video; only the generation goes from 7 to 8. That alone must stop the
  // go live, since the picture the user agreed to belonged to the earlier feed.
  set_feed({1, false, 8});
  // Only after the new feed is set; the other way round, the request could take the gate and still
  // see generation 7.
  request_gate().release();
  EXPECT_EQ(reply.get(),
            R"(409 {"code":"changed","error":"Your gaming PC's feed changed, so nothing was started. Check OBS, then hold again."})");
  EXPECT_EQ(posted(before), "");
  // The counting clock is a local variable, so the channel must not keep a pointer to it after the
  // test.
  channel().clock = &kvos::system_clock();
}

// While another request to OBS is in flight (here: the test holds the lock, as a destinations save
// does for its whole run), a go live waits up to 5 s for it, then is busy; nothing is posted.
TEST_F(ObsRequests, GoLivesWaitForARequestInFlightThenAreBusy) {
  start_with_program();
  set_feed({});
  // Never released until the end, so both requests below run into their deadlines one after the
  // other and the test takes about 10 s.
  ASSERT_TRUE(obs_request_try_begin());
  const std::uint32_t before = requests_made();
  int status = 200;
  EXPECT_EQ(api_req(BOUND("game"), status), R"({"error":"busy"})");
  EXPECT_EQ(status, 409);
  // The end of the stream waits for the same gate as the panel's go live and reports busy in the
  // gaming PC's reply form.
  EXPECT_EQ(golive_request("endlive", R"({"t":"endlive","confirm":"end-stream"})", {kKid, kGeneration}),
            R"({"t":"req.fail","why":"busy"})");
  EXPECT_EQ(posted(before), "");
  request_gate().release();
}

// A request that comes while a go live is in flight waits for its answer, then travels.
TEST_F(ObsRequests, ARequestDuringAGoLiveIsPostedAfterIt) {
  start_with_program();
  set_program("golive=hold");
  set_feed({});
  auto first = std::async(std::launch::async, [] {
    int status = 200;
    return api_req(BOUND("game"), status);
  });
  // The stand-in holds its answer to the go live while the end of the stream is asked for.
  ASSERT_EQ(plugin->read_line(), "request 2 1 prog=1a2b3c4d;feed=00000007;pic=game");
  auto second = std::async(std::launch::async, [] {
    int status = 200;
    return api_req(R"({"kind":"end_stream","confirm":"end-stream"})", status);
  });
  // The file is the signal and its content doesn't matter. From here the first answer can arrive
  // and the gate becomes free for the second request.
  ASSERT_TRUE(kvcore::write_file_atomic(dir.path() + "/release-hold", ""));
  // Kind 3 with number 2: the end of the stream was posted as the very next request and wasn't
  // lost or joined with the first.
  EXPECT_EQ(plugin->read_line(), "request 3 2 ");
  EXPECT_EQ(first.get(), R"({"ok":1,"text":"Going live..."})");
  EXPECT_EQ(second.get(), R"({"ok":1,"text":"Stream ended"})");
}

TEST_F(ObsRequests, NoAnswerAndNoChannel) {
  start_with_program();
  // The request is taken but never answered, so both callers run into the answer's time limit and
  // not into a refusal.
  set_program("golive=silent");
  set_feed({});
  int status = 200;
  EXPECT_EQ(api_req(BOUND("game"), status), R"({"error":"OBS didn't answer. Check OBS before trying again."})");
  EXPECT_EQ(status, 504);
  // The message names no sending, so the gaming PC's go live is posted without the sending checks
  // and fails only at the missing answer.
  EXPECT_EQ(golive_request("golive", R"({"t":"golive","confirm":"go-live"})", {kKid, kGeneration}),
            R"({"t":"req.fail","why":"OBS didn't answer. Check OBS before trying again."})");
  // Without the main block nothing can be posted. The reply must be a clear "not ready" (503 for
  // the panel) and not the missing answer of the lines above.
  channel().main_block = nullptr;
  status = 200;
  EXPECT_EQ(api_req(R"({"kind":"end_stream","confirm":"end-stream"})", status),
            R"({"error":"The streaming PC isn't ready yet"})");
  EXPECT_EQ(status, 503);
  EXPECT_EQ(golive_request("endlive", R"({"t":"endlive","confirm":"end-stream"})", {kKid, kGeneration}),
            R"({"t":"req.fail","why":"The streaming PC isn't ready yet"})");
}

// How the gaming PC's sending stands for one row.
struct SendingRow {
  const char* reported = "s1";  // the id the last poll named
  double age_s = 0;             // how long ago
  const char* feed = "s1";      // the id the current feed belongs to
  const char* stopped = "";
};

// One request from the gaming PC. There is no status, because success or failure is told by
// "req.ok" or "req.fail" in the reply.
struct GamingPcCase {
  const char* label;
  const char* program;
  FeedRow feed;
  SendingRow sending;
  std::uint64_t generation;  // the guard's pairing generation
  const char* kind;
  const char* message;
  const char* reply;
  const char* posted;
};

// One text for every way a sending can be out of date, so the rows differ in their setup and not
// in the reply.
constexpr char kStopped[] = R"({"t":"req.fail","why":"The sending this Go Live was for has stopped. Nothing went live."})";
constexpr char kGoing[] = R"({"t":"req.ok","text":"Going live..."})";
// Names the sending "s1", which is the default in SendingRow, so it counts as current unless a row
// changes that.
constexpr char kGoFeed[] = R"({"t":"golive","confirm":"go-live","feed":"s1"})";
// Names no sending, so neither the report's age nor the feed's owner is checked, and no feed item
// is sent.
constexpr char kGo[] = R"({"t":"golive","confirm":"go-live"})";

// The sound-only rows show how the two items combine: the card must be visible, "pic=card" is then
// sent, and the feed item is added only if a sending was named and the flags allow it. The last
// row has a stopped sending, an old report and a lost feed, yet the stream still ends, because
// none of that matters for ending it.
const GamingPcCase kGamingPcCases[] = {
    {"go live unconfirmed", "", {}, {}, kGeneration, "golive", R"({"t":"golive"})",
     R"({"t":"req.fail","why":"Not confirmed"})", ""},
    {"confirm with a blank", "", {}, {}, kGeneration, "golive", R"({"t":"golive","confirm":"go-live "})",
     R"({"t":"req.fail","why":"Not confirmed"})", ""},
    {"end stream confirmed as go live", "", {}, {}, kGeneration, "endlive", R"({"t":"endlive","confirm":"go-live"})",
     R"({"t":"req.fail","why":"Not confirmed"})", ""},
    {"another gaming PC took over", "", {}, {}, kGeneration + 1, "golive", kGoFeed,
     R"({"t":"req.fail","why":"The active gaming PC changed. Try again."})", ""},
    {"an old sending", "", {}, {"s2", 0, "s2", ""}, kGeneration, "golive", kGoFeed, kStopped, ""},
    {"the feed is of another sending", "", {}, {"s1", 0, "s0", ""}, kGeneration, "golive", kGoFeed, kStopped, ""},
    {"the sending stopped", "", {}, {"s1", 0, "s1", "s1"}, kGeneration, "golive", kGoFeed, kStopped, ""},
    {"the report is 5 s old", "", {}, {"s1", 5, "s1", ""}, kGeneration, "golive", kGoFeed, kStopped, ""},
    {"the feed is lost", "", {2, false, 7}, {}, kGeneration, "golive", kGoFeed, kStopped, ""},
    {"plug-in without feed checks", "flags=0", {}, {}, kGeneration, "golive", kGoFeed,
     R"({"t":"req.fail","why":"Korvanel on your streaming PC can't check the feed in OBS yet. Update Korvanel there. Nothing went live."})",
     ""},
    {"sound only, no card shown", "", {1, true, 7}, {}, kGeneration, "golive", kGo,
     R"({"t":"req.fail","why":"Your gaming PC sends only sound, and your capture card isn't showing in OBS. Nothing went live."})",
     ""},
    {"current sending", "", {}, {}, kGeneration, "golive", kGoFeed, kGoing, "2 feed=00000007"},
    {"without a sending id", "flags=0", {}, {}, kGeneration, "golive", kGo, kGoing, "2 "},
    {"sound only, card shown", "card=1", {1, true, 7}, {}, kGeneration, "golive", kGo, kGoing, "2 pic=card"},
    {"sound only with the sending", "card=1", {1, true, 7}, {}, kGeneration, "golive", kGoFeed, kGoing,
     "2 pic=card;feed=00000007"},
    {"sound only with the sending, no feed checks", "card=1 flags=0", {1, true, 7}, {}, kGeneration, "golive", kGoFeed,
     kGoing, "2 pic=card"},
    {"plug-in refuses", "golive=refuse", {}, {}, kGeneration, "golive", kGoFeed,
     R"({"t":"req.fail","why":"Refused by the test"})", "2 feed=00000007"},
    {"end stream", "streaming=1", {2, true, 7}, {"s9", 9, "s8", "s9"}, kGeneration, "endlive",
     R"({"t":"endlive","confirm":"end-stream","feed":"s1"})", R"({"t":"req.ok","text":"Stream ended"})", "3 "},
};

TEST_F(ObsRequests, GamingPcGoLiveAndEndStreamFollowEveryRuleOfTheTable) {
  start_with_program();
  for (const GamingPcCase& c : kGamingPcCases) {
    SCOPED_TRACE(c.label);
    set_program(c.program);
    set_feed(c.feed);
    {
      State& st = state();
      std::lock_guard<std::mutex> lock(st.mutex);
      st.sending_instance = c.sending.reported;
      // Stored in seconds on the clock the request reads, moved back by the row's age. An age of 0
      // passes the limit of 4 s and an age of 5 doesn't.
      st.sending_instance_at = static_cast<double>(kvos::system_clock().mono_ns()) / 1e9 - c.sending.age_s;
      st.feed_instance = c.sending.feed;
      st.stopped_instance = c.sending.stopped;
    }
    const std::uint32_t before = requests_made();
    EXPECT_EQ(golive_request(c.kind, c.message, {kKid, c.generation}), c.reply);
    EXPECT_EQ(posted(before), c.posted);
  }
}

TEST_F(ObsRequests, GamingPcSoundOnlyGoLiveNeedsAPlugInThatShowsTheCard) {
  // With this version the record can't say whether the card is showing, so the sound-only go live
  // is refused with advice to update and not with the text about a hidden card.
  start_with_program({"--version", "8"});
  set_feed({1, true, 7});
  EXPECT_EQ(golive_request("golive", kGo, {kKid, kGeneration}),
            R"({"t":"req.fail","why":"Your gaming PC sends only sound and Korvanel can't check your capture card in OBS. Update Korvanel on your streaming PC."})");
}

// The second row with three items is the longest allowed: 13 + 1 + 8 + 1 + 13 = 36 characters. The
// others check the fixed order, the leading zeros and that a feed of 0 is left out.
TEST(GoLiveArgument, ItemsInOrderWithinTheRequestArea) {
  const struct {
    GoLiveParts parts;
    const char* text;
  } cases[] = {
      {{}, ""},
      {{true, 0xabcdef01u, false, 0, false}, "prog=abcdef01"},
      {{true, 1, true, 0xffffffffu, false}, "prog=00000001;pic=card;feed=ffffffff"},
      {{true, 1, false, 2, true}, "prog=00000001;feed=00000002;pic=game"},
      {{false, 0, true, 3, false}, "pic=card;feed=00000003"},
      {{false, 0, false, 3, false}, "feed=00000003"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(go_live_argument(c.parts), c.text);
    // The limit is checked for every row, so a new item or a longer name that breaks it shows up
    // here.
    EXPECT_LE(go_live_argument(c.parts).size(), 36u);
  }
}

}  // namespace
}  // namespace kvrx

namespace kvrx {
namespace {

// A GET posts kind 7 and turns the counts into an offer; POST sends 8 to swap or 9 to undo. The
// offer is 1 only when there is something to swap and done is 0, so the row after a swap has
// video=2 but no offer.
TEST_F(ObsRequests, MyScenesCountsSwapsAndUndoes) {
  start_with_program();
  const struct {
    const char* label;
    const char* answer;  // the stand-in's answer to the request's kind: "<code> <text>"
    const char* method;
    const char* body;
    int status;
    const char* reply;
    const char* posted;
  } cases[] = {
      {"count with captures", "1 scenes=3 video=2 cam=1 mic=0 app=1 done=0", "GET", "", 200,
       R"({"scenes":3,"video":2,"camera":1,"mic":0,"app":1,"applied":0,"offer":1})", "7 "},
      {"count without captures", "1 scenes=3 video=0 cam=0 mic=0 app=0 done=0", "GET", "", 200,
       R"({"scenes":3,"video":0,"camera":0,"mic":0,"app":0,"applied":0,"offer":0})", "7 "},
      {"count after a swap", "1 scenes=3 video=2 cam=0 mic=0 app=0 done=1", "GET", "", 200,
       R"({"scenes":3,"video":2,"camera":0,"mic":0,"app":0,"applied":1,"offer":0})", "7 "},
      {"count from an older plug-in", "1 scenes=3 video=2", "GET", "", 502, R"({"error":"Update Korvanel in OBS"})",
       "7 "},
      {"count refused", "0 OBS has no scenes", "GET", "", 409, R"({"error":"OBS has no scenes"})", "7 "},
      {"apply", "1 Swapped 2 \"captures\"", "POST", R"({"do":"apply"})", 200, R"({"ok":1,"text":"Swapped 2 \"captures\""})",
       "8 "},
      {"undo", "1 Undone", "POST", R"({"do":"undo"})", 200, R"({"ok":1,"text":"Undone"})", "9 "},
      {"undo refused", "0 Nothing to undo", "POST", R"({"do":"undo"})", 409, R"({"error":"Nothing to undo"})", "9 "},
      {"Apply in another case", "1 x", "POST", R"({"do":"Apply"})", 400, R"({"error":"do must be apply or undo"})", ""},
      {"no do", "1 x", "POST", "{}", 400, R"({"error":"do must be apply or undo"})", ""},
      {"another method", "1 x", "PUT", "", 405, R"({"error":"method"})", ""},
      {"no answer", "silent", "GET", "", 504, R"({"error":"OBS didn't answer. Is OBS open with Korvanel?"})", "7 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The same answer is laid out for all three kinds, so the reply alone wouldn't show a wrong
    // kind; the check of what was posted does.
    for (const char* kind : {"7", "8", "9"})
      ASSERT_TRUE(kvcore::write_file_atomic(dir.path() + "/answer-" + kind, c.answer));
    const std::uint32_t before = requests_made();
    int status = 200;
    EXPECT_EQ(api_apply_offer(c.method, c.body, status), c.reply);
    EXPECT_EQ(status, c.status);
    // Bad methods and bad "do" values must be refused before a request is made, so those rows
    // expect "".
    EXPECT_EQ(posted(before), c.posted);
  }
  // While another request is in flight: busy at once, without waiting.
  ASSERT_TRUE(obs_request_try_begin());
  int status = 200;
  EXPECT_EQ(api_apply_offer("GET", "", status), R"({"error":"busy"})");
  EXPECT_EQ(status, 409);
  // Needed before the last check: with the gate still held the reply would be "busy" again and the
  // missing channel would never be reached.
  request_gate().release();
  // Comes after all other checks, because no request can be posted once the block is gone.
  channel().main_block = nullptr;
  EXPECT_EQ(api_apply_offer("POST", R"({"do":"apply"})", status), R"({"error":"The streaming PC isn't ready yet"})");
  EXPECT_EQ(status, 503);
}

}  // namespace
}  // namespace kvrx
