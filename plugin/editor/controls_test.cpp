// The five live controls against a host without OBS: their field forms, the control check (grant,
// snapshot, context token, replay cache, rate windows) and each handler's steps.
#include <gtest/gtest.h>

#include <string>

#include "plugin/editor/editor.h"
#include "testing/edit_session_fixture.h"

namespace kvedit {
namespace {

// The token is the host id, a dot and the view's change count. The tests bear this out: raising
// change_count by one makes the current token end in ".2", so ".1" is the context that matches the
// fixture's starting view and ".0" is an old one.
const std::string kCtx = "0011223344556677.1";
// Sixteen lower-case hex characters, the form the field check accepts. Tests use this fixed id
// when the same request must be sent twice. Generated ids count up from 1, so they would reach
// this value (0xa1) only at the 161st call in one test.
const std::string kReq = "00000000000000a1";

// The extra text begins with a comma because it is a further member of the refusal object:
// why("stale", "context") adds "why":"context" beside the code.
std::string why(const char* code, const char* w) { return refused(code, std::string(",\"why\":\"") + w + "\""); }

// Builds well-formed request bodies for the five controls on top of the shared session fixture, so
// that a test varies only the field it is about. Each builder leaves its JSON object open and lets
// tail() add the context token and request id and close it.
class ControlsTest : public EditSessionTest {
 public:
  // The base set-up runs first, then audio and the virtual camera are made available. With either
  // flag off, the controls that depend on it answer bad_field with why "unsupported", which the
  // step tables check by clearing the flag again.
  void SetUp() override {
    EditSessionTest::SetUp();
    host.audio_ok = true;
    host.vcam_there = true;
  }
  // Each body gets a request id of its own unless one is given.
  std::string next_req() {
    // Sixteen digits and the terminating zero. The zero padding and the lower-case %x matter: a
    // 15-character or upper-case id is refused as bad_field.
    char out[17];
    std::snprintf(out, sizeof out, "%016x", ++req_counter);
    return out;
  }
  // Supplies the closing brace, so it has to come last in a body. Values are pasted in without
  // escaping.
  static std::string tail(const std::string& ctx, const std::string& req) {
    return ",\"ctx\":\"" + ctx + "\",\"req\":\"" + req + "\"}";
  }
  // An empty req means "make a new id", so a body with an empty id cannot be built this way. Two
  // calls with the same arguments give two different requests; to send a repeat, keep the returned
  // string or pass an id.
  std::string eye_body(unsigned scene, int item, unsigned source, bool on, std::string req = {}) {
    return "{\"t\":\"edit.eye\",\"v\":1,\"scene\":\"" + uuid(scene) + "\",\"item\":" + std::to_string(item) +
           ",\"source\":\"" + uuid(source) + "\",\"on\":" + (on ? "true" : "false") +
           tail(kCtx, req.empty() ? next_req() : req);
  }
  // Mute names only a source, with no scene, which is why its step table has no "not program" case
  // as eye and volume do.
  std::string mute_body(bool muted, std::string req = {}) {
    return "{\"t\":\"edit.mute\",\"v\":1,\"source\":\"" + uuid(1000) + "\",\"muted\":" + (muted ? "true" : "false") +
           tail(kCtx, req.empty() ? next_req() : req);
  }
  // The level is passed as text and pasted without quotes, so a caller chooses the exact JSON
  // number form. Scene 1 is the program scene of the fixture's view; another scene gets a stale
  // answer.
  std::string volume_body(const std::string& db, unsigned scene = 1, std::string req = {}) {
    return "{\"t\":\"edit.volume\",\"v\":1,\"scene\":\"" + uuid(scene) + "\",\"source\":\"" + uuid(1000) +
           "\",\"db\":" + db + tail(kCtx, req.empty() ? next_req() : req);
  }
  std::string vcam_body(bool on, std::string req = {}) {
    return std::string("{\"t\":\"edit.vcam\",\"v\":1,\"on\":") + (on ? "true" : "false") +
           tail(kCtx, req.empty() ? next_req() : req);
  }
  // The program argument is the scene the sender believes is on air. It must match the host's
  // program scene, which starts as scene 1, or the switch is refused as stale.
  std::string switch_body(unsigned scene, unsigned program = 1, const std::string& ctx = kCtx, std::string req = {}) {
    return "{\"t\":\"edit.switch\",\"v\":1,\"scene\":\"" + uuid(scene) + "\",\"program\":\"" + uuid(program) + "\"" +
           tail(ctx, req.empty() ? next_req() : req);
  }
  // GoogleTest makes a new fixture object for each test, so ids start at 1 there. They must not
  // repeat within a test: an id already in the cache with a different text is refused as
  // bad_field.
  unsigned req_counter = 0;
};

TEST_F(ControlsTest, FieldFormsAreCheckedBeforeAnythingElse) {
  const std::string u = uuid(1000), s = uuid(1);
  const std::string ok_tail = tail(kCtx, kReq);
  // Both prefixes stop early so that a case can put a malformed value or a malformed tail after
  // them.
  const std::string vol = "{\"t\":\"edit.volume\",\"v\":1,\"scene\":\"" + s + "\",\"source\":\"" + u + "\",\"db\":";
  const std::string mute = "{\"t\":\"edit.mute\",\"v\":1,\"source\":\"" + u + "\",\"muted\":true";
  // The levels 21 and -101 lie one step outside the accepted range of -100 to 20. Others fail on
  // form alone: -3e1 would be -30, inside the range, but is not written as a plain whole number,
  // and item 1.0 fails likewise. The context cases cover 65 characters, empty, a number and
  // absent; the cut uuid has 35 characters instead of 36.
  struct Case {
    std::string body;
    bool refused_bad;
  } cases[] = {
      {vol + "21" + ok_tail, true},
      {vol + "\"-101\"" + ok_tail, true},
      {vol + "-101" + ok_tail, true},
      {vol + "5.5" + ok_tail, true},
      {vol + "0050" + ok_tail, true},
      {vol + "+3" + ok_tail, true},
      {vol + "-3e1" + ok_tail, true},
      {vol + "20" + ok_tail, false},
      {mute + tail(kCtx, "00000000000000a") , true},  // 15 characters
      {mute + tail(kCtx, "00000000000000A1"), true},  // upper case
      {mute + tail(std::string(65, 'c'), kReq), true},
      {mute + tail("", kReq), true},
      {mute + ",\"ctx\":5,\"req\":\"" + kReq + "\"}", true},
      {mute + ",\"req\":\"" + kReq + "\"}", true},
      {"{\"t\":\"edit.mute\",\"v\":1,\"source\":\"" + u + "\",\"muted\":1" + ok_tail, true},
      {"{\"t\":\"edit.mute\",\"v\":1,\"source\":\"" + uuid(1000).substr(0, 35) + "\",\"muted\":true" + ok_tail, true},
      {"{\"t\":\"edit.eye\",\"v\":1,\"scene\":\"" + s + "\",\"item\":-1,\"source\":\"" + u + "\",\"on\":true" + ok_tail,
       true},
      {"{\"t\":\"edit.eye\",\"v\":1,\"scene\":\"" + s + "\",\"item\":1.0,\"source\":\"" + u + "\",\"on\":true" + ok_tail,
       true},
      {"{\"t\":\"edit.vcam\",\"v\":1,\"on\":\"yes\"" + ok_tail, true},
      {"{\"t\":\"edit.switch\",\"v\":1,\"scene\":\"" + s + "\",\"program\":\"X\"" + ok_tail, true},
  };
  for (const Case& c : cases) {
    reset();
    const std::string a = send(pc(), c.body);
    if (c.refused_bad)
      EXPECT_EQ(a, refused("bad_field")) << c.body;
    else
      EXPECT_EQ(head(a, "{\"t\":\"edit.volumeset\""), "{\"t\":\"edit.volumeset\"") << c.body << " " << a;
    // A malformed body must not reach the host. Only the level 20, the top of the range, gets
    // through and leaves one recorded call.
    EXPECT_EQ(host.volumes.size() + host.mutes.size(), c.refused_bad ? 0u : 1u) << c.body;
  }
  // The receiver's own panel may not work the controls: they belong to the gaming PC's grant.
  RequestEnvelope local;
  local.local = true;
  EXPECT_EQ(send(local, mute_body(true)), refused("bad_field"));
  EXPECT_EQ(send(local, switch_body(2)), refused("bad_field"));
}

TEST_F(ControlsTest, TheCheckRefusesWithoutGrantSnapshotOrCurrentContextAndPassesOnAir) {
  // The envelope alone decides here: the body is well formed and its context is current.
  RequestEnvelope no_grant = pc();
  no_grant.grant = false;
  EXPECT_EQ(send(no_grant, mute_body(true)), refused("not_allowed"));
  EXPECT_EQ(send(no_grant, switch_body(2)), refused("not_allowed"));

  host.snapshot_ok = false;
  EXPECT_EQ(send(pc(), mute_body(true)), refused("obs_closed"));
  host.snapshot_ok = true;
  host.view.host_id = "0011223344556G77";  // not a run's host id
  EXPECT_EQ(send(pc(), mute_body(true)), refused("obs_closed"));
  host.view.host_id = "0011223344556677";

  // The snapshot is good again at this point, so this refusal comes from the on-air state by
  // itself.
  host.on_air = OnAirState::obs_closed;
  EXPECT_EQ(send(pc(), mute_body(true)), refused("obs_closed"));
  // Checked before the accepted requests below, so that the count of four at the end belongs to
  // them alone.
  EXPECT_TRUE(host.mutes.empty());

  // Being on air does not block a control. All four requests ask for the same state under new ids
  // and each one reaches the host, since mute has no "already" shortcut. Four calls at one clock
  // time stay under the mute limit of eight.
  for (OnAirState on_air : {OnAirState::live, OnAirState::recording, OnAirState::vcam, OnAirState::starting}) {
    host.on_air = on_air;
    EXPECT_EQ(send(pc(), mute_body(true)), "{\"t\":\"edit.muted\",\"v\":1,\"source\":\"" + uuid(1000) +
                                               "\",\"muted\":true}");
  }
  host.on_air = OnAirState::idle;
  // Written out by hand because mute_body() puts in the current token.
  const std::string old_ctx = "{\"t\":\"edit.mute\",\"v\":1,\"source\":\"" + uuid(1000) +
                              "\",\"muted\":true,\"ctx\":\"0011223344556677.0\",\"req\":\"" + kReq + "\"}";
  EXPECT_EQ(send(pc(), old_ctx), why("stale", "context"));
  // Still the four calls from the loop: the request with the old token never reached the host.
  EXPECT_EQ(host.mutes.size(), 4u);
}

// A control request can end an edit session even though it is refused itself. The session is
// closed with the same code as the answer, obs_closed, unlike a camera start or a scene switch,
// which close it with the code session.
TEST_F(ControlsTest, ASessionIsClosedWhenTheSnapshotFails) {
  open();
  ASSERT_TRUE(editor.session.open);
  host.snapshot_ok = false;
  EXPECT_EQ(send(pc(), vcam_body(true)), refused("obs_closed"));
  EXPECT_FALSE(editor.session.open);
  EXPECT_EQ(editor.closed.code, RefusalCode::obs_closed);
}

TEST_F(ControlsTest, AResentRequestRepeatsItsAnswerByteForByteWithoutTouchingObsOrTheWindow) {
  // The text is kept in one string because a repeat must match byte for byte, not only by id.
  const std::string body = mute_body(true, kReq);
  const std::string first = send(pc(), body);
  ASSERT_EQ(head(first, "{\"t\":\"edit.muted\""), "{\"t\":\"edit.muted\"");
  // Twenty repeats at one clock time are far over the mute limit of eight per window. They would
  // turn into rate refusals if the cache were looked up after the window.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(send(pc(), body), first);
  EXPECT_EQ(host.mutes.size(), 1u);
  EXPECT_EQ(editor.control_rate[static_cast<int>(Control::mute)].size(), 1u);
  // The same id with another text is someone else's request, never a repeat.
  EXPECT_EQ(send(pc(), mute_body(false, kReq)), refused("bad_field"));
  EXPECT_EQ(host.mutes.size(), 1u);
  // The key is the peer's key id and grant generation with the id: another peer's same id is new.
  RequestEnvelope other = pc("fedcba9876543210");
  EXPECT_EQ(send(other, mute_body(false, kReq)), "{\"t\":\"edit.muted\",\"v\":1,\"source\":\"" + uuid(1000) +
                                                     "\",\"muted\":false}");
  RequestEnvelope next_grant = pc();
  // Envelope and host have to move to generation 4 together. With only one of them changed the
  // handler would see a lost grant and answer not_allowed, and the test would not show that the
  // cache key is new.
  next_grant.ggen = 4;
  host.grant_word = 4;
  EXPECT_EQ(head(send(next_grant, body), "{\"t\":\"edit.muted\""), "{\"t\":\"edit.muted\"");
  // One call each for the first request, the other peer and the new grant generation. The twenty
  // repeats and the mismatched text added none.
  EXPECT_EQ(host.mutes.size(), 3u);

  // Refusals after the check are kept too: a re-sent request gets the same refusal even when the
  // cause has gone meanwhile.
  host.grant_word = 9;
  const std::string lost = mute_body(true);
  EXPECT_EQ(send(pc(), lost), refused("not_allowed"));
  // The grant matches again, so a fresh run would succeed; the refusal that follows can only come
  // from the cache.
  host.grant_word = 3;
  EXPECT_EQ(send(pc(), lost), refused("not_allowed"));
  // Refusals of the check itself are not: the same request goes through once its cause is gone.
  host.on_air = OnAirState::obs_closed;
  const std::string later = mute_body(true);
  EXPECT_EQ(send(pc(), later), refused("obs_closed"));
  host.on_air = OnAirState::idle;
  EXPECT_EQ(head(send(pc(), later), "{\"t\":\"edit.muted\""), "{\"t\":\"edit.muted\"");
}

TEST_F(ControlsTest, ANewContextTokenEmptiesTheCache) {
  const std::string body = mute_body(true, kReq);
  send(pc(), body);
  EXPECT_EQ(editor.controls.records.size(), 1u);
  EXPECT_EQ(editor.controls.token, kCtx);
  ++host.view.change_count;  // another collection: the gaming PC's token is old
  EXPECT_EQ(send(pc(), body), why("stale", "context"));
  // The cache is emptied although the request that revealed the new token was refused, and that
  // refusal is not stored either. The context is checked before the lookup, otherwise the old
  // answer would have come back here.
  EXPECT_TRUE(editor.controls.records.empty());
  EXPECT_EQ(editor.controls.token, "0011223344556677.2");
  EXPECT_EQ(host.mutes.size(), 1u);
}

TEST_F(ControlsTest, TheCacheKeepsTheLatest64Answers) {
  std::string first;
  // The 65 ids all differ, so the last request pushes the first answer out of a cache of 64.
  // Without the clock step the ninth mute would be refused for its rate and would not reach the
  // host.
  for (int i = 0; i < 65; ++i) {
    host.ms += 1000;  // past every rate window
    const std::string body = mute_body(i % 2 == 0);
    if (i == 0) first = body;
    send(pc(), body);
  }
  EXPECT_EQ(editor.controls.records.size(), kControlCacheMax);
  host.ms += 1000;
  send(pc(), first);  // dropped from the cache: carried out again
  // 65 calls from the loop and one from the re-sent first request. A count of 65 would mean its
  // answer was still cached.
  EXPECT_EQ(host.mutes.size(), 66u);
}

TEST_F(ControlsTest, EachControlHasItsOwnRateWindow) {
  host.vcam_ok = false;  // every vcam request reaches set_vcam and is refused after the window
  struct Case {
    const char* name;
    // A function rather than a string, so that each send carries a new id. A fixed text would be
    // answered from the cache and never meet the window.
    std::function<std::string()> body;
    // Requests allowed within 1000 ms. The window counts requests, not successes: the eye and
    // switch bodies ask for what is already so, and the camera bodies are refused by the host, yet
    // all of them use up the limit.
    std::size_t limit;
  } cases[] = {
      {"eye", [&] { return eye_body(1, 1, 1000, true); }, 8},
      {"mute", [&] { return mute_body(true); }, 8},
      {"volume", [&] { return volume_body("-6"); }, 8},
      {"vcam", [&] { return vcam_body(true); }, 2},
      {"switch", [&] { return switch_body(1); }, 4},
  };
  for (const Case& c : cases) {
    host.ms += 1000;
    // Any answer other than a rate refusal will do, as the camera requests end in not_applied. For
    // vcam: two pass at time t, the third is refused at t + 999 and one passes at t + 1000, so an
    // entry leaves the window when it is exactly 1000 ms old.
    for (std::size_t i = 0; i < c.limit; ++i) EXPECT_NE(send(pc(), c.body()), refused("rate")) << c.name << " " << i;
    host.ms += 999;
    EXPECT_EQ(send(pc(), c.body()), refused("rate")) << c.name;
    host.ms += 1;  // the first entries are 1000 ms old now
    EXPECT_NE(send(pc(), c.body()), refused("rate")) << c.name;
  }
}

TEST_F(ControlsTest, EyeSteps) {
  // Item 2 is items[1] of the first scene, visible and unlocked at the start. The cases below
  // alter that entry directly.
  const std::string shown = "{\"t\":\"edit.eyeset\",\"v\":1,\"scene\":\"" + uuid(1) + "\",\"item\":2,\"on\":";
  struct Case {
    const char* name;
    // Runs after reset(), so each case starts from the fixture's own state, and before the body is
    // built and sent.
    std::function<void()> setup;
    std::function<std::string()> body;
    std::string answer;
    // An answer of "already" and the refusals made before the host is asked leave no line. A host
    // that reports the item gone leaves none either, but not_applied is logged.
    std::string log;  // the last log line, "" for none
    // Times the host was asked to change something, whether or not it worked. The last four cases
    // ask once and are still refused: the handler does not rely on the host's result but looks at
    // the item again, so kChangeDone with the item still visible gives not_applied.
    int changes;
  } cases[] = {
      {"already", [] {}, [&] { return eye_body(1, 2, 1000, true); }, shown + "true,\"already\":true}", "", 0},
      {"hide", [] {}, [&] { return eye_body(1, 2, 1000, false); }, shown + "false,\"already\":false}", "edit eye hide ok",
       1},
      {"show", [&] { host.view.scenes[0].items[1].visible = false; }, [&] { return eye_body(1, 2, 1000, true); },
       shown + "true,\"already\":false}", "edit eye show ok", 1},
      {"not program", [] {}, [&] { return eye_body(2, 2, 1000, false); }, why("stale", "scene"), "", 0},
      {"no item", [] {}, [&] { return eye_body(1, 9, 1000, false); }, refused("gone"), "", 0},
      {"other source", [] {}, [&] { return eye_body(1, 2, 1001, false); }, why("stale", "source"), "", 0},
      {"locked", [&] { host.view.scenes[0].items[1].locked = true; }, [&] { return eye_body(1, 2, 1000, false); },
       refused("locked"), "", 0},
      {"group", [&] { host.view.scenes[0].items[1].is_group = true; }, [&] { return eye_body(1, 2, 1000, false); },
       refused("locked"), "", 0},
      {"grant gone", [&] { host.grant_word = 8; }, [&] { return eye_body(1, 2, 1000, false); }, refused("not_allowed"),
       "", 0},
      {"host gone", [&] { host.change_result = kChangeGone; }, [&] { return eye_body(1, 2, 1000, false); },
       refused("gone"), "", 1},
      {"host fails", [&] { host.change_result = kChangeNotDone; }, [&] { return eye_body(1, 2, 1000, false); },
       refused("not_applied"), "edit eye refused not_applied", 1},
      {"not taken", [&] { host.change_result = kChangeDone; }, [&] { return eye_body(1, 2, 1000, false); },
       refused("not_applied"), "edit eye refused not_applied", 1},
      {"removed meanwhile",
       [&] {
         // Removes the item while the change is under way, so the look afterwards finds nothing
         // and the answer is gone instead of a success.
         host.during_change = [&](const Change&) { host.view.scenes[0].items.pop_back(); };
       },
       [&] { return eye_body(1, 2, 1000, false); }, refused("gone"), "", 1},
  };
  for (const Case& c : cases) {
    reset();
    c.setup();
    EXPECT_EQ(send(pc(), c.body()), c.answer) << c.name;
    EXPECT_EQ(host.lines.empty() ? std::string() : host.lines.back(), c.log) << c.name;
    EXPECT_EQ(host.changes, c.changes) << c.name;
  }
}

TEST_F(ControlsTest, EyeLeavesNoUndoStep) {
  // With a session open there is an operation log that could have been written to; the eye change
  // goes through and the log must stay empty.
  open();
  EXPECT_EQ(head(send(pc(), eye_body(1, 2, 1000, false)), "{\"t\":\"edit.eyeset\""), "{\"t\":\"edit.eyeset\"");
  EXPECT_TRUE(editor.session.op_log.empty());
}

TEST_F(ControlsTest, MuteSteps) {
  const std::string muted = "{\"t\":\"edit.muted\",\"v\":1,\"source\":\"" + uuid(1000) + "\",\"muted\":";
  struct Case {
    const char* name;
    std::function<void()> setup;
    bool muted;
    std::string answer;
    std::string log;
    // Calls made to the host, successful or not. Missing audio support and a lost grant are found
    // before the call. Unlike the eye and volume controls, a mute refused as gone does leave a log
    // line.
    std::size_t calls;
  } cases[] = {
      {"mute", [] {}, true, muted + "true}", "edit mute ok", 1},
      {"unmute", [] {}, false, muted + "false}", "edit unmute ok", 1},
      {"unsupported", [&] { host.audio_ok = false; }, true, why("bad_field", "unsupported"), "", 0},
      {"grant gone", [&] { host.grant_word = 5; }, true, refused("not_allowed"), "", 0},
      {"gone", [&] { host.mute_result = RefusalCode::gone; }, true, refused("gone"), "edit mute refused gone", 1},
      {"not taken", [&] { host.mute_result = RefusalCode::not_applied; }, false, refused("not_applied"),
       "edit mute refused not_applied", 1},
  };
  for (const Case& c : cases) {
    reset();
    c.setup();
    EXPECT_EQ(send(pc(), mute_body(c.muted)), c.answer) << c.name;
    EXPECT_EQ(host.lines.empty() ? std::string() : host.lines.back(), c.log) << c.name;
    EXPECT_EQ(host.mutes.size(), c.calls) << c.name;
  }
}

TEST_F(ControlsTest, VolumeSteps) {
  const std::string src = ",\"source\":\"" + uuid(1000) + "\",\"db\":";
  struct Case {
    const char* name;
    std::function<void()> setup;
    // Level as JSON text. The "silent" and "top" cases are the two ends of the accepted range,
    // -100 and 20.
    std::string db;
    unsigned scene;
    std::string answer;
    std::string log;
    std::size_t calls;
  } cases[] = {
      {"ok", [] {}, "-6", 1, "{\"t\":\"edit.volumeset\",\"v\":1" + src + "-6}", "edit volume ok", 1},
      {"silent", [] {}, "-100", 1, "{\"t\":\"edit.volumeset\",\"v\":1" + src + "-100}", "edit volume ok", 1},
      {"top", [] {}, "20", 1, "{\"t\":\"edit.volumeset\",\"v\":1" + src + "20}", "edit volume ok", 1},
      {"zero", [] {}, "0", 1, "{\"t\":\"edit.volumeset\",\"v\":1" + src + "0}", "edit volume ok", 1},
      {"off by 2",
       [&] {
         // The host is asked for -6 and ends up 2 dB off, at -4. The refusal then carries the
         // source and the level really in force, so the sender can correct its display.
         host.volume_result = RefusalCode::not_applied;
         host.volume_off_db = 2;
       },
       "-6", 1, "{\"t\":\"edit.refused\",\"v\":1,\"code\":\"not_applied\"" + src + "-4}",
       "edit volume refused not_applied", 1},
      {"gone", [&] { host.volume_result = RefusalCode::gone; }, "-6", 1, refused("gone"), "", 1},
      {"not program", [] {}, "-6", 2, why("stale", "scene"), "", 0},
      {"unsupported", [&] { host.audio_ok = false; }, "-6", 1, why("bad_field", "unsupported"), "", 0},
      {"grant gone", [&] { host.grant_word = 5; }, "-6", 1, refused("not_allowed"), "", 0},
  };
  for (const Case& c : cases) {
    reset();
    c.setup();
    EXPECT_EQ(send(pc(), volume_body(c.db, c.scene)), c.answer) << c.name;
    EXPECT_EQ(host.lines.empty() ? std::string() : host.lines.back(), c.log) << c.name;
    EXPECT_EQ(host.volumes.size(), c.calls) << c.name;
  }
}

TEST_F(ControlsTest, VcamSteps) {
  const std::string set = "{\"t\":\"edit.vcamset\",\"v\":1,\"on\":";
  // A start closes the edit session and answers what OBS reports now: not running yet.
  open();
  // Stops the test if no session was opened, since the check that the start closed it would then
  // prove nothing.
  ASSERT_TRUE(editor.session.open);
  EXPECT_EQ(send(pc(), vcam_body(true)), set + "false,\"already\":false}");
  EXPECT_FALSE(editor.session.open);
  EXPECT_EQ(editor.closed.code, RefusalCode::session);
  EXPECT_EQ(host.lines.back(), "edit vcam start asked");
  EXPECT_EQ(host.vcam_asks, std::vector<bool>{true});

  struct Case {
    const char* name;
    std::function<void()> setup;
    bool on;
    std::string answer;
    std::string log;
    // Requests passed on to the host. A state that already holds needs none, while a start the
    // host turns down still counts as one. Start and stop can both answer on false with already
    // false, so the log line is what tells them apart.
    std::size_t asks;
  } cases[] = {
      {"already on", [&] { host.vcam_on = true; }, true, set + "true,\"already\":true}", "", 0},
      {"already off", [] {}, false, set + "false,\"already\":true}", "", 0},
      {"stop", [&] { host.vcam_on = true; }, false, set + "false,\"already\":false}", "edit vcam stop asked", 1},
      {"unsupported", [&] { host.vcam_there = false; }, true, why("bad_field", "unsupported"), "", 0},
      {"grant gone", [&] { host.grant_word = 5; }, true, refused("not_allowed"), "", 0},
      {"refused", [&] { host.vcam_ok = false; }, true, refused("not_applied"), "edit vcam refused not_applied", 1},
  };
  for (const Case& c : cases) {
    reset();
    c.setup();
    EXPECT_EQ(send(pc(), vcam_body(c.on)), c.answer) << c.name;
    EXPECT_EQ(host.lines.empty() ? std::string() : host.lines.back(), c.log) << c.name;
    EXPECT_EQ(host.vcam_asks.size(), c.asks) << c.name;
  }
}

TEST_F(ControlsTest, SwitchSteps) {
  // Ends before the value of rev, so the table compares only the start of the answer; the value
  // itself is checked in the last test.
  const std::string moved = "{\"t\":\"edit.switched\",\"v\":1,\"program\":\"" + uuid(2) + "\",\"already\":false,\"rev\":";
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::function<std::string()> body;
    std::string answer;  // its start
    // Switch is logged more fully than the other controls: refusals before the host is asked leave
    // a line too, a lost grant among them. The line holds only the code, so an old context and an
    // old program both read "refused stale". Only "already" leaves none.
    std::string log;
    // Only a request that passes all the checks reaches the host, so a switch the host fails to
    // make counts as 1 and the earlier refusals as 0.
    std::size_t switches;
  } cases[] = {
      {"obs closed", [&] { host.on_air = OnAirState::obs_closed; }, [&] { return switch_body(2); },
       refused("obs_closed"), "edit switch refused obs_closed", 0},
      {"not ready", [&] { host.ready = false; }, [&] { return switch_body(2); }, why("bad_field", "unsupported"),
       "edit switch refused bad_field", 0},
      {"old ctx", [] {}, [&] { return switch_body(2, 1, "0011223344556677.0"); }, why("stale", "context"),
       "edit switch refused stale", 0},
      {"no program", [&] { host.view.program_scene.clear(); }, [&] { return switch_body(2); }, why("busy", "no_program"),
       "edit switch refused busy", 0},
      {"old program", [] {}, [&] { return switch_body(2, 3); }, why("stale", "program"), "edit switch refused stale", 0},
      {"unknown scene", [] {}, [&] { return switch_body(9); }, refused("gone"), "edit switch refused gone", 0},
      {"already", [] {}, [&] { return switch_body(1); },
       "{\"t\":\"edit.switched\",\"v\":1,\"program\":\"" + uuid(1) + "\",\"already\":true,\"rev\":", "", 0},
      {"transition", [&] { host.transition = true; }, [&] { return switch_body(2); }, why("busy", "transition"),
       "edit switch refused busy", 0},
      {"grant gone", [&] { host.grant_word = 5; }, [&] { return switch_body(2); }, refused("not_allowed"),
       "edit switch refused not_allowed", 0},
      {"not switched", [&] { host.switch_ok = false; }, [&] { return switch_body(2); }, refused("not_applied"),
       "edit switch refused not_applied", 1},
      {"live", [&] { host.on_air = OnAirState::live; }, [&] { return switch_body(2); }, moved, "edit switch ok", 1},
      {"switched", [] {}, [&] { return switch_body(2); }, moved, "edit switch ok", 1},
  };
  for (const Case& c : cases) {
    reset();
    c.setup();
    const std::string a = send(pc(), c.body());
    EXPECT_EQ(head(a, c.answer), c.answer) << c.name << " " << a;
    EXPECT_EQ(host.lines.empty() ? std::string() : host.lines.back(), c.log) << c.name;
    EXPECT_EQ(host.switches.size(), c.switches) << c.name;
  }
}

TEST_F(ControlsTest, SwitchBeyondTheFirst64ScenesIsTooBig) {
  // With 66 scenes, scene 65 does exist, which sets this case apart from an unknown scene: the
  // answer is too_big, not gone. Scene 64 is the last one that can be switched to.
  host.view = view_with(66, 1);
  EXPECT_EQ(head(send(pc(), switch_body(64)), "{\"t\":\"edit.switched\""), "{\"t\":\"edit.switched\"");
  // The first switch moved the program to scene 64, while switch_body() names scene 1 as the
  // program by default. Putting it back keeps the next request from being stale for that reason.
  host.view.program_scene = uuid(1);
  host.ms += 1000;
  EXPECT_EQ(send(pc(), switch_body(65)), refused("too_big"));
  EXPECT_EQ(host.switches.size(), 1u);
}

TEST_F(ControlsTest, SwitchClosesTheSessionOnlyWhenItMovesTheProgramAndIsRepeatedFromTheCache) {
  open();
  // Scene 1 is already the program, so nothing moves and the session must survive.
  const std::string already = send(pc(), switch_body(1));
  EXPECT_TRUE(editor.session.open);
  const std::string body = switch_body(2);
  const std::string a = send(pc(), body);
  EXPECT_FALSE(editor.session.open);
  EXPECT_EQ(editor.closed.code, RefusalCode::session);
  // The answer carries the revision as it stands after the switch and the closing of the session,
  // not the one from before.
  EXPECT_EQ(member(a, "rev"), edit_rev(editor));
  EXPECT_EQ(host.view.program_scene, uuid(2));
  EXPECT_EQ(send(pc(), body), a);  // the program field now differs, yet the answer is the first one
  // One call in all: neither the "already" request nor the repeat reached the host.
  EXPECT_EQ(host.switches.size(), 1u);
}

}  // namespace
}  // namespace kvedit
