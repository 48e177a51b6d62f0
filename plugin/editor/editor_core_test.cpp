/*
 * Drives a real `EditorCore` against a fake OBS host, a hand-moved clock and a helper that plays
 * the relay's side of the shared block. A request is first written into the block's request slot,
 * then handed over by ticket and tag; what the core did is read back from its slots, its log lines
 * and the fake host's counters. UI tasks land in a list and run when a test runs them, so the
 * tests need no second thread. Blocks are named shared objects, so tests set a session name of
 * their own process before a core starts.
 */
#include "plugin/editor/editor_core.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/file.h"
#include "testing/child.h"
#include "testing/edit_relay_side.h"
#include "testing/fake_edit_host.h"
#include "testing/manual_clock.h"
#include "testing/temp_dir.h"

namespace kvedit {
namespace {

constexpr char kKid[] = "0123456789abcdef";
// The slot, the ticket, the call's arguments and the envelope must all agree on these. Tests break
// one copy at a time, as with generation 6 against this 5.
constexpr std::uint32_t kSession = 700, kGeneration = 5;
// edit.index of a gaming PC whose grant the block does not hold, on an empty collection.
constexpr char kShortIndex[] = "{\"t\":\"edit.index\",\"v\":1,\"state\":\"idle\",\"grant\":false,\"scenes\":[]}";

// UI tasks the core queues, run when the test says.
std::vector<std::pair<void (*)(void*), void*>> queued;
// A free function with a global list, because `EditorEnv` takes a plain function pointer that can
// carry no test object. `SetUp` empties the list, so counts start from zero.
void queue_ui(void (*fn)(void*), void* param) { queued.emplace_back(fn, param); }

class EditorCoreTest : public ::testing::Test {
 public:
  // The order matters: the session name must be in place before `start` makes the block, and the
  // host's view must be filled before the core reads it.
  void SetUp() override {
    queued.clear();
    // The old value goes back first: made over a live one, the new entry would be undone by the
    // old one's restore, and a table's later cases would meet other test processes' blocks.
    session_.reset();
    session_ = std::make_unique<kvtest::ScopedEnv>(
        "KORVANEL_SESSION", "t" + std::to_string(kvos::current_process_id()) + "-editcore");
    host_.view.host_id = "00112233445566ff";
    host_.view.collection = "Untitled";
    EditorEnv env;
    env.clock = &clock_;
    env.queue_ui = queue_ui;
    core_ = std::make_unique<EditorCore>(host_, env);
    core_->start();
    // A fatal failure here makes GoogleTest skip the test body, so no test runs without a block.
    ASSERT_TRUE(core_->channel().mapped());
    // Loading also runs the first media tidy, which the tidy test counts on.
    core_->frontend_event(fe::finished_loading);
  }
  // Stops the core while the host and clock still live. Some tests have stopped it already, so a
  // second `stop` must do no harm. The null check covers a set-up that ended before the core was
  // made.
  void TearDown() override {
    if (core_) core_->stop();
  }

  // An envelope line, a newline, then the body: the form of a request from the gaming PC. The
  // default `ggen` of 3 is allowed only where a test also sets the host's grant word to 3.
  std::string remote_text(const std::string& body, int grant = 1, std::uint32_t ggen = 3) {
    return kvtest::edit_envelope(kKid, kGeneration, grant, ggen, "PC", 0) + "\n" + body;
  }
  // The same form with no key id, no grant and the last argument 1, which makes the request a
  // local one. The core takes different bodies from the two kinds.
  std::string local_text(const std::string& body) {
    return kvtest::edit_envelope("", kGeneration, 0, 0, "", 1) + "\n" + body;
  }
  // Writes the request slot as the relay does and hands the kind-13 request to the core; the
  // answer slot's text, or "" when nothing was written.
  void post(const std::string& text, char letter = 'i', std::uint32_t request = 1) {
    // Slot, ticket and tag are made to agree here, and nothing is sent yet. A test that wants a
    // mismatch changes `ticket_` or `tag_` between `post` and `send`.
    kvos::SharedMapping view;
    ASSERT_EQ(relay_.open(view, true), kvtest::EditOpen::ready);
    auto* b = static_cast<EditBlock*>(view.data());
    kvtest::relay_slot_write(b->request.head, b->request.text, kSession, request, 1, text);
    tag_ = kvtest::edit_tag(letter, text);
    ticket_ = {kSession, request, kGeneration};
  }
  // A time of 0 stands for the core's present time. Both flags go in as false; a test of the busy
  // flag has to call `request` itself.
  void send(std::int64_t time_ns = 0) {
    core_->request(&ticket_, time_ns ? time_ns : core_->now_ns(), tag_.c_str(), kSession, kGeneration, false,
                   false);
  }
  std::string answer() {
    auto a = relay_.read_answer();
    return a ? a->text : std::string();
  }
  // A plug-in slot as it stands, without the relay's freshness rule (the core runs on a test clock).
  std::string raw(EditSlot EditBlock::*, int which) {
    // `which` picks the slot: 0 meters, 1 sound check, 2 state. Each is read with its own room, as
    // the slots differ in size. A block that can't be opened reads as "", like an emptied slot.
    kvos::SharedMapping view;
    if (relay_.open(view, false) != kvtest::EditOpen::ready) return {};
    auto* b = static_cast<EditBlock*>(view.data());
    std::optional<kvtest::EditSlotText> got;
    if (which == 0) got = kvtest::relay_slot_read(b->meters.head, b->meters.text, kMetersRoom);
    if (which == 1) got = kvtest::relay_slot_read(b->soundcheck.head, b->soundcheck.text, kSoundcheckRoom);
    if (which == 2) got = kvtest::relay_slot_read(b->state.head, b->state.text, kStateRoom);
    return got ? got->text : std::string();
  }
  std::string meters() { return raw(nullptr, 0); }
  std::string soundcheck() { return raw(nullptr, 1); }
  std::string state() { return raw(nullptr, 2); }
  std::string last_log() { return host_.lines.empty() ? "" : host_.lines.back(); }

  kvtest::ManualClock clock_;
  kvtest::FakeEditHost host_;
  kvtest::EditRelaySide relay_;
  std::unique_ptr<kvtest::ScopedEnv> session_;
  // Declared after the clock, the host and the session name, so it is destroyed before them; it
  // keeps a reference to the host and uses the clock through a pointer.
  std::unique_ptr<EditorCore> core_;
  EditTicket ticket_;
  std::string tag_;
};

TEST_F(EditorCoreTest, StartMakesTheBlockAndSaysReady) {
  EXPECT_EQ(host_.lines.front(), "scene editor: ready");
  // This id comes from the core's own start and differs from `view.host_id`, which is the one that
  // heads the revision in the state texts.
  EXPECT_EQ(core_->host_id(), "abababababababab");
  kvos::SharedMapping view;
  EXPECT_EQ(relay_.open(view, false), kvtest::EditOpen::ready);
  core_->start();  // a second start leaves the first untouched
  EXPECT_EQ(host_.lines.size(), 1u);
  core_->stop();
  // `stop` takes the name away, so a relay that opens the block afterwards finds none.
  EXPECT_EQ(relay_.open(view, false), kvtest::EditOpen::absent);
}

TEST_F(EditorCoreTest, DroppedRequestsLogTheirWordOnceAndAreNeverAnswered) {
  // Correct in every respect. Most cases post it and then spoil one thing, so the logged word
  // shows which check stopped it. The ages lie just outside the window: 2.1 s old against 2 s
  // allowed, 1.1 s ahead against 1 s.
  const std::string good = remote_text("{\"t\":\"edit.index\",\"v\":1}");
  struct Case {
    const char* word;
    std::function<void(EditorCoreTest&)> make;
  } cases[] = {
      {"ticket", [&](EditorCoreTest& t) { t.post(good); t.ticket_.session = 0; t.send(); }},
      {"ticket", [&](EditorCoreTest& t) { t.post(good); t.ticket_.generation = 6; t.send(); }},
      {"age", [&](EditorCoreTest& t) { t.post(good); t.send(t.core_->now_ns() - 2'100'000'000); }},
      {"age", [&](EditorCoreTest& t) { t.post(good); t.send(t.core_->now_ns() + 1'100'000'000); }},
      {"arg", [&](EditorCoreTest& t) { t.post(good); t.tag_ += "0"; t.send(); }},
      {"arg", [&](EditorCoreTest& t) { t.post(good); t.tag_[0] = 'z'; t.send(); }},
      {"arg", [&](EditorCoreTest& t) { t.post(good); t.tag_[5] = 'A'; t.send(); }},
      {"ids", [&](EditorCoreTest& t) { t.post(good); t.ticket_.request = 2; t.send(); }},
      {"ids", [&](EditorCoreTest& t) { t.post(""); t.tag_ = kvtest::edit_tag('i', good); t.send(); }},
      {"ids", [&](EditorCoreTest& t) {
         t.post(good);
         kvos::SharedMapping view;
         t.relay_.open(view, true);
         // Held across the send, so the core meets a slot the relay has not let go. It must give
         // up with one log line.
         kvtest::relay_slot_hold(static_cast<EditBlock*>(view.data())->request.head, true);
         t.send();
         // Released again, so that the following cases start from a free slot.
         kvtest::relay_slot_hold(static_cast<EditBlock*>(view.data())->request.head, false);
       }},
      {"tag", [&](EditorCoreTest& t) {
         t.post(good);
         // A well-formed tag, but taken over the body alone. It must fail, because the tag covers
         // the envelope line too; otherwise grant fields could change without the tag noticing.
         t.tag_ = kvtest::edit_tag('i', good.substr(good.find('\n') + 1));
         t.send();
       }},
      {"envelope", [&](EditorCoreTest& t) {
         // `post` computes the right tag for this text, so the ticket, id and tag checks all pass
         // and only the envelope's content is left to fail.
         const std::string bad = "{\"kid\":\"x\"}\n{}";
         t.post(bad);
         t.send();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    const std::size_t before = host_.lines.size();
    c.make(*this);
    // Exactly one more line: a drop that logged twice, or not at all, fails here.
    ASSERT_EQ(host_.lines.size(), before + 1);
    EXPECT_EQ(last_log(), std::string("edit: request dropped (") + c.word + ")");
    EXPECT_EQ(answer(), "");
  }
  post(good);
  core_->request(&ticket_, core_->now_ns(), tag_.c_str(), kSession, kGeneration, true, false);
  EXPECT_EQ(last_log(), "edit: request dropped (busy)");
  EXPECT_EQ(answer(), "");
  // No ticket at all, or a stopped host: silence without a log line.
  const std::size_t before = host_.lines.size();
  // Without a ticket there is no request to answer, and the core does not log it either.
  core_->request(nullptr, core_->now_ns(), tag_.c_str(), kSession, kGeneration, false, false);
  EXPECT_EQ(host_.lines.size(), before);
}

TEST_F(EditorCoreTest, AgeWindowRunsFromOneSecondAheadToTwoSecondsOld) {
  const std::string text = remote_text("{\"t\":\"edit.index\",\"v\":1}");
  // Exactly 2 s old is still taken, so the limit is inclusive; -0.9 s is a request stamped ahead
  // of the core's clock, within the 1 s allowed.
  for (std::int64_t age : {2'000'000'000ll, -900'000'000ll}) {
    post(text);
    send(core_->now_ns() - age);
    EXPECT_EQ(answer(), kShortIndex) << age;
  }
}

// Who asks decides what is allowed: `edit.stop` is refused from the gaming PC but answered
// locally, while `edit.index` is the other way round. A local stop or detach succeeds even with no
// session open, so repeating one is harmless.
TEST_F(EditorCoreTest, GeneralRouteAnswersInTheAnswerSlotWithTheTicket) {
  struct Case {
    std::string text;
    std::string answer;
  } cases[] = {
      {remote_text("{\"t\":\"edit.index\",\"v\":1}"), kShortIndex},
      {remote_text("{\"t\":\"edit.stop\",\"v\":1}"), "{\"t\":\"edit.refused\",\"v\":1,\"code\":\"bad_field\"}"},
      {remote_text("{\"t\":\"edit.links\",\"v\":1}"), "{\"t\":\"edit.refused\",\"v\":1,\"code\":\"bad_field\"}"},
      {remote_text("not json"), "{\"t\":\"edit.refused\",\"v\":1,\"code\":\"bad_field\"}"},
      {local_text("{\"t\":\"edit.stop\",\"v\":1}"), "{\"t\":\"edit.stopped\",\"v\":1}"},
      {local_text("{\"t\":\"edit.detach\",\"v\":1,\"sid\":\"s\"}"), "{\"t\":\"edit.detached\",\"v\":1}"},
      {local_text("{\"t\":\"edit.index\",\"v\":1}"), "{\"t\":\"edit.refused\",\"v\":1,\"code\":\"bad_field\"}"},
      {local_text("{\"t\":\"edit.restore\",\"v\":1,\"ck\":\"x\"}"),
       "{\"t\":\"edit.refused\",\"v\":1,\"code\":\"bad_field\"}"},
      {local_text("{\"t\":\"edit.paste\",\"v\":1}"), "{\"t\":\"edit.refused\",\"v\":1,\"code\":\"bad_field\"}"},
  };
  // Each case gets a new request number, so the ticket check below shows that the answer belongs
  // to this case and was not left by the one before.
  std::uint32_t id = 10;
  for (const Case& c : cases) {
    post(c.text, 'c', ++id);
    send();
    auto a = relay_.read_answer();
    ASSERT_TRUE(a) << c.text;
    EXPECT_EQ(a->text, c.answer) << c.text;
    EXPECT_EQ(a->ticket_session, kSession);
    EXPECT_EQ(a->ticket_request, id);
  }
  // The request itself: 16,383 bytes are taken; 16,384 cannot be in the slot (the relay never
  // posts it) and are dropped.
  std::string body = "{\"t\":\"edit.index\",\"v\":1,\"x\":\"";
  const std::string head = remote_text("");
  // Pads the whole text to 16,383 bytes; the 2 is for the closing quote and brace. With a head of
  // 100 bytes and the 29 bytes of body so far, that is 16383 - 100 - 29 - 2 = 16,252 letters.
  body += std::string(16383 - head.size() - body.size() - 2, 'a') + "\"}";
  const std::string longest = head + body;
  ASSERT_EQ(longest.size(), 16383u);
  post(longest, 'i', 50);
  send();
  // A refusal is enough here: any answer shows the text was read whole, while a text that was too
  // long would be dropped in silence.
  EXPECT_EQ(answer(), "{\"t\":\"edit.refused\",\"v\":1,\"code\":\"bad_field\"}");
  EXPECT_FALSE(relay_.post('i', longest + "a").ok);
}

TEST_F(EditorCoreTest, MetersAndSoundCheckRoutesAnswerInTheirOwnSlots) {
  host_.grant_word = 3;
  post(remote_text("{\"t\":\"edit.frame\",\"v\":1}"), 'm', 2);
  send();
  // The tag's letter chose the meters route, so even a body that does not belong there is refused
  // in the meters slot, and the answer slot stays empty.
  EXPECT_EQ(meters(), "{\"t\":\"edit.refused\",\"v\":1,\"code\":\"bad_field\"}");
  EXPECT_EQ(answer(), "");
  // The envelope claims grant generation 4 while the host holds 3, so a once valid grant of
  // another generation gives no access.
  post(remote_text("{\"t\":\"edit.meters\",\"v\":1}", 1, 4), 'm', 3);
  send();
  EXPECT_EQ(meters(), "{\"t\":\"edit.refused\",\"v\":1,\"code\":\"not_allowed\"}");
  post(remote_text("{\"t\":\"edit.soundcheck.health\",\"v\":1}"), 'b', 4);
  send();
  EXPECT_EQ(soundcheck(), "{\"t\":\"edit.soundcheck.health\",\"v\":1,\"output\":0}");
  // The same request that just succeeded is refused once OBS records: the output state is looked
  // at for each request.
  host_.on_air = OnAirState::recording;
  post(remote_text("{\"t\":\"edit.soundcheck.health\",\"v\":1}"), 'b', 5);
  send();
  EXPECT_EQ(soundcheck(), "{\"t\":\"edit.refused\",\"v\":1,\"code\":\"output\"}");
}

TEST_F(EditorCoreTest, MetersAreGrantedByEachRequestSampledAtMostEvery200MsAndClearedWhenTheGrantLapses) {
  host_.grant_word = 3;
  // The host and the block each hold a grant word; both are set to 3 to match the `ggen` that
  // `ask` sends by default.
  ASSERT_TRUE(relay_.set_grant_word(3));
  host_.meter_rows = {"[\"a\",\"A\",0,1,1,0]", "[\"b\",\"B\",-1,0,1,0]"};
  const auto ask = [&](const std::string& body, std::uint32_t request, std::uint32_t ggen = 3) {
    post(remote_text(body, 1, ggen), 'm', request);
    send();
    return meters();
  };
  const std::string first = ask("{\"t\":\"edit.meters\",\"v\":1}", 2);
  // The 33 characters are the fixed start of the answer, up to the list's id. The id itself is not
  // predicted, only compared later.
  EXPECT_EQ(first.substr(0, 33), "{\"t\":\"edit.meters\",\"v\":1,\"meta\":\"");
  EXPECT_NE(first.find("\"total\":2,"), std::string::npos) << first;
  EXPECT_NE(first.find(",\"from\":0,\"rows\":[[\"a\",\"A\",0,1,1,0],[\"b\",\"B\",-1,0,1,0]]}"), std::string::npos) << first;
  EXPECT_TRUE(core_->meters_active.load());
  EXPECT_EQ(host_.meter_samples, 1);
  // Kept to quote in a later request for further rows, and to tell whether the core still regards
  // the list as the same one.
  const std::string meta = core_->meters().meta;

  // In turn: a `meta` without its `from`, an unknown key, another version, and a `from` of 65.
  // None of them causes a sampling, as the count of 1 below confirms.
  for (const char* bad : {"{\"t\":\"edit.meters\",\"v\":1,\"meta\":\"0123456789abcdef\"}",
                          "{\"t\":\"edit.meters\",\"v\":1,\"x\":1}", "{\"t\":\"edit.meters\",\"v\":2}",
                          "{\"t\":\"edit.meters\",\"v\":1,\"meta\":\"0123456789abcdef\",\"from\":65}"})
    EXPECT_EQ(ask(bad, 3), "{\"t\":\"edit.refused\",\"v\":1,\"code\":\"bad_field\"}") << bad;

  clock_.advance_ms(100);  // not resampled yet
  // Quoting the list's id with `from` 1 skips row "a" and starts at "b", taken from the sampling
  // already made.
  ask("{\"t\":\"edit.meters\",\"v\":1,\"meta\":\"" + meta + "\",\"from\":1}", 4);
  EXPECT_EQ(host_.meter_samples, 1);
  EXPECT_NE(meters().find(",\"from\":1,\"rows\":[[\"b\""), std::string::npos) << meters();
  // 100 + 100 = 200 ms since the first sampling, so the next request samples again.
  clock_.advance_ms(100);
  ask("{\"t\":\"edit.meters\",\"v\":1}", 5);
  EXPECT_EQ(host_.meter_samples, 2);
  EXPECT_EQ(core_->meters().meta, meta);  // the same rows: the same list

  // Another grant generation starts over.
  const int releases = host_.meter_releases;
  host_.grant_word = 4;
  ASSERT_TRUE(relay_.set_grant_word(4));
  ask("{\"t\":\"edit.meters\",\"v\":1}", 6, 4);
  EXPECT_GT(host_.meter_releases, releases);
  // The host still gives the same two rows, so the new id comes from starting over and not from a
  // change in the list.
  EXPECT_NE(core_->meters().meta, meta);

  // The stream's start forgets the levels and empties the slot; the grant stays.
  core_->frontend_event(fe::streaming_started);
  EXPECT_EQ(meters(), "");
  EXPECT_GT(host_.meter_forgets, 0);
  EXPECT_NE(core_->meters_grant().expires_at, 0u);
  core_->frontend_event(fe::streaming_stopped);

  // No request for 2 s: the next UI tick removes everything.
  clock_.advance_ms(1999);
  core_->ui_tick();
  EXPECT_TRUE(core_->meters_active.load());
  clock_.advance_ms(1);
  const int before = host_.meter_releases;
  core_->ui_tick();
  EXPECT_FALSE(core_->meters_active.load());
  EXPECT_EQ(meters(), "");
  EXPECT_EQ(host_.meter_releases, before + 1);
  EXPECT_EQ(core_->meters_grant().expires_at, 0u);

  // A host without meters says so.
  host_.meters_there = false;
  EXPECT_EQ(ask("{\"t\":\"edit.meters\",\"v\":1}", 7, 4), "{\"t\":\"edit.refused\",\"v\":1,\"code\":\"old_plugin\"}");
  // The meters are still missing, yet the answer turns from `old_plugin` to `busy`: whether the
  // host can edit is checked first.
  host_.can_edit = false;
  EXPECT_EQ(ask("{\"t\":\"edit.meters\",\"v\":1}", 8, 4), "{\"t\":\"edit.refused\",\"v\":1,\"code\":\"busy\"}");
}

// Between OBS's exit event and the module's unload the block is still there, so the relay gets a
// clear refusal instead of silence. Only `stop` removes the block.
TEST_F(EditorCoreTest, AfterExitRequestsAreAnsweredObsClosedAndTheStateSaysSo) {
  core_->frontend_event(fe::exit);
  EXPECT_EQ(state(), "{\"v\":1,\"state\":\"obs_closed\",\"editing\":false}");
  post(remote_text("{\"t\":\"edit.index\",\"v\":1}"));
  send();
  EXPECT_EQ(answer(), "{\"t\":\"edit.refused\",\"v\":1,\"code\":\"obs_closed\"}");
  core_->stop();
  kvos::SharedMapping view;
  EXPECT_EQ(relay_.open(view, false), kvtest::EditOpen::absent);
}

TEST_F(EditorCoreTest, ExitEndsAnOpenSessionAndWritesItsChangeCount) {
  host_.grant_word = 3;
  // The checkpoint this session belongs to; its change count is written under this name at the
  // end.
  host_.checkpoints = {"20261227-010000-0000000a"};
  post(remote_text("{\"t\":\"edit.open\",\"v\":1}"));
  send();
  ASSERT_EQ(answer().rfind("{\"t\":\"edit.open\",", 0), 0u);
  EXPECT_TRUE(core_->attached_mirror.load());
  // A local detach of another session changes nothing; the next local stop ends this one.
  post(local_text("{\"t\":\"edit.detach\",\"v\":1,\"sid\":\"0000000000000000\"}"), 'd', 2);
  send();
  EXPECT_EQ(answer(), "{\"t\":\"edit.detached\",\"v\":1}");
  // 0 means no detach is running. The id sent was not this session's, so no deadline may be set,
  // although the answer is the same as for a real detach.
  EXPECT_EQ(core_->editor().session.detach_deadline_ms, 0);
  core_->editor().session.op_log.resize(3);  // three changes, seen by the next tick
  core_->ui_tick();
  core_->frontend_event(fe::exit);
  EXPECT_FALSE(core_->editor().session.open);
  EXPECT_FALSE(core_->attached_mirror.load());
  EXPECT_EQ(last_log(), "edit close keep why=obs_closed steps=3");
  ASSERT_EQ(host_.changes_written.size(), 1u);
  EXPECT_EQ(host_.changes_written[0], std::make_pair(std::string("20261227-010000-0000000a"), std::uint64_t{3}));
}

TEST_F(EditorCoreTest, PollQueuesTicksOnlyWhileTheRelayWatches) {
  // Five polls, each a full second apart, so the poll interval is not what holds the ticks back:
  // the relay has never said it is watching.
  for (int i = 0; i < 5; ++i) {
    clock_.advance_ns(1'000'000'000);
    core_->poll();
  }
  EXPECT_EQ(core_->ticks_queued(), 0u);
  EXPECT_TRUE(queued.empty());
  // watch_until is in the relay's own clock; put it far ahead of the test's clock.
  {
    kvos::SharedMapping view;
    ASSERT_EQ(relay_.open(view, true), kvtest::EditOpen::ready);
    // Ten seconds ahead, while the test moves the clock by three in all, so the watch cannot run
    // out midway.
    static_cast<EditBlock*>(view.data())->watch_until = core_->now_ns() + 10'000'000'000ll;
  }
  core_->poll();  // still within the second of the last poll
  EXPECT_EQ(core_->ticks_queued(), 0u);
  clock_.advance_ns(1'000'000'000);
  core_->poll();
  core_->poll();  // within the second, and one is queued already
  EXPECT_EQ(core_->ticks_queued(), 1u);
  clock_.advance_ns(1'000'000'000);
  core_->poll();  // the first tick has not run: not queued twice
  EXPECT_EQ(core_->ticks_queued(), 1u);
  ASSERT_EQ(queued.size(), 1u);
  // Running the task is what lets the next one be queued; until then a slow UI thread has at most
  // one tick waiting.
  queued[0].first(queued[0].second);
  clock_.advance_ns(1'000'000'000);
  core_->poll();
  EXPECT_EQ(core_->ticks_queued(), 2u);
  EXPECT_NE(state(), "");
}

TEST_F(EditorCoreTest, StateFollowsRecordingEventsAndForeignMoves) {
  host_.on_air = OnAirState::idle;
  // The event says recording is starting, but the host still reports idle. The published state
  // follows the host's report, not the event's name.
  core_->frontend_event(fe::recording_starting);
  EXPECT_EQ(state(), "{\"v\":1,\"state\":\"idle\",\"rev\":\"00112233445566ff.0.0\",\"editing\":false,\"nolink\":0}");
  host_.on_air = OnAirState::recording;
  core_->frontend_event(fe::recording_started);
  EXPECT_EQ(state(),
            "{\"v\":1,\"state\":\"recording\",\"rev\":\"00112233445566ff.0.0\",\"editing\":false,\"nolink\":0}");
  // A scene added behind the editor's back. The next scene event notices it and raises the last
  // number of the revision from 0 to 1, which tells a reader that its copy is out of date.
  host_.view.scenes.push_back({"aaaaaaaa-0000-4000-8000-000000000001", "Main", {}});
  core_->frontend_event(fe::scene_changed);
  EXPECT_EQ(state(),
            "{\"v\":1,\"state\":\"recording\",\"rev\":\"00112233445566ff.0.1\",\"editing\":false,\"nolink\":0}");
}

// The event remembers that it was set, not how often: the first wait uses up all thousand wakes
// and the second finds nothing.
TEST_F(EditorCoreTest, ManyWakesBeforeOneWaitGiveOneWake) {
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(relay_.wake());
  EXPECT_TRUE(core_->wait_wake(250));
  EXPECT_FALSE(core_->wait_wake(0));
}

// Uses no fixture, because each part must prepare the block before a core starts. It therefore
// sets its own session name, and its cores run on the system clock.
TEST(EditorCoreBlock, ABlockLeftByAKilledObsIsMadeAnewAndALiveOneTakenOver) {
  kvtest::ScopedEnv session("KORVANEL_SESSION", "t" + std::to_string(kvos::current_process_id()) + "-editblock");
  // Process numbers come round again: an earlier run under this one's number may have been killed
  // before it took its blocks away.
  kvos::remove_shared_object(kEditBlockName);
  kvtest::FakeEditHost host;
  {
    // A live block of ours with old contents: taken over, every slot and word zeroed.
    kvos::SharedMapping old = kvos::SharedMapping::create(kEditBlockName, kEditBlockSize,
                                                          kvos::SharedMapping::IfLive::refuse);
    ASSERT_TRUE(old);
    auto* b = static_cast<EditBlock*>(old.data());
    b->grant_word = 9;
    b->watch_until = 5;
    std::memcpy(b->answer.text, "stale", 5);
    b->answer.head.length = 5;
    EditorCore core(host, EditorEnv{});
    core.start();
    ASSERT_TRUE(core.channel().mapped());
    // Read through the earlier mapping: seeing the new header there shows that the core reused
    // this very block and did not make a second one under the name.
    EXPECT_EQ(b->magic, kEditMagic);
    EXPECT_EQ(b->version, kEditVersion);
    EXPECT_EQ(b->grant_word, 0u);
    EXPECT_EQ(b->watch_until, 0);
    EXPECT_EQ(b->answer.head.length, 0u);
    EXPECT_EQ(b->answer.text[0], '\0');
    core.stop();
    // The mapping outlives the core, so a relay that still has the block open can tell from the
    // zeroed magic that nobody serves it.
    EXPECT_EQ(b->magic, 0u);
  }
  {
    // Left behind (its creator gone): the relay finds it absent; a new plug-in makes it anew.
    kvos::SharedMapping left = kvos::SharedMapping::create(kEditBlockName, kEditBlockSize,
                                                           kvos::SharedMapping::IfLive::refuse);
    ASSERT_TRUE(left);
    std::memcpy(left.data(), "EDIT\x04\0\0\0", 8);
    left.reset();
    kvtest::EditRelaySide relay;
    kvos::SharedMapping view;
    EXPECT_EQ(relay.open(view, false), kvtest::EditOpen::absent);
    EditorCore core(host, EditorEnv{});
    core.start();
    EXPECT_TRUE(core.channel().mapped());
    EXPECT_EQ(relay.open(view, false), kvtest::EditOpen::ready);
    core.stop();
  }
  // Giving an object to another user needs root, so the part runs only then.
  if (kvos::current_user_id() == 0) {
    // Another user's block: never written into; the editor runs without one.
    kvos::SharedMapping theirs = kvos::SharedMapping::create(kEditBlockName, kEditBlockSize,
                                                             kvos::SharedMapping::IfLive::refuse);
    ASSERT_TRUE(theirs);
    kvtest::Child give({kvtest::helper_program("kv_named_tool"), "give-away", kEditBlockName, "65534"});
    // Waits for the helper's word, so the block has changed owner before the core looks at it.
    ASSERT_EQ(give.read_line().value_or(""), "given");
    kvtest::FakeEditHost h2;
    EditorCore core(h2, EditorEnv{});
    core.start();
    EXPECT_FALSE(core.channel().mapped());
    EXPECT_EQ(h2.lines.back(), "scene editor: no shared block (editing unavailable)");
    // Still 0, as it was made: the core wrote no header into a block it does not own.
    EXPECT_EQ(static_cast<EditBlock*>(theirs.data())->magic, 0u);
    core.stop();
    // The block is no longer ours, so its mapping leaves the name behind when it goes: a later
    // process of the same number would find another user's block there.
    theirs.reset();
    kvos::remove_shared_object(kEditBlockName);
  }
}

}  // namespace
}  // namespace kvedit

namespace kvedit {
namespace {

// The interval is measured on the host's milliseconds, not on the fixture's clock. It counts from
// the last tidy that ran, so attempts that were held back do not move it.
TEST_F(EditorCoreTest, MediaTidyRunsAfterLoadingAndSessionsAtMostOnceInTenMinutes) {
  ASSERT_EQ(host_.tidies.size(), 1u);  // the set-up's loading, at 1,000 ms
  host_.tidies.clear();
  host_.wall = 1'800'000'000;
  // 599,999 ms after the tidy at 1,000: one millisecond short of ten minutes, so nothing runs.
  host_.ms = 1'000 + 599'999;
  core_->frontend_event(fe::finished_loading);
  EXPECT_TRUE(host_.tidies.empty());
  // 605,000 ms, which is 604,000 after the first tidy. This one runs and becomes the new starting
  // point.
  host_.ms = 5'000 + 600'000;
  core_->frontend_event(fe::finished_loading);
  ASSERT_EQ(host_.tidies.size(), 1u);
  EXPECT_EQ(host_.tidies[0], 1'800'000'000);
  host_.ms = 5'000 + 600'000 + 599'999;
  core_->frontend_event(fe::finished_loading);
  EXPECT_EQ(host_.tidies.size(), 1u);
  // Exactly 600,000 ms after the tidy at 605,000, so a tidy is due. Only the open session, and
  // then the busy flag, hold it back below.
  host_.ms = 5'000 + 1'200'000;
  core_->editor().session.open = true;  // an editor at work
  core_->media_tidy_timer();
  EXPECT_EQ(host_.tidies.size(), 1u);
  core_->editor().session.open = false;
  core_->busy.store(true);
  core_->media_tidy_timer();
  EXPECT_EQ(host_.tidies.size(), 1u);
  core_->busy.store(false);
  // A finished session's bookkeeping ends with the timer.
  core_->editor().changes_pending = true;
  edit_after_session(core_->editor());
  // The tidy that was held back runs now, at the same millisecond; the second call finds no time
  // passed since and adds none.
  EXPECT_EQ(host_.tidies.size(), 2u);
  core_->editor().changes_pending = true;
  edit_after_session(core_->editor());
  EXPECT_EQ(host_.tidies.size(), 2u);
}

}  // namespace
}  // namespace kvedit
