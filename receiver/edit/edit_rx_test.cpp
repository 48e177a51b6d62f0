/*
 * Drives the edit relay through its hooks, with no OBS, network or real clock behind it. The
 * EditRelay fixture wires an Rx to scripted answers, a settable peer and grant, and a tick that
 * moves when the relay sleeps, so timeouts and rate windows are checked to the millisecond. A
 * request enters through handle_request, is recorded by the post hook, is answered by the shared
 * reader hook, and the test compares the reply text byte for byte. The SoundCheck fixture builds
 * on it and adds the sound check's own hooks. Tests outside the fixtures cover the parsers, the
 * host answer checks and the single process-wide relay.
 */
#include "receiver/edit/edit_rx.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include <string>
#include <thread>
#include <vector>

namespace {

using kvedrx::EditRequest;
using kvedrx::Rx;

const std::string kKid = "0123456789abcdef";
// Session ids in these tests are 16 lowercase hex digits and the key below is 32. The source is 36
// characters long, and the parser tests pair it with "short" to show that the length is checked.
const std::string kSid = "00112233445566ff";
const std::string kKey = "0123456789abcdef0123456789abcdef";
const std::string kSource(36, 'u');

// Stands in for the receiver's OBS request lock and records how it is used. It never blocks and
// never moves the tick, so time that passes during a test request was spent waiting for the host's
// answer, not for the lock.
class FakeLock : public kvedrx::ChannelLock {
 public:
  bool take_for(std::int64_t wait_ms) override {
    waits.push_back(wait_ms);
    return free;
  }
  void release() override { ++releases; }
  bool free = true;
  std::vector<std::int64_t> waits;
  int releases = 0;
};

// A relay on test hooks: a hand-moved tick, a host that answers each posted request with the next
// scripted text (or stays silent), a peer and a grant the test sets.
class EditRelay : public ::testing::Test {
 protected:
  // Fills in the hooks that the plain edit requests need. The soundcheck, soundcheck_health,
  // feed_generation, read_frame_pix and jpeg_encode hooks stay empty, and some tests rely on that:
  // GateOrder expects bad_field for sound checks because nobody has set them.
  EditRelay() {
    rx.channel_lock = &lock;
    // An unknown key id gets an empty PeerNow, which is neither linked nor active. With
    // peer_changes_after_post set, the generation reads as 99 once anything has been posted, while
    // req sends 5, so the two no longer match.
    rx.peer_now = [this](const std::string& kid) {
      kvedrx::PeerNow p = peer;
      if (kid != kKid) p = {};
      if (peer_changes_after_post && posted.size() > 0) p.generation = 99;
      return p;
    };
    rx.current_peer = [this](std::string& kid, std::string& name, std::uint64_t& gen) {
      if (!has_current) return false;
      kid = kKid;
      name = peer.name;
      gen = peer.generation;
      return true;
    };
    // With grant_changes_after_post set, the grant is still on after a post but its generation is
    // one higher. That is how a grant turned off and on again looks to the relay: comparing the on
    // flag alone would miss it.
    rx.grant_now = [this](const std::string&) {
      if (grant_changes_after_post && !posted.empty()) return kvedrx::GrantNow{true, grant.generation + 1, 0};
      return grant;
    };
    // A failed store counts the call but leaves the grant as it was, so a test can tell "tried and
    // failed" from "never tried".
    rx.set_grant = [this](const std::string&, bool on) {
      ++set_grant_calls;
      if (set_grant_ok) grant.on = on;
      return set_grant_ok;
    };
    rx.digest_tag = [](const std::string& t) { return t.empty() ? std::string() : std::string("0123456789abcdef"); };
    // The request is recorded before post_rc is returned, so posted also holds requests whose post
    // failed. Block session 7 is fixed and request ids follow the count: the first post gets 101,
    // the second 102. answer_ids keeps the latest pair for the reader to echo.
    rx.post = [this](char letter, const std::string& text, const std::string&, const std::string& kid,
                     std::uint64_t, kvedrx::Ticket& ticket) {
      posted.push_back({letter, text, kid});
      ticket = {7, static_cast<std::uint32_t>(100 + posted.size())};
      answer_ids = {7, ticket.request_id};
      return post_rc;
    };
    // Plays the host's side of the three answer hooks. An empty answers list means a silent host
    // and the relay keeps polling. With several texts each read uses one up, but the last one
    // stays, so a single scripted answer serves any number of requests and can still be compared
    // as answers[0] afterwards.
    auto reader = [this](std::uint32_t& a, std::uint32_t& b, std::string& text) {
      ++reads;
      if (answers.empty()) return false;
      // The relay accepts an answer when both ids match its ticket. Returning 1 in place of block
      // session 7 makes a well-formed answer look like it belongs to another request.
      a = wrong_ids ? 1 : answer_ids.block_session;
      b = answer_ids.request_id;
      text = answers.front();
      if (answers.size() > 1) answers.erase(answers.begin());
      return true;
    };
    rx.read_answer = reader;
    rx.read_meters = reader;
    rx.read_soundcheck = reader;
    rx.set_clip = [this](std::int64_t v) {
      clips.push_back(v);
      return true;
    };
    rx.read_state = [this] { return host_state; };
    rx.projector_state = [this] { return projector; };
    rx.tick_ms = [this] { return tick; };
    rx.unix_time = [] { return std::int64_t{1700000000}; };
    // Sleeping is what moves the clock while a request runs, so a 5000 ms timeout takes no real
    // time and ends on an exact tick.
    rx.sleep_ms = [this](std::uint32_t ms) { tick += ms; };
    rx.log_line = [this](const std::string& t) { logs.push_back(t); };
    // Generation 5 here must equal the 5 that req passes to handle_request, and the grant's
    // generation 3 is what the sound check health reply later shows. Tests change one side of such
    // a pair to provoke a refusal.
    peer = {true, true, 5, "Gaming PC"};
    grant = {true, 3, 10};
  }

  // Sends one message as the paired gaming PC. The defaults describe the good case: a v4 link, the
  // active peer, connection 4 and a direct lane. The link generation is fixed at 5, so a test
  // makes it stale by changing peer.generation instead.
  std::string req(const std::string& m, bool v4 = true, bool active = true, std::int32_t conn = 4, bool direct = true) {
    return rx.handle_request(m, kKid, v4, active, 5, conn, direct);
  }
  // Opens an editor session through the normal request path, so the session fields are filled by
  // the relay itself. It returns void because a fatal ASSERT needs that. Such a failure leaves
  // this helper but does not stop the test that called it.
  void open_session(std::int32_t conn = 4) {
    answers = {"{\"t\":\"edit.open\",\"v\":1,\"sid\":\"" + kSid + "\",\"ck\":\"20261227-035000-0badf00d\"}"};
    ASSERT_EQ(req("{\"t\":\"edit.open\",\"v\":1}", true, true, conn), answers[0]);
  }

  struct Posted {
    char letter;
    std::string text, kid;
  };
  Rx rx;
  FakeLock lock;
  kvedrx::PeerNow peer;
  kvedrx::GrantNow grant;
  bool has_current = true, set_grant_ok = true, wrong_ids = false;
  bool peer_changes_after_post = false, grant_changes_after_post = false;
  int set_grant_calls = 0, reads = 0, projector = 0;
  kvedrx::PostRc post_rc = kvedrx::post_ok;
  kvedrx::Ticket answer_ids;
  std::vector<std::string> answers{"{\"t\":\"edit.index\",\"v\":1,\"list\":[]}"};
  std::vector<Posted> posted;
  std::vector<std::int64_t> clips;
  std::vector<std::string> logs;
  std::string host_state;
  std::int64_t tick = 1000;
};

// Pins three results for each message: whether it parses, which seq is left in the request, and
// whether its kind may be carried to the host. The second matters even when parsing fails, because
// a refusal repeats the seq it could read, so the gaming PC can match it to its edit.
TEST(EditRequestParse, KindsAndFields) {
  struct Case {
    std::string message;
    bool parsed;
    std::int64_t seq;
    bool carried;
  };
  const std::string sk = "\"sid\":\"" + kSid + "\",\"key\":\"" + kKey + "\"";
  // The value goes in as raw text, not as a number, so the rows can test how it is written. Whole
  // numbers from -100 to 20 pass. 1e1 would be 10 and in range, yet it is refused for its form, as
  // 1.5 is.
  auto vol = [](const std::string& db) {
    return "{\"t\":\"edit.volume\",\"v\":1,\"scene\":\"s\",\"source\":\"" + kSource + "\",\"db\":" + db +
           ",\"ctx\":\"c\",\"req\":\"" + kSid + "\"}";
  };
  // Parsed and carried are separate: edit.redo and edit.checkpoints are well formed but not
  // carried. For edit.op the inner name decides, with case counted, so item.transform goes through
  // and item.Transform does not. Several rows sit on each side of a limit: from 64 and 65, an item
  // number of 12 and 13 digits, a seq of 2^53 + 1. The bad key is still 32 characters long, so it
  // fails for its capital A and not for its length.
  const std::vector<Case> cases = {
      {"{\"t\":\"edit.index\",\"v\":1}", true, -1, true},
      {"{\"t\":\"edit.index\",\"v\":0}", false, -1, false},
      {"{\"t\":\"edit.index\",\"v\":\"1\"}", false, -1, false},
      {"{\"t\":\"edit.index\"}", false, -1, false},
      {"{\"t\":\"edit.index\",\"v\":1,\"seq\":3}", false, -1, false},
      {"{\"t\":\"edit.nothing\",\"v\":1,\"seq\":5}", false, 5, false},
      {"{\"t\":\"edit.undo\",\"v\":1," + sk + ",\"seq\":7,\"extra\":1}", false, 7, false},
      {"{\"t\":\"edit.undo\",\"v\":1," + sk + ",\"seq\":7}", true, 7, true},
      {"{\"t\":\"edit.redo\",\"v\":1," + sk + ",\"seq\":8}", true, 8, false},
      {"{\"t\":\"edit.undo_all\",\"v\":1," + sk + ",\"seq\":8}", true, 8, false},
      {"{\"t\":\"edit.checkpoints\",\"v\":1}", true, -1, false},
      {"{\"t\":\"edit.sources\",\"v\":1,\"sid\":\"" + kSid + "\"}", true, -1, false},
      {"{\"t\":\"edit.restore\",\"v\":1,\"ck\":\"20261227-035000-0badf00d\"}", true, -1, false},
      {"{\"t\":\"edit.restore\",\"v\":1,\"ck\":\"20261227-035000-0BADF00D\"}", false, -1, false},
      {"{\"t\":\"edit.op\",\"v\":1," + sk + ",\"seq\":1,\"op\":{\"t\":\"item.transform\"}}", true, 1, true},
      {"{\"t\":\"edit.op\",\"v\":1," + sk + ",\"seq\":1,\"op\":{\"t\":\"item.reorder\"}}", true, 1, true},
      {"{\"t\":\"edit.op\",\"v\":1," + sk + ",\"seq\":1,\"op\":{\"t\":\"scene.rename\"}}", true, 1, false},
      {"{\"t\":\"edit.op\",\"v\":1," + sk + ",\"seq\":1,\"op\":{\"t\":\"item.Transform\"}}", true, 1, false},
      {"{\"t\":\"edit.op\",\"v\":1," + sk + ",\"seq\":1,\"op\":[]}", false, 1, false},
      {"{\"t\":\"edit.op\",\"v\":1," + sk + ",\"seq\":9007199254740993,\"op\":{}}", false, -1, false},
      {vol("-100"), true, -1, true},
      {vol("20"), true, -1, true},
      {vol("21"), false, -1, false},
      {vol("-101"), false, -1, false},
      {vol("1.5"), false, -1, false},
      {vol("1e1"), false, -1, false},
      {vol("1000"), false, -1, false},
      {"{\"t\":\"edit.close\",\"v\":1," + sk + ",\"how\":\"\"}", true, -1, true},
      {"{\"t\":\"edit.close\",\"v\":1," + sk + ",\"how\":\"12345678901234567\"}", false, -1, false},
      {"{\"t\":\"edit.scene\",\"v\":1,\"sid\":\"" + kSid + "\",\"scene\":\"\"}", false, -1, false},
      {"{\"t\":\"edit.scene\",\"v\":1,\"sid\":\"" + kSid + "\",\"scene\":\"" + std::string(65, 's') + "\"}", false, -1,
       false},
      {"{\"t\":\"edit.scene\",\"v\":1,\"sid\":\"" + kSid + "\"}", false, -1, false},
      {"{\"t\":\"edit.meters\",\"v\":1}", true, -1, true},
      {"{\"t\":\"edit.meters\",\"v\":1,\"from\":64,\"meta\":\"" + kSid + "\"}", true, -1, true},
      {"{\"t\":\"edit.meters\",\"v\":1,\"from\":65,\"meta\":\"" + kSid + "\"}", false, -1, false},
      {"{\"t\":\"edit.meters\",\"v\":1,\"from\":3}", false, -1, false},
      {"{\"t\":\"edit.eye\",\"v\":1,\"scene\":\"s\",\"item\":999999999999,\"source\":\"" + kSource +
           "\",\"on\":true,\"ctx\":\"c\",\"req\":\"" + kSid + "\"}",
       true, -1, true},
      {"{\"t\":\"edit.eye\",\"v\":1,\"scene\":\"s\",\"item\":1000000000000,\"source\":\"" + kSource +
           "\",\"on\":true,\"ctx\":\"c\",\"req\":\"" + kSid + "\"}",
       false, -1, false},
      {"{\"t\":\"edit.mute\",\"v\":1,\"source\":\"short\",\"muted\":true,\"ctx\":\"c\",\"req\":\"" + kSid + "\"}",
       false, -1, false},
      {"{\"t\":\"edit.attach\",\"v\":1,\"sid\":\"" + kSid + "\",\"key\":\"" + kKey.substr(1) + "A\"}", false, -1, false},
      {"[1]", false, -1, false},
      {"{\"t\":\"edit.index\",\"v\":1} x", false, -1, false},
      {"{\"t\":\"edit.index\",\"v\":1,\"pad\":\"" + std::string(16384, 'x') + "\"}", false, -1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message.substr(0, 120));
    // A fresh request for each row matters: the seq check relies on the default of -1 being there
    // when the parser found no usable number.
    EditRequest r;
    EXPECT_EQ(kvedrx::parse_edit_request(c.message, r), c.parsed);
    EXPECT_EQ(r.seq, c.seq);
    // The parsed flag comes first because the kind of a message that failed to parse may be half
    // filled. A row that does not parse therefore has to say false in the carried column as well.
    EXPECT_EQ(c.parsed && kvedrx::edit_kind_allowed(r), c.carried);
  }
  EditRequest r;
  // A version above 1 is accepted with members the parser does not know, since a newer format may
  // have any. It is only marked, and the relay then answers old_plugin in place of bad_field, as
  // GateOrder shows.
  EXPECT_TRUE(kvedrx::parse_edit_request("{\"t\":\"edit.index\",\"v\":2,\"anything\":1}", r));
  EXPECT_TRUE(r.newer_version);
}

TEST(EditRequestParse, SoundCheckFormIsReadBackExactly) {
  // The head stops right after the "do" label, so each tail supplies the action, the optional part
  // and the closing brace. That lets a row break the end of the text, for example with one space
  // after the brace.
  const std::string head = "{\"t\":\"edit.soundcheck\",\"v\":1,\"clip\":\"0123456789abcdef\",\"do\":";
  struct Case {
    std::string tail;
    bool ok;
    int action;
    std::uint32_t part;
  };
  // Parts run from 0 to 31, and a number has one spelling: 7 would be valid but 07 is refused.
  // Action numbers follow the order in SoundcheckRequest, so "get" is 2 and "cancel" is 3.
  for (const Case& c : std::vector<Case>{{"\"start\"}", true, 0, 0},
                                         {"\"poll\"}", true, 1, 0},
                                         {"\"cancel\"}", true, 3, 0},
                                         {"\"get\",\"part\":0}", true, 2, 0},
                                         {"\"get\",\"part\":31}", true, 2, 31},
                                         {"\"get\",\"part\":32}", false, 0, 0},
                                         {"\"get\",\"part\":07}", false, 0, 0},
                                         {"\"get\",\"part\":}", false, 0, 0},
                                         {"\"stop\"}", false, 0, 0},
                                         {"\"start\"} ", false, 0, 0}}) {
    SCOPED_TRACE(c.tail);
    kvedrx::SoundcheckRequest s;
    EXPECT_EQ(kvedrx::parse_soundcheck_request(head + c.tail, s), c.ok);
    if (c.ok) {
      EXPECT_EQ(s.action, c.action);
      EXPECT_EQ(s.part, c.part);
      EXPECT_EQ(s.clip, "0123456789abcdef");
    }
  }
  kvedrx::SoundcheckRequest s;
  EXPECT_FALSE(kvedrx::parse_soundcheck_request(
      "{\"t\":\"edit.soundcheck\",\"v\":1,\"clip\":\"0123456789ABCDEF\",\"do\":\"start\"}", s));
}

// Fixes the order in which handle_request applies its checks, which decides the code the gaming PC
// sees when several things are wrong at once. Moving a check would change the replies in this
// table even though the same requests would still be refused.
TEST_F(EditRelay, GateOrder) {
  const std::string sc = "{\"t\":\"edit.soundcheck\",\"v\":1,\"clip\":\"0123456789abcdef\",\"do\":\"start\"}";
  const std::string health = "{\"t\":\"edit.soundcheck.health\",\"v\":1}";
  struct Case {
    const char* what;
    std::string message;
    bool v4, active;
    std::int32_t conn;
    bool direct;
    std::string reply;
  };
  const std::string r = "{\"t\":\"edit.refused\",\"v\":1,";
  // The first two rows send text that is not JSON, so link version and active peer are judged
  // before anything is parsed. The malformed undo on a remote lane gets bad_field with its seq,
  // which puts the parse ahead of the lane check, whereas media upload and the sound check kinds
  // test the lane first. A frame refused for its lane uses the "none" form of a picture reply, not
  // edit.refused.
  const std::vector<Case> cases = {
      {"old link first", "garbage", false, false, 4, false, r + "\"code\":\"old_link\"}"},
      {"then the active PC", "garbage", true, false, 4, false, r + "\"code\":\"not_active\"}"},
      {"health on a remote lane", health, true, true, 4, false, r + "\"code\":\"remote\"}"},
      {"health, no sound check here", health, true, true, 4, true, r + "\"code\":\"bad_field\"}"},
      {"health without a connection", health, true, true, 0, true, r + "\"code\":\"bad_field\"}"},
      {"sound check on a remote lane", sc, true, true, 4, false, r + "\"code\":\"remote\"}"},
      {"sound check, no sound check here", sc, true, true, 4, true, r + "\"code\":\"bad_field\"}"},
      {"media upload", "{\"t\":\"edit.media.put\",\"v\":1,\"seq\":3}", true, true, 4, true,
       r + "\"code\":\"bad_field\"}"},
      {"media upload, remote", "{\"t\":\"edit.media.put\",\"v\":1}", true, true, 4, false, r + "\"code\":\"remote\"}"},
      {"malformed, remote", "{\"t\":\"edit.undo\",\"v\":1,\"seq\":2}", true, true, 4, false,
       r + "\"seq\":2,\"code\":\"bad_field\"}"},
      {"newer version", "{\"t\":\"edit.index\",\"v\":2}", true, true, 4, true, r + "\"code\":\"old_plugin\"}"},
      {"frame from a remote lane", "{\"t\":\"edit.frame\",\"v\":1}", true, true, 4, false,
       "{\"t\":\"edit.frame\",\"v\":1,\"none\":true,\"why\":\"remote\"}"},
      {"index from a remote lane", "{\"t\":\"edit.index\",\"v\":1}", true, true, 4, false, r + "\"code\":\"remote\"}"},
      {"refused kind", "{\"t\":\"edit.checkpoints\",\"v\":1}", true, true, 4, true, r + "\"code\":\"bad_field\"}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(req(c.message, c.v4, c.active, c.conn, c.direct), c.reply);
  }
  // The refusals above are decided inside the receiver; not one of these messages may reach the
  // block that the host reads.
  EXPECT_TRUE(posted.empty());
  // The peer check under the lock: another generation or a PC no longer active.
  peer.generation = 6;
  EXPECT_EQ(req("{\"t\":\"edit.index\",\"v\":1}"), r + "\"code\":\"not_active\"}");
  peer = {true, false, 5, "x"};
  EXPECT_EQ(req("{\"t\":\"edit.index\",\"v\":1}"), r + "\"code\":\"not_active\"}");
  EXPECT_EQ(logs.back(), "edit refused code=not_active");
}

TEST_F(EditRelay, WithoutAGrantOnlyTheIndexIsCarriedAndTheAskIsNoted) {
  grant = {};
  EXPECT_EQ(req("{\"t\":\"edit.index\",\"v\":1}"), answers[0]);
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].letter, 'i');
  EXPECT_EQ(posted[0].kid, kKid);
  // The posted text is an envelope line of JSON, a newline, then the gaming PC's message
  // unchanged. The host learns who asks from the first line, which the relay writes itself, so
  // nothing in the message can claim a grant or another key id.
  EXPECT_EQ(posted[0].text, "{\"kid\":\"" + kKid +
                                "\",\"gen\":5,\"grant\":0,\"ggen\":0,\"name\":\"Gaming PC\",\"local\":0}\n"
                                "{\"t\":\"edit.index\",\"v\":1}");
  EXPECT_NE(rx.status_json().find("\"asked\":0"), std::string::npos);
  // Asking for anything beyond the index without a grant is what sets the asked mark for the
  // panel; the index request before it left the mark at 0. The mark is gone again once 600,000 ms
  // have passed.
  EXPECT_EQ(req("{\"t\":\"edit.items\",\"v\":1}"), "{\"t\":\"edit.refused\",\"v\":1,\"code\":\"not_allowed\"}");
  EXPECT_NE(rx.status_json().find("\"asked\":1"), std::string::npos);
  tick += 600000;
  EXPECT_NE(rx.status_json().find("\"asked\":0"), std::string::npos);
}

// Maps the results of a post, and the checks on what comes back, to the code the gaming PC gets.
// An answer the relay does not accept is treated like no answer at all, so it ends as a timeout
// and not as an error of its own.
TEST_F(EditRelay, PostResultsAndAnswerChecks) {
  const std::string index = "{\"t\":\"edit.index\",\"v\":1}";
  struct Case {
    const char* what;
    kvedrx::PostRc rc;
    std::vector<std::string> answers;
    bool wrong_ids;
    std::string code;
  };
  // The four rows with a failed post also have a valid answer waiting, so a relay that read the
  // block in spite of the post result would return it and fail. Around the p's are 21 bytes, so
  // the last two rows are 65,537 and 65,536 bytes long, one over the limit and exactly on it. The
  // broken JSON row passes unchanged: here the relay goes by how the text starts and does not
  // parse it.
  const std::vector<Case> cases = {
      {"obs closed", kvedrx::post_obs_closed, {"{\"t\":\"edit.x\",\"v\":1}"}, false, "obs_closed"},
      {"old plug-in", kvedrx::post_old_plugin, {"{\"t\":\"edit.x\",\"v\":1}"}, false, "old_plugin"},
      {"binding refused", kvedrx::post_not_active, {"{\"t\":\"edit.x\",\"v\":1}"}, false, "not_active"},
      {"not posted", kvedrx::post_not_posted, {"{\"t\":\"edit.x\",\"v\":1}"}, false, "obs_closed"},
      {"silent host", kvedrx::post_ok, {}, false, "timeout"},
      {"another request's answer", kvedrx::post_ok, {"{\"t\":\"edit.x\",\"v\":1}"}, true, "timeout"},
      {"not JSON but edit", kvedrx::post_ok, {"{\"t\":\"edit.x\" broken"}, false, ""},
      {"no edit answer", kvedrx::post_ok, {"{\"t\":\"status\",\"v\":1}"}, false, "timeout"},
      {"65,537 bytes", kvedrx::post_ok, {"{\"t\":\"edit.x\",\"p\":\"" + std::string(65537 - 21, 'p') + "\"}"}, false,
       "timeout"},
      {"65,536 bytes", kvedrx::post_ok, {"{\"t\":\"edit.x\",\"p\":\"" + std::string(65536 - 21, 'p') + "\"}"}, false,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    post_rc = c.rc;
    answers = c.answers;
    wrong_ids = c.wrong_ids;
    const std::int64_t before = tick;
    const std::string got = req(index);
    const std::string want =
        c.code.empty() ? answers[0] : "{\"t\":\"edit.refused\",\"v\":1,\"code\":\"" + c.code + "\"}";
    // Comparing inside EXPECT_TRUE keeps a failure readable: it prints the first 80 characters in
    // place of two texts that can be 65,536 bytes long.
    EXPECT_TRUE(got == want) << got.substr(0, 80);
    if (c.code == "timeout" && c.answers.empty()) {
      EXPECT_EQ(tick - before, 5000);  // the reply timeout
    }
    // Empties the rate window so that a row's result cannot depend on how many rows ran before it.
    rx.request_times.clear();
  }
  // Takes and releases must balance over the whole table, refusals and timeouts included. A path
  // that returned while still holding the channel would block the receiver's other OBS requests.
  EXPECT_EQ(lock.releases, static_cast<int>(lock.waits.size()));
}

TEST_F(EditRelay, LockWaitsAndSoundCheckDeadlines) {
  EXPECT_EQ(req("{\"t\":\"edit.index\",\"v\":1}"), answers[0]);
  ASSERT_EQ(lock.waits.size(), 1u);
  // This is the default of request_timeout_ms. The wait for the lock and the wait for the answer
  // are separate limits for ordinary requests.
  EXPECT_EQ(lock.waits[0], 5000);
  lock.free = false;
  // A lock that cannot be had is reported with the same code as a silent host, so the gaming PC
  // handles both in one way.
  EXPECT_EQ(req("{\"t\":\"edit.index\",\"v\":1}"), "{\"t\":\"edit.refused\",\"v\":1,\"code\":\"timeout\"}");
  lock.free = true;
  // A sound-check request waits at most 450 ms for the lock and 900 ms in all.
  EditRequest b;
  // The request is built by hand and given straight to relay, which skips the gate, the parser and
  // the sound check hooks. Letter b is what selects the shorter deadlines.
  b.kind = "edit.soundcheck";
  b.letter = 'b';
  answers.clear();
  const std::int64_t start = tick;
  EXPECT_EQ(rx.relay(b, "{\"t\":\"edit.soundcheck\"}", kKid, 5, false, 9),
            "{\"t\":\"edit.refused\",\"v\":1,\"code\":\"timeout\"}");
  EXPECT_EQ(lock.waits.back(), 450);
  // The fake lock takes no time, so the full 900 ms are spent polling for the answer. The time
  // used for the lock and the time used for the answer share this one budget.
  EXPECT_EQ(tick - start, 900);
  // For a sound check the envelope also names the connection that asked, here 9, as its last
  // member.
  EXPECT_NE(posted.back().text.find(",\"sound_conn\":9}\n"), std::string::npos);
  // Its answer comes back as it was read, whatever it holds.
  answers = {"raw sound bytes"};
  // relay does not judge a sound check answer, not even by the edit prefix it wants for other
  // kinds. That leaves the checking to soundcheck_exchange, so a caller that uses relay directly
  // with this letter has to check the text itself.
  EXPECT_EQ(rx.relay(b, "{\"t\":\"edit.soundcheck\"}", kKid, 5, false, 9), "raw sound bytes");
}

TEST_F(EditRelay, RateWithEvictionAndMeters) {
  const std::string index = "{\"t\":\"edit.index\",\"v\":1}";
  // The tick stands still at 1000 here, so the 20 requests share one instant and fill the window;
  // the next one is refused.
  for (int i = 0; i < 20; ++i) ASSERT_EQ(req(index), answers[0]) << i;
  EXPECT_EQ(req(index), "{\"t\":\"edit.refused\",\"v\":1,\"code\":\"rate\"}");
  // Uncounted kinds pass meanwhile.
  answers = {"{\"t\":\"edit.attached\",\"v\":1}"};
  EXPECT_EQ(req("{\"t\":\"edit.attach\",\"v\":1,\"sid\":\"" + kSid + "\",\"key\":\"" + kKey + "\"}"), answers[0]);
  const std::int64_t first = 1000;
  tick = first + 999;
  // The window is 1000 ms with its far end open: at 1999 the requests made at 1000 still count, at
  // 2000 they have dropped out.
  EXPECT_FALSE(rx.admit_request(kKid));
  tick = first + 1000;
  EXPECT_TRUE(rx.admit_request(kKid));
  // A ninth key id evicts the smallest.
  rx.request_times.clear();
  // The map of request times holds at most 8 key ids, so memory stays bounded however many ids
  // turn up. These ids differ in their last digit, which makes the one ending in 1 the smallest
  // and therefore the one dropped when the ninth arrives.
  for (int i = 1; i <= 8; ++i) EXPECT_TRUE(rx.admit_request(std::string(15, 'a') + std::to_string(i)));
  EXPECT_TRUE(rx.admit_request("ffffffffffffffff"));
  EXPECT_EQ(rx.request_times.size(), 8u);
  EXPECT_EQ(rx.request_times.count(std::string(15, 'a') + "1"), 0u);
  // Two meters requests 150 ms apart: the second is refused without seq or log line.
  answers = {"{\"t\":\"edit.meters\",\"v\":1,\"m\":[]}"};
  EXPECT_EQ(req("{\"t\":\"edit.meters\",\"v\":1}"), answers[0]);
  // Meters are polled steadily, so a refusal for coming too soon must not add a log line. Counting
  // the lines before and after shows that this path stays silent, unlike the other refusals.
  const std::size_t logged = logs.size();
  tick += 150;
  EXPECT_EQ(req("{\"t\":\"edit.meters\",\"v\":1}"), "{\"t\":\"edit.refused\",\"v\":1,\"code\":\"rate\"}");
  EXPECT_EQ(logs.size(), logged);
  // Brings the gap to 200 ms since the last accepted request, which is enough. The refused try in
  // between did not push the next allowed time back.
  tick += 50;
  EXPECT_EQ(req("{\"t\":\"edit.meters\",\"v\":1}"), answers[0]);
  // A meters answer over 1024 bytes is no answer.
  tick += 200;
  // 26 bytes of JSON around 1010 p's make 1036 bytes, which is over the meters limit but far below
  // the general one of 65,536, so the smaller limit is what refuses it.
  answers = {"{\"t\":\"edit.meters\",\"p\":\"" + std::string(1010, 'p') + "\"}"};
  EXPECT_EQ(req("{\"t\":\"edit.meters\",\"v\":1}"), "{\"t\":\"edit.refused\",\"v\":1,\"code\":\"timeout\"}");
}

TEST_F(EditRelay, EnvelopeSizeLimit) {
  grant = {};
  // The envelope head for this peer, then the message: 16383 bytes go, 16384 do not.
  const std::string head =
      "{\"kid\":\"" + kKid + "\",\"gen\":5,\"grant\":0,\"ggen\":0,\"name\":\"Gaming PC\",\"local\":0}\n";
  // Builds a message that makes the envelope and message together exactly total bytes long. The
  // limit applies to that sum, so a longer PC name in the head leaves less room for the message.
  auto message = [&](std::size_t total) {
    const std::string open = "{\"t\":\"edit.index\",\"v\":1,\"x\":\"", close = "\"}";
    return open + std::string(total - head.size() - open.size() - close.size(), 'x') + close;
  };
  EditRequest r;
  r.kind = "edit.index";
  r.letter = 'i';
  // Goes to relay directly, because the parser would already refuse the padding member x. The
  // too-long text is refused before it is posted, which the unchanged count of one post confirms.
  EXPECT_EQ(rx.relay(r, message(16383), kKid, 5, false, 4), answers[0]);
  EXPECT_EQ(posted.back().text.size(), 16383u);
  EXPECT_EQ(rx.relay(r, message(16384), kKid, 5, false, 4),
            "{\"t\":\"edit.refused\",\"v\":1,\"code\":\"bad_field\"}");
  EXPECT_EQ(posted.size(), 1u);
}

TEST_F(EditRelay, RecheckGrantAfterTheAnswer) {
  const std::string index = "{\"t\":\"edit.index\",\"v\":1}";
  // The first request passes the grant check, is posted and answered, and is refused afterwards.
  // The host's answer is dropped, since the grant it was asked under is no longer the current one.
  grant_changes_after_post = true;
  EXPECT_EQ(req(index), "{\"t\":\"edit.refused\",\"v\":1,\"code\":\"not_allowed\"}");
  grant_changes_after_post = false;
  peer_changes_after_post = true;
  EXPECT_EQ(req(index), "{\"t\":\"edit.refused\",\"v\":1,\"code\":\"not_active\"}");
  peer_changes_after_post = false;
  // A grant that was off before stays a pass (only edit.index goes without one).
  EXPECT_EQ(rx.recheck_grant(kKid, 5, kvedrx::GrantNow{}), "");
  EXPECT_EQ(rx.recheck_grant(kKid, 5, grant), "");
  // The grant is on now and was on before, but its generation went from 2 to 3. It was changed in
  // between, so the answer to the earlier request must not go out.
  EXPECT_EQ(rx.recheck_grant(kKid, 5, kvedrx::GrantNow{true, 2, 0}), "not_allowed");
  EXPECT_EQ(rx.recheck_grant(kKid, 6, grant), "not_active");
}

// Follows a frame request through its own rate limit, the host's answer and the picture hook to
// the finished reply. The host sends a description; the picture itself is read by the relay
// through read_frame_pix and added to the reply.
TEST_F(EditRelay, FrameRequestsAreRatedRelayedAndTurnedIntoPictures) {
  const std::string scene = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
  const std::string frame = "{\"t\":\"edit.frame\",\"v\":1,\"scene\":\"" + scene + "\"}";
  bool turn_grant_off = false;
  // Key, label and frame number agree with the scene, rev and fid of the scripted answer, so the
  // picture belongs to that answer. The buffer is 16 x 8 x 4 = 512 bytes. Turning the grant off
  // inside this hook places the change after the answer has come but before the reply is built.
  rx.read_frame_pix = [&](kvedrx::FramePix& p) {
    if (turn_grant_off) grant.on = false;
    p.key = scene;
    p.label = "7";
    p.frame_number = 3;
    p.width = 16;
    p.height = 8;
    p.pixels.assign(16 * 8 * 4, 200);
    return true;
  };
  answers = {"{\"t\":\"edit.frame\",\"v\":1,\"scene\":\"" + scene + "\",\"rev\":\"7\",\"fid\":3,\"age_ms\":0}"};
  const std::string first = req(frame);
  // The reply keeps scene, rev and age from the host, leaves out fid and adds the size taken from
  // the picture. The comparison stops after four characters of the picture text, so the rest may
  // vary with the encoder. The fixture sets no jpeg_encode hook, and a picture is still expected.
  const std::string head =
      "{\"t\":\"edit.frame\",\"v\":1,\"scene\":\"" + scene + "\",\"rev\":\"7\",\"age_ms\":0,\"w\":16,\"h\":8,\"jpg\":\"/9j/";
  EXPECT_EQ(first.substr(0, head.size()), head);
  EXPECT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted.back().letter, 'f');
  tick += 10;
  EXPECT_EQ(req(frame), first);
  tick += 10;
  // The third request within 1000 ms is over the limit of 2. It gets the "none" form with the
  // reason, so the gaming PC can keep showing its last picture instead of handling a refused edit.
  EXPECT_EQ(req(frame), kvedrx::edit_frame_none_json("rate"));
  EXPECT_EQ(posted.size(), 2u);  // the refused one never reached the host
  tick += 990;  // 1000 ms after the first
  // A host refusal and the host's own "none" pass unchanged; a grant turned off while the picture
  // was read keeps the picture back.
  answers = {"{\"t\":\"edit.refused\",\"v\":1,\"code\":\"session\"}"};
  EXPECT_EQ(req(frame), answers[0]);
  tick += 1000;
  answers = {"{\"t\":\"edit.frame\",\"v\":1,\"none\":true,\"why\":\"hidden\"}"};
  EXPECT_EQ(req(frame), answers[0]);
  tick += 1000;
  answers = {"{\"t\":\"edit.frame\",\"v\":1,\"scene\":\"" + scene + "\",\"rev\":\"7\",\"fid\":3,\"age_ms\":0}"};
  turn_grant_off = true;
  // Checking the grant once, right after the host's answer, would not catch this. It has to be
  // checked again after the picture has been read, or a picture would leave the PC after the
  // streamer turned editing off.
  EXPECT_EQ(req(frame), "{\"t\":\"edit.refused\",\"v\":1,\"code\":\"not_allowed\"}");
}

// Covers the relay's own picture of the session: what opens it, what ends it and what counts as
// activity. The panel and the Go Live checks read this, so a session ended too early or too late
// shows up there.
TEST_F(EditRelay, SessionTrackingBusyAndStatus) {
  open_session(4);
  EXPECT_TRUE(rx.editor_attached);
  EXPECT_EQ(rx.last_ck, "20261227-035000-0badf00d");
  // The "who" number is the generation from current_peer, here 5. The panel sends it back with a
  // grant, which lets the grant route notice that another PC has been paired meanwhile. The times
  // come from unix_time, not from the tick.
  EXPECT_EQ(rx.status_json(),
            "{\"grant\":1,\"editing\":1,\"by\":\"Gaming PC\",\"since\":1700000000,\"last_ck\":"
            "\"20261227-035000-0badf00d\",\"last_ck_at\":1700000000,\"asked\":0,\"state\":\"\",\"nolink\":0,"
            "\"who\":5}");
  // Busy at 659,999 ms without host state, not at 660,000.
  const std::int64_t opened = tick;
  // With no host state to ask, busy goes by the relay's own last activity. The limit is 660,000
  // ms, and a session that has been quiet for exactly that long no longer counts.
  tick = opened + 659999;
  EXPECT_TRUE(rx.busy());
  tick = opened + 660000;
  EXPECT_FALSE(rx.busy());
  tick = opened;
  struct Case {
    const char* what;
    std::string answer;
    std::string request_sid;
    bool attached_after;
  };
  // The first five rows must keep the session. "Already" means nothing changed; a session refusal
  // for another sid concerns an old session; and broken JSON proves nothing even though it
  // contains "closed":1. In the rest the host says the session is over, or it has switched scenes
  // or started the virtual camera. A session refusal without a sid counts as being about the
  // current session.
  const std::vector<Case> cases = {
      {"switched, already", "{\"t\":\"edit.switched\",\"v\":1,\"already\":true}", "", true},
      {"vcamset off", "{\"t\":\"edit.vcamset\",\"v\":1,\"on\":false,\"already\":false}", "", true},
      {"refused session, other sid", "{\"t\":\"edit.refused\",\"v\":1,\"code\":\"session\"}", "ffffffffffffffff", true},
      {"refused other code", "{\"t\":\"edit.refused\",\"v\":1,\"code\":\"busy\"}", "", true},
      {"refused not JSON", "{\"t\":\"edit.refused\",\"closed\":1", "", true},
      {"refused closed", "{\"t\":\"edit.refused\",\"v\":1,\"code\":\"x\",\"closed\":1}", kSid, false},
      {"refused session", "{\"t\":\"edit.refused\",\"v\":1,\"code\":\"session\"}", "", false},
      {"switched", "{\"t\":\"edit.switched\",\"v\":1,\"already\":false}", "", false},
      {"vcamset on", "{\"t\":\"edit.vcamset\",\"v\":1,\"on\":true,\"already\":false}", "", false},
      {"closed", "{\"t\":\"edit.closed\",\"v\":1}", "", false},
      {"stopped", "{\"t\":\"edit.stopped\",\"v\":1}", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Attached is set again for each row because the rows that end the session would otherwise let
    // the following ones pass without proving anything.
    rx.editor_attached = true;
    EditRequest r;
    r.sid = c.request_sid;
    rx.track_answer(r, c.answer, "Gaming PC", 4);
    EXPECT_EQ(rx.editor_attached, c.attached_after);
  }
  // edit.attached for this session moves the connection; an edit with a seq counts as activity.
  rx.editor_attached = true;
  EditRequest attach;
  attach.sid = kSid;
  tick += 10;
  rx.track_answer(attach, "{\"t\":\"edit.attached\",\"v\":1}", "", 8);
  EXPECT_EQ(rx.editor_conn, 8);
  EXPECT_EQ(rx.last_activity_ms, tick);
  EditRequest undo;
  // has_seq marks a request as a real edit. Reads carry no seq, so a gaming PC that keeps polling
  // does not by this rule keep the session alive.
  undo.has_seq = true;
  tick += 10;
  rx.track_answer(undo, "{\"t\":\"edit.done\",\"v\":1}", "", 8);
  EXPECT_EQ(rx.last_activity_ms, tick);
  // Going back to a checkpoint uses it up as the one to offer, so both its id and its time are
  // cleared.
  rx.track_answer(EditRequest{}, "{\"t\":\"edit.restored\",\"v\":1}", "", 8);
  EXPECT_TRUE(rx.last_ck.empty());
  EXPECT_EQ(rx.last_ck_at, 0);
}

TEST_F(EditRelay, HostStateAndOutputRefusals) {
  rx.editor_attached = true;
  // The host's word wins over the relay's own record: when it says that nobody is editing, the
  // attached flag is cleared by merely reading the state.
  host_state = "{\"state\":\"idle\",\"editing\":false}";
  kvedrx::EditState s;
  EXPECT_TRUE(rx.state(s));
  EXPECT_FALSE(rx.editor_attached);
  rx.editor_attached = true;
  // A state word of 17 characters makes the whole text invalid. It must then change nothing, so
  // the attached flag stays although the text also says editing is false.
  host_state = "{\"state\":\"" + std::string(17, 's') + "\",\"editing\":false}";
  EXPECT_FALSE(rx.state(s));
  EXPECT_TRUE(rx.editor_attached);
  // The since value is 2^62, too large to be used as a time, and becomes 0 without spoiling the
  // rest of the state. A nolink of 99999 is kept as it is.
  host_state = "{\"state\":\"idle\",\"editing\":true,\"by\":\"Desk\",\"since\":4611686018427387904,\"nolink\":99999}";
  ASSERT_TRUE(rx.state(s));
  EXPECT_EQ(s.since, 0);
  EXPECT_EQ(s.nolink, 99999);
  EXPECT_TRUE(rx.busy());
  struct Case {
    std::string state;
    int projector;
    std::string code, which;
  };
  // The state word is looked at before the projector: with "live" and an open projector the answer
  // is live. The projector matters when the state is idle or unknown. A word the relay does not
  // know is refused as other_output, so a new kind of output blocks editing instead of being
  // overlooked.
  for (const Case& c : std::vector<Case>{{"", 0, "", ""},
                                         {"", 1, "output", "projector"},
                                         {"idle", 0, "", ""},
                                         {"idle", 1, "output", "projector"},
                                         {"live", 1, "live", ""},
                                         {"starting", 0, "starting", ""},
                                         {"obs_closed", 0, "obs_closed", ""},
                                         {"recording", 0, "output", "recording"},
                                         {"vcam", 0, "output", "vcam"},
                                         {"weird", 0, "output", "other_output"}}) {
    SCOPED_TRACE(c.state);
    host_state = c.state.empty() ? "" : "{\"state\":\"" + c.state + "\"}";
    projector = c.projector;
    std::string which;
    EXPECT_EQ(rx.output_refusal(which), c.code);
    EXPECT_EQ(which, c.which);
  }
  // The same refusal seen from the gaming PC: edit.open asks output_refusal and adds "which" to
  // the reply.
  host_state = "{\"state\":\"recording\"}";
  EXPECT_EQ(req("{\"t\":\"edit.open\",\"v\":1}"),
            "{\"t\":\"edit.refused\",\"v\":1,\"code\":\"output\",\"which\":\"recording\"}");
  // No paired gaming PC: no "who", no grant.
  has_current = false;
  host_state.clear();
  const std::string st = rx.status_json();
  EXPECT_EQ(st.find("\"who\""), std::string::npos);
  EXPECT_EQ(st.substr(0, 10), "{\"grant\":0");
}

TEST_F(EditRelay, RevokeAndDetach) {
  // The scripted answer is for the edit.stop that a revoke sends to the host. The gaming PC does
  // not see it; it gets edit.revoked from the receiver.
  answers = {"{\"t\":\"edit.stopped\",\"v\":1}"};
  EXPECT_EQ(req("{\"t\":\"edit.revoke\",\"v\":1}"), "{\"t\":\"edit.revoked\",\"v\":1,\"grant\":false}");
  EXPECT_EQ(set_grant_calls, 1);
  ASSERT_EQ(posted.size(), 1u);
  // A stop is sent as the receiver's own request: the key id and name are empty, the generations
  // are 0 and local is 1. The host can therefore accept it when the gaming PC has lost its grant.
  EXPECT_EQ(posted[0].text, "{\"kid\":\"\",\"gen\":0,\"grant\":0,\"ggen\":0,\"name\":\"\",\"local\":1}\n"
                            "{\"t\":\"edit.stop\",\"v\":1}");
  EXPECT_TRUE(posted[0].kid.empty());
  EXPECT_NE(std::find(logs.begin(), logs.end(), "edit grant off (asked by the Gaming PC)"), logs.end());
  // Already off: answered without a change.
  EXPECT_EQ(req("{\"t\":\"edit.revoke\",\"v\":1}"), "{\"t\":\"edit.revoked\",\"v\":1,\"grant\":false}");
  EXPECT_EQ(set_grant_calls, 1);
  grant.on = true;
  // When the change cannot be stored the reply must not claim that the grant is off. The failed
  // store leaves the grant on here, and the session opened further down depends on that.
  set_grant_ok = false;
  EXPECT_EQ(req("{\"t\":\"edit.revoke\",\"v\":1}"), "{\"t\":\"edit.refused\",\"v\":1,\"code\":\"not_applied\"}");
  set_grant_ok = true;
  // Detach: a connection that never attached sends nothing; the editing one sends edit.detach.
  posted.clear();
  open_session(4);
  posted.clear();
  // Connection 3 closes while connection 4 holds the editor. Another connection of the same PC
  // going away must leave the session alone.
  rx.detach(3);
  EXPECT_TRUE(posted.empty());
  answers = {"{\"t\":\"edit.detached\",\"v\":1}"};
  rx.detach(4);
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_NE(posted[0].text.find("\n{\"t\":\"edit.detach\",\"v\":1,\"sid\":\"" + kSid + "\"}"), std::string::npos);
  EXPECT_EQ(rx.editor_conn, 0);
  // The sound check of that connection ends too.
  rx.sound_conn = 6;
  // An epoch of exactly 1 also shows that the two detach calls before did not touch it, because no
  // sound check was running then. The 0 in clips is how the host is told that no check runs.
  rx.sound_clip = "c";
  rx.detach(6);
  EXPECT_EQ(rx.sound_conn, 0);
  EXPECT_EQ(rx.sound_epoch, 1u);
  EXPECT_EQ(clips, std::vector<std::int64_t>{0});
}

// Four threads race for the first use of edit_rx, and each must get the same address. Two relays
// would each have their own session and rate state. Every thread writes its own slot, and the
// slots are read after the joins, so the test has no race of its own.
TEST(EditRxObject, OneRelayForEveryThread) {
  Rx* seen[4] = {};
  std::vector<std::thread> threads;
  for (auto& s : seen) threads.emplace_back([&s] { s = &kvedrx::edit_rx(); });
  for (auto& t : threads) t.join();
  for (Rx* s : seen) EXPECT_EQ(s, seen[0]);
}

}  // namespace

namespace {

struct Api {
  int status = 0;
  std::string body;
};

TEST_F(EditRelay, PanelGrantRoute) {
  // Returns status and body together, so that each call starts from status 0 and a route that
  // forgot to set it would be noticed.
  auto call = [&](const char* method, const std::string& body) {
    Api a;
    a.body = rx.api_edit_grant(method, body, a.status);
    return a;
  };
  grant = {false, 3, 0};
  Api a = call("GET", "");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "{\"name\":\"Gaming PC\",\"on\":false,\"since\":0}");
  EXPECT_EQ(call("PUT", "").status, 405);
  // On with the current who; another who is "changed"; off goes through with any.
  answers = {"{\"t\":\"edit.stopped\",\"v\":1}"};
  a = call("POST", "{\"on\":true,\"who\":5}");
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body, "{\"ok\":1,\"name\":\"Gaming PC\",\"on\":true,\"since\":0}");
  EXPECT_TRUE(posted.empty());
  // The panel was drawn for another PC than the one paired now, so turning editing on is refused.
  // Turning it off below is allowed with the same outdated number: a stale page must never be a
  // reason to leave a grant on.
  a = call("POST", "{\"on\":true,\"who\":6}");
  EXPECT_EQ(a.status, 409);
  EXPECT_NE(a.body.find("\"code\":\"changed\""), std::string::npos);
  a = call("POST", "{\"on\":false,\"who\":6}");
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_FALSE(grant.on);
  ASSERT_EQ(posted.size(), 1u);  // turning off stops the session on the host
  EXPECT_EQ(posted.back().text.substr(posted.back().text.find('\n') + 1), "{\"t\":\"edit.stop\",\"v\":1}");
  EXPECT_NE(std::find(logs.begin(), logs.end(), "edit grant off"), logs.end());

  const struct {
    const char* what;
    std::string body;
    int status;
  } bad[] = {
      {"257 bytes", "{\"on\":false}" + std::string(245, ' '), 413},
      {"20-digit who", "{\"on\":false,\"who\":12345678901234567890}", 400},
      {"who without digits", "{\"on\":false,\"who\":}", 400},
      {"not JSON", "on", 400},
      {"an extra member", "{\"on\":false,\"x\":1}", 400},
      {"on as a number", "{\"on\":1}", 400},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.what);
    EXPECT_EQ(call("POST", b.body).status, b.status);
  }
  EXPECT_EQ(call("POST", "{\"on\":false}" + std::string(244, ' ')).status, 200);

  // Storage failures; without a peer: not_paired.
  set_grant_ok = false;
  // A failed change has two forms. Turning on fails plainly, and nothing was granted. Turning off
  // fails with "off":1 and still stops the session on the host, so the panel can tell that the
  // editing has ended although the setting was not stored.
  a = call("POST", "{\"on\":true}");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body.find("\"off\":1"), std::string::npos);
  const std::size_t before = posted.size();
  a = call("POST", "{\"on\":false}");
  EXPECT_EQ(a.status, 500);
  EXPECT_NE(a.body.find("\"code\":\"storage\",\"off\":1}"), std::string::npos);
  EXPECT_EQ(posted.size(), before + 1);  // stopped all the same
  has_current = false;
  EXPECT_EQ(call("POST", "{\"on\":true,\"who\":1}").status, 409);
  EXPECT_NE(call("POST", "{\"on\":true}").body.find("not_paired"), std::string::npos);
  EXPECT_EQ(call("GET", "").body, "{\"name\":\"\",\"on\":false,\"since\":0}");
}

TEST_F(EditRelay, PanelStopRestoreLinksAndPaste) {
  Api a;
  answers = {"{\"t\":\"edit.stopped\",\"v\":1,\"was\":1}"};
  a.body = rx.api_edit_stop("POST", "", a.status);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "{\"ok\":1}");

  // Restore: refused while the gaming PC edits, without reaching the host.
  const std::string ck = "{\"ck\":\"20261227-035000-0badf00d\"}";
  host_state = "{\"state\":\"idle\",\"editing\":true,\"by\":\"x\",\"since\":1,\"nolink\":0}";
  // The count before the call shows that the refusal is decided from the host state alone. A
  // restore sent while the gaming PC edits would replace the scenes under its hands.
  const std::size_t before = posted.size();
  a.body = rx.api_edit_restore("POST", ck, a.status);
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.body, "{\"error\":\"Stop adjusting first.\",\"code\":\"editing\"}");
  EXPECT_EQ(posted.size(), before);
  host_state = "{\"state\":\"idle\",\"editing\":false,\"by\":\"\",\"since\":0,\"nolink\":0}";
  answers = {"{\"t\":\"edit.restored\",\"v\":1}"};
  a.body = rx.api_edit_restore("POST", ck, a.status);
  EXPECT_EQ(a.body, "{\"ok\":1}");
  EXPECT_EQ(posted.back().letter, 'x');
  // The three bodies fail for capital hex digits, a missing id and an extra member. The body of
  // 257 spaces afterwards gets 413 and not 400, so the size is checked before the content.
  for (const std::string& b : {std::string("{\"ck\":\"20261227-035000-0BADF00D\"}"), std::string("{}"),
                               std::string("{\"ck\":\"20261227-035000-0badf00d\",\"v\":1}")}) {
    a.body = rx.api_edit_restore("POST", b, a.status);
    EXPECT_EQ(a.status, 400) << b;
  }
  a.body = rx.api_edit_restore("POST", std::string(257, ' '), a.status);
  EXPECT_EQ(a.status, 413);

  // Links: 40 valid entries give 32 and "more"; bad entries are skipped.
  std::string list = "{\"t\":\"edit.links\",\"v\":1,\"list\":[{\"uuid\":\"short\",\"name\":\"x\"},";
  // Each uuid is 34 letters and two digits, 36 in all. The leading zero for numbers below 10 keeps
  // that length; without it the first ten entries would be skipped like "short". 40 valid entries
  // are sent and Browser 0 to 31 come back.
  for (int i = 0; i < 40; ++i)
    list += std::string(i ? "," : "") + "{\"uuid\":\"" + std::string(34, 'a') + (i < 10 ? "0" : "") +
            std::to_string(i) + "\",\"name\":\"Browser " + std::to_string(i) + "\"}";
  list += "],\"more\":8}";
  answers = {list};
  a.body = rx.api_edit_links("GET", "", a.status);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body.rfind("{\"list\":[{\"uuid\":\"" + std::string(34, 'a') + "00\",\"name\":\"Browser 0\"},", 0), 0u);
  EXPECT_NE(a.body.find("Browser 31\"}],\"more\":8}"), std::string::npos) << a.body;
  EXPECT_EQ(a.body.find("Browser 32"), std::string::npos);
  // An answer without a list is an empty list and still a success, while one that cannot be parsed
  // counts as no usable answer and gives 504.
  answers = {"{\"t\":\"edit.links\",\"v\":1,\"more\":0}"};
  a.body = rx.api_edit_links("GET", "", a.status);
  EXPECT_EQ(a.body, "{\"list\":[]}");
  answers = {"{\"t\":\"edit.links\",\"v\":1,"};
  a.body = rx.api_edit_links("GET", "", a.status);
  EXPECT_EQ(a.status, 504);
  EXPECT_EQ(rx.api_edit_links("POST", "", a.status), "{\"error\":\"method\"}");
  EXPECT_EQ(a.status, 405);

  // Paste: 2304 bytes go, 2305 are too long; the host's refusals by code.
  const std::string source(36, 's');
  auto paste_body = [&](std::size_t total) {
    const std::string head = "{\"source\":\"" + source + "\",\"link\":\"https://", tail = "\"}";
    return head + std::string(total - head.size() - tail.size(), 'l') + tail;
  };
  // The host's refusal code passes through to the panel, but the status depends on it: range is a
  // fault of the input (400), locked and gone are conflicts with the present state (409), and
  // timeout is 504.
  const struct {
    std::string answer;
    int status;
    const char* code;
  } pastes[] = {{"{\"t\":\"edit.pasted\",\"v\":1}", 200, nullptr},
                {"{\"t\":\"edit.refused\",\"v\":1,\"code\":\"range\"}", 400, "range"},
                {"{\"t\":\"edit.refused\",\"v\":1,\"code\":\"locked\"}", 409, "locked"},
                {"{\"t\":\"edit.refused\",\"v\":1,\"code\":\"gone\"}", 409, "gone"},
                {"{\"t\":\"edit.refused\",\"v\":1,\"code\":\"timeout\"}", 504, "timeout"}};
  for (const auto& p : pastes) {
    answers = {p.answer};
    a.body = rx.api_edit_paste("POST", paste_body(2048), a.status);
    EXPECT_EQ(a.status, p.status) << p.answer;
    if (p.code) {
      EXPECT_NE(a.body.find(std::string("\"code\":\"") + p.code + "\""), std::string::npos) << a.body;
    }
  }
  // The fixed text in front of the source is 34 characters, so 45 takes in the first 11 of the
  // source. It shows that the relay writes its own edit.paste message and does not forward the
  // panel's body.
  EXPECT_EQ(posted.back().text.substr(posted.back().text.find('\n') + 1, 45),
            "{\"t\":\"edit.paste\",\"v\":1,\"source\":\"" + source.substr(0, 11));
  EXPECT_NE(std::find(logs.begin(), logs.end(), "edit paste ok"), logs.end());
  const struct {
    const char* what;
    std::string body;
    int status;
  } bad[] = {
      {"2305 bytes", paste_body(2305), 413},
      {"2304 bytes but a link of 2049", paste_body(2304), 400},
      {"source of 37", "{\"source\":\"" + std::string(37, 's') + "\",\"link\":\"https://x\"}", 400},
      {"empty link", "{\"source\":\"" + source + "\",\"link\":\"\"}", 400},
      {"extra member", "{\"source\":\"" + source + "\",\"link\":\"https://x\",\"v\":1}", 400},
      {"not JSON", "source", 400},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.what);
    a.body = rx.api_edit_paste("POST", b.body, a.status);
    EXPECT_EQ(a.status, b.status) << a.body;
  }
  // 2304 bytes whose link is 2048 bytes long pass.
  answers = {"{\"t\":\"edit.pasted\",\"v\":1}"};
  // The JSON around the two values takes 23 bytes, so 2304 - 2048 - 36 - 23 = 197 spaces fill the
  // body to its limit. Both limits are met exactly, and trailing spaces count towards the body
  // size. The link has no scheme, so this route checks its length and not its form.
  const std::string exact = "{\"source\":\"" + source + "\",\"link\":\"" + std::string(2048, 'l') + "\"}" +
                            std::string(2304 - 2048 - 36 - 23, ' ');
  ASSERT_EQ(exact.size(), 2304u);
  a.body = rx.api_edit_paste("POST", exact, a.status);
  EXPECT_EQ(a.status, 200) << a.body;
}

TEST(EditOutputError, Table) {
  // Pins the panel text and status for host answers that a route did not expect. A code of up to
  // 24 characters is passed on and a longer one becomes "refused", as does an answer that is not
  // JSON. "which" is passed on when it is a known word and otherwise turned into other_output, so
  // text from the host cannot appear freely in the panel.
  const struct {
    std::string answer;
    int status;
    std::string body;
  } rows[] = {
      {"{\"t\":\"edit.refused\",\"code\":\"timeout\"}", 504,
       "{\"error\":\"OBS didn't answer. Check OBS before trying again.\",\"code\":\"timeout\"}"},
      {"{\"t\":\"edit.refused\",\"code\":\"obs_closed\"}", 503,
       "{\"error\":\"Open OBS with Korvanel on this PC.\",\"code\":\"obs_closed\"}"},
      {"{\"t\":\"edit.refused\",\"code\":\"old_plugin\"}", 503,
       "{\"error\":\"Open OBS with Korvanel on this PC.\",\"code\":\"old_plugin\"}"},
      {"{\"t\":\"edit.refused\",\"code\":\"bad_field\"}", 501,
       "{\"error\":\"This isn't in your Korvanel yet. Your backup stays on this PC.\",\"code\":\"not_available\"}"},
      {"{\"t\":\"edit.refused\",\"code\":\"" + std::string(24, 'c') + "\"}", 409,
       "{\"error\":\"Not now.\",\"code\":\"" + std::string(24, 'c') + "\"}"},
      {"{\"t\":\"edit.refused\",\"code\":\"" + std::string(25, 'c') + "\"}", 409,
       "{\"error\":\"Not now.\",\"code\":\"refused\"}"},
      {"not json", 409, "{\"error\":\"Not now.\",\"code\":\"refused\"}"},
      {"{\"t\":\"edit.refused\",\"code\":\"output\",\"which\":\"stream\"}", 409,
       "{\"error\":\"Not now.\",\"code\":\"output\",\"which\":\"other_output\"}"},
      {"{\"t\":\"edit.refused\",\"code\":\"output\",\"which\":\"vcam\"}", 409,
       "{\"error\":\"Not now.\",\"code\":\"output\",\"which\":\"vcam\"}"},
  };
  for (const auto& r : rows) {
    int status = 0;
    EXPECT_EQ(kvedrx::edit_output_error_json(r.answer, status), r.body) << r.answer;
    EXPECT_EQ(status, r.status) << r.answer;
  }
  // A code that is a number is treated as no code at all.
  EXPECT_EQ(kvedrx::answer_code("{\"code\":5}"), "");
}

// --- the sound check relay ---

const std::string kClip = "0123456789abcdef";
// The tail supplies the rest of the text including the closing brace, so a test can spoil the very
// end.
std::string sc_request(const std::string& tail) {
  return "{\"t\":\"edit.soundcheck\",\"v\":1,\"clip\":\"" + kClip + "\",\"do\":" + tail;
}
// The tail begins with the track number and closes the object: "6}" is track 6, and "1} " adds a
// byte after the brace.
std::string sc_answer(const std::string& state, const std::string& tail = "1}") {
  return "{\"t\":\"edit.soundcheck\",\"v\":1,\"clip\":\"" + kClip + "\",\"state\":\"" + state + "\",\"track\":" + tail;
}
// The end text goes inside the pcm string after the A's, so 39,999 A's with "=" have the full
// length of 40,000 but the wrong last character.
std::string sc_chunk(int part, std::size_t chars, const std::string& end = "", char track = '2') {
  return "{\"t\":\"edit.soundcheck\",\"v\":1,\"clip\":\"" + kClip + "\",\"state\":\"chunk\",\"track\":" + track +
         ",\"part\":" + std::to_string(part) + ",\"pcm\":\"" + std::string(chars, 'A') + end + "\"}";
}
// An unfinished refusal: a test appends the code and then the closing quote and brace.
const std::string kRefused = "{\"t\":\"edit.refused\",\"v\":1,\"code\":\"";

TEST(SoundCheckRequest, OnlyTheCanonicalTextIsARequest) {
  struct Case {
    std::string text;
    bool ok;
  };
  const std::vector<Case> cases = {
      {sc_request("\"start\"}"), true},
      {sc_request("\"get\",\"part\":31}"), true},
      {sc_request("\"get\",\"part\":032}"), false},
      {sc_request(" \"start\"}"), false},
      {"{\"t\":\"edit.soundcheck\",\"v\":1,\"clip\": \"" + kClip + "\",\"do\":\"poll\"}", false},
      {"{\"t\":\"edit.soundcheck\",\"v\":1,\"clip\":\"0123456789ABCDEF\",\"do\":\"poll\"}", false},
      {"{\"t\":\"edit.soundcheck\",\"v\":1,\"clip\":\"0123456789abcde\",\"do\":\"poll\"}", false},
  };
  for (const Case& c : cases) {
    kvedrx::SoundcheckRequest r;
    EXPECT_EQ(kvedrx::parse_soundcheck_request(c.text, r), c.ok) << c.text;
    // Writing a parsed request out again must give the same text. The sound check fixture depends
    // on this, because it sends the host a text rebuilt from the parsed request, not the bytes
    // that came in.
    if (c.ok) EXPECT_EQ(kvedrx::soundcheck_request_json(r), c.text);
  }
}

TEST(SoundCheckAnswer, Table) {
  kvedrx::SoundcheckRequest start{0, kClip, 0}, poll{1, kClip, 0}, get{2, kClip, 5}, cancel{3, kClip, 0};
  struct Case {
    const char* what;
    std::string answer;
    kvedrx::SoundcheckRequest request;
    bool ok;
  };
  // Which state is valid depends on the request: discarded answers a cancel but not a poll, ready
  // answers a poll but not a start. A chunk must answer a get for the same part and hold exactly
  // 40,000 characters. Tracks run from 1 to 6, so 0 and 7 fail.
  const std::vector<Case> cases = {
      {"start capturing", sc_answer("capturing"), start, true},
      {"start ready", sc_answer("ready"), start, false},
      {"poll ready", sc_answer("ready", "6}"), poll, true},
      {"poll delivered", sc_answer("delivered"), poll, true},
      {"poll discarded", sc_answer("discarded"), poll, false},
      {"cancel discarded", sc_answer("discarded"), cancel, true},
      {"track 7", sc_answer("capturing", "7}"), start, false},
      {"track 0", sc_answer("capturing", "0}"), start, false},
      {"a byte after the brace", sc_answer("capturing", "1} "), start, false},
      {"another clip", sc_answer("capturing"), {0, "fedcba9876543210", 0}, false},
      {"a long state word", sc_answer("capturingx"), poll, false},
      {"a chunk", sc_chunk(5, 40000), get, true},
      {"39,999 characters", sc_chunk(5, 39999), get, false},
      {"a trailing =", sc_chunk(5, 39999, "="), get, false},
      {"a chunk of track 7", sc_chunk(5, 40000, "", '7'), get, false},
      {"another part", sc_chunk(6, 40000), get, false},
      {"a chunk to a poll", sc_chunk(5, 40000), poll, false},
      {"40,256 bytes", sc_chunk(5, 40000) + std::string(40256 - sc_chunk(5, 40000).size(), ' '), get, false},
      {"empty", "", start, false},
  };
  for (const Case& c : cases) EXPECT_EQ(kvedrx::soundcheck_parts_json(c.answer, c.request), c.ok) << c.what;
}

class SoundCheck : public EditRelay {
 protected:
  // Runs after the EditRelay constructor, so the plain hooks are already in place. It connects the
  // two sound check entries to the relay's own replies, the way a receiver with a sound check
  // does.
  SoundCheck() {
    rx.soundcheck = [this](const kvedrx::SoundcheckRequest& r, const std::string& kid, std::uint64_t gen,
                           std::int32_t conn) {
      return rx.soundcheck_reply(r, kvedrx::soundcheck_request_json(r), kid, gen, conn);
    };
    rx.soundcheck_health = [this](const std::string& kid, std::uint64_t gen) {
      return rx.soundcheck_health_reply("{\"t\":\"edit.soundcheck.health\",\"v\":1}", kid, gen);
    };
    rx.feed_generation = [] { return std::uint64_t{12}; };
    // The hook is copied before it is replaced. The new one calls the copy; calling
    // rx.read_soundcheck from inside it would call itself without end.
    auto plain = rx.read_soundcheck;
    rx.read_soundcheck = [this, plain](std::uint32_t& a, std::uint32_t& b, std::string& text) {
      // Runs between the post and the answer, which lets a test change the peer, grant or
      // connection while the request is under way.
      if (on_read) on_read();
      return plain(a, b, text);
    };
  }
  std::string sc(const std::string& tail, const std::string& answer, std::int32_t conn = 4) {
    answers = {answer};
    return req(sc_request(tail), true, true, conn);
  }
  std::function<void()> on_read;
};

// One sound check runs at a time and belongs to the connection that started it. Connection 6 gets
// busy for a start and clip_gone for a poll, because a poll needs a check of its own and there is
// nothing for it to wait for.
TEST_F(SoundCheck, BusyThenTakeoverAfterTheIdleLimit) {
  EXPECT_EQ(sc("\"start\"}", sc_answer("capturing")), sc_answer("capturing"));
  EXPECT_EQ(clips, std::vector<std::int64_t>{4});
  EXPECT_EQ(posted.back().letter, 'b');
  EXPECT_EQ(sc("\"start\"}", sc_answer("capturing"), 6), kRefused + "busy\"}");
  EXPECT_EQ(sc("\"poll\"}", sc_answer("ready"), 6), kRefused + "clip_gone\"}");
  // 1499 ms without a request from connection 4 is not enough to take over. The next step brings
  // it to 2999 ms, and connection 6 may start. The 0 between 4 and 6 in clips shows that the old
  // check is ended on the host before the new one begins.
  tick += 1499;
  EXPECT_EQ(sc("\"start\"}", sc_answer("capturing"), 6), kRefused + "busy\"}");
  tick += 1500;
  EXPECT_EQ(sc("\"start\"}", sc_answer("capturing"), 6), sc_answer("capturing"));
  EXPECT_EQ(clips, (std::vector<std::int64_t>{4, 0, 6}));
  answers = {sc_answer("ready")};
  // The right connection with another clip id is refused, but its own check goes on: the get that
  // follows still works.
  EXPECT_EQ(req("{\"t\":\"edit.soundcheck\",\"v\":1,\"clip\":\"fedcba9876543210\",\"do\":\"poll\"}", true, true, 6),
            kRefused + "clip_gone\"}");
  EXPECT_EQ(sc("\"get\",\"part\":5}", sc_chunk(5, 40000), 6), sc_chunk(5, 40000));
  EXPECT_EQ(sc("\"cancel\"}", sc_answer("discarded"), 6), sc_answer("discarded"));
  EXPECT_EQ(sc("\"start\"}", sc_answer("capturing"), 4), sc_answer("capturing"));  // free again at once
}

TEST_F(SoundCheck, BadAnswersEndTheCheck) {
  const std::string r19 = "{\"t\":\"edit.refused\"";
  // 47 characters of JSON surround the a's, which makes this refusal 127 bytes long, the longest
  // that is passed on. The 128-byte row swaps the last two characters for "a" and the same ending.
  const std::string r127 = "{\"t\":\"edit.refused\",\"v\":1,\"code\":\"busy\",\"x\":\"" +
                           std::string(127 - 47, 'a') + "\"}";
  ASSERT_EQ(r127.size(), 127u);
  struct Case {
    const char* what;
    std::string tail, answer, reply;
  };
  // A refusal from the host is passed on unchanged from 19 to 127 bytes. Anything else that does
  // not fit the request turns into clip_gone. Either way the check is over, which the loop
  // verifies through clips and sound_conn, and the next row can start at once.
  const std::vector<Case> cases = {
      {"39,999 characters", "\"get\",\"part\":3}", sc_chunk(3, 39999), kRefused + "clip_gone\"}"},
      {"a trailing =", "\"get\",\"part\":3}", sc_chunk(3, 39999, "="), kRefused + "clip_gone\"}"},
      {"track 7", "\"get\",\"part\":3}", sc_chunk(3, 40000, "", '7'), kRefused + "clip_gone\"}"},
      {"another part", "\"get\",\"part\":3}", sc_chunk(4, 40000), kRefused + "clip_gone\"}"},
      {"a byte after the brace", "\"poll\"}", sc_answer("ready", "1}x"), kRefused + "clip_gone\"}"},
      {"18 bytes", "\"poll\"}", r19.substr(0, 18), kRefused + "clip_gone\"}"},
      {"19 bytes", "\"poll\"}", r19, r19},
      {"127 bytes", "\"poll\"}", r127, r127},
      {"128 bytes", "\"poll\"}", r127.substr(0, 125) + "a\"}", kRefused + "clip_gone\"}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    clips.clear();
    ASSERT_EQ(sc("\"start\"}", sc_answer("capturing")), sc_answer("capturing"));
    EXPECT_EQ(sc(c.tail, c.answer), c.reply);
    EXPECT_EQ(clips, (std::vector<std::int64_t>{4, 0}));  // ended: the host is told no check runs
    EXPECT_EQ(rx.sound_conn, 0);
  }
}

TEST_F(SoundCheck, AnEndOrARevokeWhileTheHostAnswersWipesTheAnswer) {
  ASSERT_EQ(sc("\"start\"}", sc_answer("capturing")), sc_answer("capturing"));
  // The connection goes away on the same thread, in the middle of the exchange. Ending a check
  // needs sound_mutex, which cannot be taken twice by one thread, so the exchange must not hold it
  // while it waits for the host. Afterwards the changed sound_epoch tells it that its check is
  // gone.
  on_read = [this] { rx.detach(4); };
  answers = {sc_chunk(0, 40000)};
  std::string answer;
  kvedrx::SoundcheckRequest get{2, kClip, 0};
  EXPECT_EQ(rx.soundcheck_exchange(get, kvedrx::soundcheck_request_json(get), kKid, 5, 4, answer),
            kRefused + "clip_gone\"}");
  // The unchanged size shows that the sound was overwritten in place and not just dropped. It has
  // to be checked first, because all_of is also true for an empty string.
  ASSERT_EQ(answer.size(), sc_chunk(0, 40000).size());
  EXPECT_TRUE(std::all_of(answer.begin(), answer.end(), [](char c) { return c == '\0'; }));

  on_read = nullptr;
  ASSERT_EQ(sc("\"start\"}", sc_answer("capturing")), sc_answer("capturing"));
  on_read = [this] { grant.generation = 9; };  // revoked and granted anew while the host answers
  answer.clear();
  answers = {sc_chunk(0, 40000)};
  // The answer itself is valid, but generation 9 is not the 3 the request was made under. Recorded
  // sound must not go out under a grant that was renewed in between, so the answer is wiped and
  // the check ended.
  EXPECT_EQ(rx.soundcheck_exchange(get, kvedrx::soundcheck_request_json(get), kKid, 5, 4, answer),
            kRefused + "not_allowed\"}");
  EXPECT_TRUE(std::all_of(answer.begin(), answer.end(), [](char c) { return c == '\0'; }));
  EXPECT_EQ(rx.sound_conn, 0);
  EXPECT_NE(std::find(logs.begin(), logs.end(), "edit refused code=not_allowed"), logs.end());
}

TEST_F(SoundCheck, PeerGrantAndOldPlugin) {
  peer.generation = 6;
  EXPECT_EQ(sc("\"start\"}", sc_answer("capturing")), kRefused + "not_active\"}");
  peer.generation = 5;
  // The grant is on but has generation 0, which a sound check does not accept: without a real
  // generation a later change could not be noticed.
  grant = {true, 0, 10};
  EXPECT_EQ(sc("\"start\"}", sc_answer("capturing")), kRefused + "not_allowed\"}");
  grant = {true, 3, 10};
  // Without this hook the host cannot be told which connection runs a check, so the start is
  // refused as old_plugin before anything is posted.
  rx.set_clip = nullptr;
  EXPECT_EQ(sc("\"start\"}", sc_answer("capturing")), kRefused + "old_plugin\"}");
  EXPECT_TRUE(posted.empty());
}

// The health reply is the host's answer with two numbers added by the receiver: the grant
// generation 3 and the feed generation 12. The host's text has to have the exact form, so 07 is
// refused while 0 and 41 pass. A refusal from the host is passed on, and the grant is checked
// again after the answer.
TEST_F(SoundCheck, Health) {
  const std::string health = "{\"t\":\"edit.soundcheck.health\",\"v\":1}";
  answers = {"{\"t\":\"edit.soundcheck.health\",\"v\":1,\"output\":0}"};
  EXPECT_EQ(req(health), "{\"t\":\"edit.soundcheck.health\",\"v\":1,\"output\":0,\"grant\":3,\"media\":12}");
  answers = {"{\"t\":\"edit.soundcheck.health\",\"v\":1,\"output\":07}"};
  EXPECT_EQ(req(health), kRefused + "old_plugin\"}");
  answers = {"{\"t\":\"edit.soundcheck.health\",\"v\":1,\"output\":41}"};
  EXPECT_EQ(req(health), "{\"t\":\"edit.soundcheck.health\",\"v\":1,\"output\":41,\"grant\":3,\"media\":12}");
  answers = {"{\"t\":\"edit.refused\",\"v\":1,\"code\":\"output\"}"};
  EXPECT_EQ(req(health), "{\"t\":\"edit.refused\",\"v\":1,\"code\":\"output\"}");
  on_read = [this] { grant.on = false; };
  answers = {"{\"t\":\"edit.soundcheck.health\",\"v\":1,\"output\":0}"};
  EXPECT_EQ(req(health), kRefused + "not_allowed\"}");
  on_read = nullptr;
  grant.on = true;
  // With no feed generation to report, the request is refused as old_plugin and not answered with
  // a made-up number. The grant was turned on again just before, so it is not the cause.
  rx.feed_generation = nullptr;
  EXPECT_EQ(req(health), kRefused + "old_plugin\"}");
}

}  // namespace
