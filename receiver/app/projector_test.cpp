// Send to LIVE Studio: the projector route against a projector block written here as the OBS
// plug-in would and the stand-in plug-in answering the "proj" commands as the rows script it.
#include "receiver/app/projector.h"

#include <gtest/gtest.h>

#include <string>

#include "receiver/core/files.h"
#include "testing/request_channel_fixture.h"

namespace kvrx {
namespace {

// 19 bytes in the form projector_pick_token accepts; status_with publishes it as the current pick,
// so rows that send it match.
constexpr char kTok[] = "0123456789abcdef.42";
// 16 lower-case hex characters, so projector_session accepts it. A reply with a different valid
// session then counts as a restart.
constexpr char kSession[] = "00112233445566aa";

class Projector : public kvtest::RequestChannelFixture {
 protected:
  void SetUp() override {
    RequestChannelFixture::SetUp();
    keep_beating();
    // read_projector_status looks up the name on each call, so changing it here sends the route to
    // this test's own block. The unique name keeps it apart from a running OBS and from other
    // tests.
    block_names().proj = "Local\\" + kvtest::unique_test_name("KvProj");
    kvos::remove_shared_object(block_names().proj);
    start_plugin();
  }
  void TearDown() override {
    // The mapping is let go before its name is removed, and both before the base class takes down
    // the rest.
    proj.reset();
    kvos::remove_shared_object(block_names().proj);
    RequestChannelFixture::TearDown();
  }
  // The status the OBS plug-in publishes now; "" leaves no block at all.
  void publish(const std::string& status) {
    if (status.empty()) {
      proj.reset();
      kvos::remove_shared_object(block_names().proj);
      return;
    }
    // Created by the first non-empty status and then kept; later calls only rewrite the slot.
    if (!proj) {
      proj = kvos::SharedMapping::create(block_names().proj, kvbridge::kTextBlockSize,
                                         kvos::SharedMapping::IfLive::refuse);
      ASSERT_TRUE(proj);
      auto* b = static_cast<kvbridge::ProjBlock*>(proj.data());
      b->version = kvbridge::kTextBlockVersion;
      // Written after the version, because the reader looks at the magic first and would otherwise
      // find a block with no version yet.
      kvbridge::obs_store32(b->magic, kvbridge::kProjMagic);
    }
    // Stamped with the same monotonic clock the reader uses. The reader drops text over 3 s old,
    // so a test has to publish shortly before it calls the route.
    kvbridge::text_slot_write(static_cast<kvbridge::ProjBlock*>(proj.data())->slot_a, 0, 0,
                              kvos::system_clock().mono_ns(), status);
  }
  void answer(const std::string& a) { ASSERT_TRUE(kvcore::write_file_atomic(dir.path() + "/answer-11-proj", a)); }
  // Takes the plug-in's next line and returns the command text behind its number. The first space
  // at or after byte 8 ends the head and the next one ends the number: in "XXXXXXXX 7 proj stop"
  // these are bytes 8 and 10, which leaves "proj stop".
  std::string sent() {
    const std::string line = plugin->read_line().value_or("");
    const std::size_t number_end = line.find(' ', line.find(' ', 8) + 1);
    return number_end == std::string::npos ? line : line.substr(number_end + 1);
  }
  // Empty until something is published. It has to stay open while the route reads, because a named
  // mapping on Windows goes away with its last handle.
  kvos::SharedMapping proj;
};

// The empty and the 300-byte scene names are there to be skipped, which makes Intro 0, Game 1 and
// Outro 2. `more` is one or more members without a leading comma, such as "results":[...].
std::string status_with(const std::string& more) {
  return std::string(R"({"avail":true,"active":false,"session":")") + kSession + R"(","pick":")" + kTok +
         R"(","scenes":["",")" + std::string(300, 'x') + R"(","Intro",{"name":"Game"},"Outro"],"sources":["Cam"])" +
         (more.empty() ? "" : "," + more) + "}";
}

// Each row is one POST through the whole route: publish, script the answer, call, then compare
// reply, HTTP status and the command that reached the plug-in.
TEST_F(Projector, RequestsAndTheirOutcomes) {
  // Request 5 is already listed as done, so the first poll finds it and the row ends without
  // waiting the 3 s.
  const std::string done_ok = status_with(R"("results":[{"request":5,"ok":true}])");
  const struct {
    const char* label;
    std::string status;  // "" no block
    std::string answer;  // the stand-in's answer to the command
    // Null stands for the oversized body, which is built in the loop.
    const char* body;
    int code;
    // Only the beginning is compared, since replies with "proj" go on with the whole status; the
    // exact form of that is checked in the next test.
    std::string reply_start;  // the reply begins so
    const char* command;      // "" nothing sent
  } cases[] = {
      {"start program", done_ok, R"(1 {"request":5})", R"({"do":"start"})", 200, R"({"ok":1,"proj":{"avail":1,)",
       "proj start program"},
      {"start preview", done_ok, R"(1 {"request":5})", R"({"do":"start","target":"preview"})", 200, R"({"ok":1,)",
       "proj start preview"},
      {"the third scene name counted", done_ok, R"(1 {"request":5})",
       R"({"do":"start","target":"scene:Outro","tok":"0123456789abcdef.42"})", 200, R"({"ok":1,)",
       "proj start s 0123456789abcdef.42 2"},
      {"a source", done_ok, R"(1 {"request":5})", R"({"do":"start","target":"source:Cam","tok":"0123456789abcdef.42"})",
       200, R"({"ok":1,)", "proj start c 0123456789abcdef.42 0"},
      {"the window could not open", status_with(R"("results":[{"request":5,"ok":false}])"), R"(1 {"request":5})",
       R"({"do":"start"})", 409, R"({"error":"OBS couldn't open the window.","code":"failed","proj":{)",
       "proj start program"},
      {"done without a result of its own", status_with(R"("request":6,"request_done":6,"request_ok":true)"),
       R"(1 {"request":5})", R"({"do":"start"})", 504,
       R"({"error":"OBS finished it, but can't say if it worked. Check what the projector shows.","code":"unknown")",
       "proj start program"},
      {"done, its own", status_with(R"("request":5,"request_done":5,"request_ok":false,"request_error":"No display")"),
       R"(1 {"request":5})", R"({"do":"start"})", 409, R"({"error":"No display","code":"failed")", "proj start program"},
      {"OBS restarted meanwhile", done_ok, R"(1 {"request":5,"session":"ffeeddccbbaa9988"})", R"({"do":"start"})", 504,
       R"({"error":"OBS restarted. Check what the projector shows, then send again.","code":"restarted","proj":{)",
       "proj start program"},
      {"no request number", done_ok, R"(1 {"ok":1})", R"({"do":"start"})", 502, R"({"error":"Update Korvanel in OBS"})",
       "proj start program"},
      {"an old plug-in", done_ok, "0 Unknown card command", R"({"do":"stop"})", 409,
       R"({"error":"Unknown card command"})", "proj stop"},
      {"the plug-in's why", done_ok, R"(0 {"why":"Not now"})", R"({"do":"stop"})", 409, R"({"error":"Not now"})",
       "proj stop"},
      {"scene without a token", done_ok, "", R"({"do":"start","target":"scene:Intro"})", 409,
       R"({"error":"Pick again: choose what the projector shows.","code":"pick"})", ""},
      {"a 17-byte token", done_ok, "", R"({"do":"start","target":"scene:Intro","tok":"0123456789abcdef."})", 409,
       R"({"error":"The scene list changed. Pick again.","code":"pick"})", ""},
      {"a 40-byte token", done_ok, "",
       R"({"do":"start","target":"scene:Intro","tok":"0123456789abcdef.12345678901234567890123"})", 409,
       R"({"error":"The scene list changed. Pick again.","code":"pick"})", ""},
      {"a name that went", done_ok, "", R"({"do":"start","target":"source:Mic","tok":"0123456789abcdef.42"})", 409,
       R"({"error":"That source isn't in a scene any more. Pick again.","code":"pick"})", ""},
      {"a skipped empty name", done_ok, "", R"({"do":"start","target":"scene:","tok":"0123456789abcdef.42"})", 409,
       R"({"error":"That scene isn't in OBS any more. Pick again.","code":"pick"})", ""},
      {"an extra member", done_ok, "", R"({"do":"stop","x":1})", 400, R"({"error":"Unknown field: x","code":"badarg"})",
       ""},
      {"not JSON", done_ok, "", "do=stop", 400, R"({"error":"Expected a JSON object.","code":"badarg"})", ""},
      {"do missing", done_ok, "", R"({"target":"program"})", 400, R"({"error":"do must be start or stop.","code":"badarg"})",
       ""},
      {"tok a number", done_ok, "", R"({"do":"start","tok":5})", 400, R"({"error":"tok must be text.","code":"badarg"})",
       ""},
      {"a target elsewhere", done_ok, "", R"({"do":"start","target":"window:x"})", 400,
       R"({"error":"Pick Program, a scene or a source.","code":"badarg"})", ""},
      {"no projector plug-in", R"({"avail":false})", "", R"({"do":"start"})", 409,
       R"({"error":"Send to LIVE Studio isn't in OBS on this PC. Update Korvanel for OBS on this PC, then restart OBS.","code":"noproj"})",
       ""},
      {"no status, a start", "", "", R"({"do":"start"})", 503,
       R"({"error":"OBS didn't answer. Is OBS open with Korvanel?","code":"noobs"})", ""},
      {"no status, a stale pick", "", "", R"({"do":"start","target":"scene:Intro","tok":"0123456789abcdef.42"})", 503,
       R"({"error":"OBS didn't answer. Is OBS open with Korvanel?","code":"noobs"})", ""},
      {"1025 bytes", done_ok, "", nullptr, 413, R"({"error":"Request too large."})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    publish(c.status);
    if (!c.answer.empty()) answer(c.answer);
    // Taken before the call, so a row that must send nothing can show that the counter stood
    // still.
    const std::uint32_t before = state().request_counter;
    int status = 200;
    // The 1008 letters push the body past the 1024-byte limit. Its field "x" would give a 400 if
    // it were parsed, so the 413 also shows that the size is checked before the JSON.
    const std::string body = c.body ? c.body : R"({"do":"stop","x":")" + std::string(1025 - 17, 'a') + "\"}";
    const std::string reply = api_projector("POST", body, status);
    EXPECT_EQ(reply.substr(0, c.reply_start.size()), c.reply_start) << reply;
    EXPECT_EQ(status, c.code);
    // Reading the line also removes it, so each row that sends a command must read it or the next
    // row would see the wrong one.
    if (*c.command)
      EXPECT_EQ(sent(), c.command);
    else
      EXPECT_EQ(state().request_counter, before);
  }
}

TEST_F(Projector, TheStatusAsThePanelSeesIt) {
  int status = 200;
  // Nothing is published yet, so there is no block to open: null means no status at all, while
  // {"avail":0} below means a status without the projector.
  EXPECT_EQ(api_projector("GET", "", status), R"({"proj":null})");
  publish(R"({"avail":false})");
  EXPECT_EQ(api_projector("GET", "", status), R"({"proj":{"avail":0}})");
  // Mixes values in and out of range: 1920 is kept, a height of 100000 and a gen of -3 become 0,
  // and target_pick is shown because it equals the current pick.
  publish(status_with(R"("target":"program","width":1920,"height":100000,"fps":59.94,"target_pick":"0123456789abcdef.42","gen":-3,"coll":2)"));
  EXPECT_EQ(api_projector("GET", "", status),
            std::string(R"({"proj":{"avail":1,"active":0,"target":"program","placement":"","width":1920,"height":0,"exact":false,"suspended":false,"color_space":"","window_title":"Korvanel for LIVE Studio","fps":59.939999999999998,"error":"","scenes":["Intro","Game","Outro"],"sources":["Cam"],"request":0,"request_done":0,"gen":0,"coll":2,"pick":"0123456789abcdef.42","target_pick":"0123456789abcdef.42"}})"));
  // Still the starting value: a GET doesn't touch it, not even when there is no status.
  EXPECT_EQ(status, 200);
  // A text too long for the slot is never published: no status.
  publish(std::string(65536, '{'));
  // Null rather than the status published before, so the older text isn't served in its place.
  EXPECT_EQ(api_projector("GET", "", status), R"({"proj":null})");
  // Goes straight to the parser, without the block: 65536 opened arrays must come back as no
  // status and must not exhaust the stack.
  EXPECT_EQ(projector_status_json(std::string(65536, '[')), "");
  EXPECT_EQ(api_projector("PUT", "", status), R"({"error":"method"})");
  EXPECT_EQ(status, 405);
}

// Checks the helpers directly at their limits, without a block or a plug-in.
TEST(ProjectorPieces, SessionsTokensAndResults) {
  const auto j = [](const char* t) { return kvobsimport::json_try_parse(t); };
  EXPECT_EQ(projector_session(j(R"({"session":"00112233445566aa"})")), "00112233445566aa");
  EXPECT_EQ(projector_session(j(R"({"session":"00112233445566AA"})")), "");
  // 15 characters, one short.
  EXPECT_EQ(projector_session(j(R"({"session":"00112233445566a"})")), "");
  EXPECT_TRUE(projector_pick_token("0123456789abcdef.1"));
  // 22 digits make 39 bytes, the longest token allowed; the 23 digits on the next line make 40.
  EXPECT_TRUE(projector_pick_token("0123456789abcdef.1234567890123456789012"));
  EXPECT_FALSE(projector_pick_token("0123456789abcdef.12345678901234567890123"));
  EXPECT_FALSE(projector_pick_token("0123456789ABCDEF.1"));
  // Starts as true so that the false expected further down can only come from the matching entry.
  bool ok = true;
  std::string error;
  // No "results" at all gives -1, which sends the route to request_done; the empty array on the
  // next line gives 0, which keeps it polling.
  EXPECT_EQ(projector_open_result(j(R"({})"), 1, ok, error), -1);
  EXPECT_EQ(projector_open_result(j(R"({"results":[]})"), 1, ok, error), 0);
  EXPECT_EQ(projector_open_result(j(R"({"results":[{"request":2,"ok":true}]})"), 1, ok, error), 0);
  // The entry has no error text, so the standard message has to be filled in.
  EXPECT_EQ(projector_open_result(j(R"({"results":[{"request":1,"ok":false}]})"), 1, ok, error), 1);
  EXPECT_FALSE(ok);
  EXPECT_EQ(error, "OBS couldn't open the window.");
  // The control byte and the quote in the message are escaped, while the last argument appears as
  // an object and not as a quoted string.
  EXPECT_EQ(projector_error_json("a\x01\"b", "c", R"({"avail":0})"), R"({"error":"a\u0001\"b","code":"c","proj":{"avail":0}})");
}

}  // namespace
}  // namespace kvrx
