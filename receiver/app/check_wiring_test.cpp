// The check driver as the receiver's start-up wires it: over the real request channel to the
// plug-in's stand-in, whose answer to each check step (kind 14) the case scripts.
#include "receiver/app/check_wiring.h"

#include <gtest/gtest.h>

#include <string>

#include "receiver/app/request_channel.h"
#include "receiver/checks/check_driver.h"
#include "testing/request_channel_fixture.h"

namespace kvrx {
namespace {

// Generation 5 has to match pairing_generation and feed_pc_generation in SetUp, or the checks
// would not see this sender as the one feeding the receiver.
const SenderRef k_me{"00112233aabbccdd", 5};

// Sets up one paired PC that is the active sender, with feed generation 7. The requests in the
// cases name that same feed.
class CheckWiring : public kvtest::RequestChannelFixture {
 protected:
  void SetUp() override {
    RequestChannelFixture::SetUp();
    kvlink::SessionServices services;
    // Called for its side effect of registering the driver. The services object is dropped again,
    // as run() calls the check function directly and skips the session handler's encryption and
    // active-sender gates.
    checks_attach(services, false);
    State& st = state();
    std::lock_guard<std::mutex> l(st.mutex);
    st.paired = true;
    st.paired_pcs.clear();
    PairingRecord pc;
    pc.kid = k_me.kid;
    st.paired_pcs.push_back(pc);
    st.pairing_generation = 5;
    st.feed_state = 1;
    st.feed_generation = 7;
    st.feed_pc_generation = 5;
    st.restart_mute_until_ns = 0;
  }
  void TearDown() override {
    {
      // The state is shared by the whole process, so the pairing is removed for later tests. The
      // inner block frees the lock before the base class tears down.
      State& st = state();
      std::lock_guard<std::mutex> l(st.mutex);
      st.paired = false;
      st.paired_pcs.clear();
      st.feed_state = 0;
    }
    RequestChannelFixture::TearDown();
  }
  std::string run(std::string_view kind, const std::string& text) {
    return kvchecks::run_sync_check(kind, text, k_me);
  }
};

// Returns the raw text up to the next comma or closing brace: for "code":13, that is 13. The 3
// skips the two quotes and the colon. Strings keep their quotes, and a value that itself holds a
// comma is cut short, so it is used for plain numbers here.
std::string member(const std::string& text, const std::string& name) {
  const std::size_t at = text.find("\"" + name + "\":");
  if (at == std::string::npos) return "";
  const std::size_t v = at + name.size() + 3;
  return text.substr(v, text.find_first_of(",}", v) - v);
}

// Runs each scripted answer through the real request channel and compares code, deadline and
// closing text.
TEST_F(CheckWiring, ScriptedPluginAnswers) {
  keep_beating();
  start_plugin();
  struct Case {
    const char* what;
    std::string answer;  // <code> <word> <deadline s> <delay ms> <slot B text>
    std::string kind, text;
    int code;
    bool deadline;       // the plug-in's deadline is passed on
    std::string tail;    // what the result ends with
  };
  const std::string music = R"({"id":8,"music":"2000000010000000200000001"})";
  // The order matters, because all cases share one driver. "stream start" makes check 7 the
  // current one; only then is an inventory for id 9 turned down with code 14 while the same answer
  // for id 7 is accepted.
  const Case cases[] = {
      {"prepare", "1 ok 0 0 -", "check.prepare", "{}", 1, false, R"("context":1,"feed":7,"why":""})"},
      {"plug-in code passed on", "13 ok 30 0 -", "check.sample", R"({"id":7})", 13, true,
       R"("why":"This check already started. Use its run ID to read the result."})"},
      {"unknown plug-in code", "99 ok 30 0 -", "check.cancel", R"({"id":7})", 99, true,
       R"("why":"OBS did not complete the check. Try again."})"},
      {"music diagnosis", "1 music.diagnosis 30 0 {\"found\":2}", "check.sample", music, 1, true,
       R"("why":"","music":{"found":2}})"},
      {"empty diagnosis", "1 music.diagnosis 30 0 -", "check.sample", music, 3, true,
       R"("why":"Check unavailable. Update Korvanel on both PCs."})"},
      {"stream start", "1 ok 30 0 -", "check.start", R"({"id":7,"kind":"stream","context":1,"feed":7})", 1, true,
       R"("why":""})"},
      {"inventory of another check", "1 stream.inventory 30 0 {\"s\":1}", "check.sample", R"({"id":9})", 14, true,
       R"("why":"This check is no longer current. Start again."})"},
      {"inventory", "1 stream.inventory 30 0 {\"s\":1}", "check.sample", R"({"id":7})", 1, true,
       R"(,"inventory":{"s":1},"transport":{"picture":"waiting","link":{"state":"unverified"},"audio":[)"},
      {"answer after 6 s", "1 ok 30 6000 -", "check.sample", R"({"id":7})", 4, false,
       R"("why":"OBS output status is unknown. Open OBS on your Streaming PC and try again."})"},
  };
  for (const Case& c : cases) {
    kvtest::write_file(dir.file("answer-14"), c.answer + "\n");
    const std::string out = run(c.kind, c.text);
    EXPECT_EQ(member(out, "code"), std::to_string(c.code)) << c.what << ": " << out;
    // A deadline of 0 means none was passed on, as with the prepare step and the answer that came
    // too late.
    EXPECT_EQ(member(out, "deadline_ns") != "0", c.deadline) << c.what << ": " << out;
    EXPECT_NE(out.find(c.tail), std::string::npos) << c.what << ": " << out;
    // rfind from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(out.rfind("{\"t\":\"check.result\",\"id\":", 0), 0u) << out;
  }
}

// First shows that a taken gate ends a step with code 8, then that a music check holds back
// recordings from its start until its cancel.
TEST_F(CheckWiring, BusyRequestLockGivesCode8AndMusicStartHoldsTheCheck) {
  keep_beating();
  start_plugin();
  ASSERT_TRUE(request_gate().try_begin());  // another request is in flight
  EXPECT_EQ(run("check.sample", R"({"id":7})"), kvchecks::check_result_json(8, 7, 0, 0, 0));
  // Given back before the next run, which would otherwise end with code 8 as well.
  request_gate().release();

  kvtest::write_file(dir.file("answer-14"), "1 ok 0 0 -\n");  // no deadline: held 45 s
  const std::string out =
      run("check.start", R"({"id":8,"kind":"music","context":1,"feed":7,"uuid":"0123abcd-4567-89ef-0123-456789abcdef"})");
  EXPECT_EQ(member(out, "code"), "1") << out;
  EXPECT_TRUE(kvcapture::test_sounds_active());  // recordings wait
  // The cancel has to end the hold at once; waiting for it to run out would take the full 45 s.
  EXPECT_EQ(member(run("check.cancel", R"({"id":8})"), "code"), "1");
  EXPECT_FALSE(kvcapture::test_sounds_active());
}

}  // namespace
}  // namespace kvrx
