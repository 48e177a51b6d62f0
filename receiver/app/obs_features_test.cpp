// The sound channels and LIVE Studio routes against the stand-in plug-in, whose replies the rows
// script (answer-11-chan, answer-11-ls), and their body rules.
#include "receiver/app/obs_features.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "receiver/core/files.h"
#include "testing/request_channel_fixture.h"

namespace kvrx {
namespace {

// Runs both routes over the request channel of the base fixture, with the plug-in's answers
// scripted in files and the commands it took read back from its output. A row can therefore check
// the panel's reply, the status and the exact command text that reached the plug-in.
class ObsFeatures : public kvtest::RequestChannelFixture {
 protected:
  void SetUp() override {
    RequestChannelFixture::SetUp();
    keep_beating();
    start_plugin();
  }
  void TearDown() override {
    RequestChannelFixture::TearDown();
    // The receiver state is shared by the whole test process, so the feed and the app names are
    // put back; otherwise the next test would start with these tracks arriving.
    set_feed(0, {});
  }
  static void set_feed(std::int32_t feed_state, std::vector<std::string> apps) {
    // Both fields change under one lock, so a reader holding it can't see the new names with the
    // old feed state.
    std::lock_guard<std::mutex> l(state().mutex);
    state().feed_state = feed_state;
    state().app_names = std::move(apps);
  }
  // The stand-in's answer to every "chan" or "ls" command: "<code> <text>"; empty: its default
  // ("reply:" and the command).
  void script(const char* word, const std::string& answer) {
    // Each command word has its own answer file: script("ls", "1 ok") writes answer-11-ls and
    // leaves the answer for "chan" as it was. The answer stays in force until it is replaced or
    // removed, also for later rows.
    const std::string file = dir.path() + "/answer-11-" + word;
    if (answer.empty())
      kvos::remove_file(file);
    else
      ASSERT_TRUE(kvcore::write_file_atomic(file, answer));
  }
  // The commands the stand-in took since the last call.
  std::vector<std::string> taken(std::size_t n) {
    // Reads exactly n lines, so the caller must know how many commands to expect; with n = 0
    // nothing is read and the result is empty.
    std::vector<std::string> out;
    for (std::size_t i = 0; i < n; ++i) {
      // A missing line becomes an empty string, which makes the comparison in the row fail instead
      // of ending the test here.
      const std::string line = plugin->read_line().value_or("");
      // A line reads "request <kind> <number> <argument>", and "request " is 8 characters long.
      // For "request 11 3 chan list" the inner find gives 10, the outer one 12, and the text from
      // 13 on is "chan list". The argument may hold blanks itself, so only the first ones are
      // counted.
      const std::size_t number_end = line.find(' ', line.find(' ', 8) + 1);
      out.push_back(number_end == std::string::npos ? line : line.substr(number_end + 1));
    }
    return out;
  }
};

// The second and third tracks have no name and the fourth has no role, so the rows also show what
// happens to members that are absent.
constexpr char kList[] =
    R"({"t":"chan.list","tracks":[{"uuid":"0a1b2c3d","role":"game","name":"Gaming PC"},{"uuid":"0a1b2c3e","role":"Alerts"},{"uuid":"0a1b2c3f","role":"Music"},{"uuid":"0a1b2c40"}]})";
// Shared by the replies that aren't a usable channel list and by the refusal of a plug-in that
// doesn't know the command.
constexpr char kUpdate[] =
    R"({"error":"Restart OBS to finish updating Korvanel, then try again.","code":"update"})";

// The same good list is used with the feed receiving and lost; only "arriving" may differ, because
// the tracks come from the plug-in and the arriving names from the receiver state.
TEST_F(ObsFeatures, ChannelListWithLabelsAndTheArrivingTracks) {
  // The label follows the role: "game" gives "Game and apps" and "Alerts" gives "Other", while the
  // role itself stays as sent. The track without a role gets no label at all.
  const std::string tracks =
      R"("tracks":[{"uuid":"0a1b2c3d","role":"game","name":"Gaming PC","label":"Game and apps"},{"uuid":"0a1b2c3e","role":"Alerts","label":"Other"},{"uuid":"0a1b2c3f","role":"Music","label":"Music"},{"uuid":"0a1b2c40"}]})";
  const struct {
    const char* label;
    std::int32_t feed_state;
    std::string answer;
    int status;
    std::string reply;
  } cases[] = {
      {"receiving", 1, std::string("1 ") + kList, 200,
       R"({"channels":1,"arriving":["Game","Discord","Spo\"tify"],)" + tracks},
      {"not receiving", 2, std::string("1 ") + kList, 200, R"({"channels":1,"arriving":[],)" + tracks},
      {"not a channel list", 1, R"(1 {"t":"chan.other","tracks":[]})", 502, kUpdate},
      {"tracks not a list", 1, R"(1 {"t":"chan.list","tracks":{}})", 502, kUpdate},
      {"not JSON", 1, "1 chan.list", 502, kUpdate},
      {"an old plug-in", 1, "0 Unknown card command", 502, kUpdate},
      {"the plug-in refuses", 1, "0 The sound channel control isn't part of this OBS plug-in yet.", 409,
       R"({"error":"The sound channel control isn't part of this OBS plug-in yet."})"},
      {"no answer", 1, "silent", 504, R"({"error":"OBS didn't answer. Is OBS open with Korvanel?"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The app names are set in every row, also when the feed is lost, so an empty "arriving" comes
    // from the feed state and not from missing names. The quote in the second name checks the JSON
    // escaping; "Game" isn't in this list and is put in front by the route.
    set_feed(c.feed_state, {"Discord", "Spo\"tify"});
    script("chan", c.answer);
    int status = 200;
    EXPECT_EQ(channels_api("GET", "", status), c.reply);
    EXPECT_EQ(status, c.status);
    // Every row sends its command, even when the reply is refused later. Reading it each time also
    // keeps a leftover line from being taken for the next row's command.
    EXPECT_EQ(taken(1), std::vector<std::string>{"chan list"});
  }
}

TEST_F(ObsFeatures, ChannelChangesBecomeCommandsInOrder) {
  // The longest uuid the route takes; one more character is refused, and so are 7 characters,
  // while 8 pass.
  const std::string uuid40(40, 'a');
  const struct {
    const char* label;
    std::string body;
    int status;
    std::string reply;
    std::vector<std::string> commands;
  } cases[] = {
      {"mute and level", R"({"uuid":"0a1b2c3d","muted":true,"vol_db":-12.34})", 200, "reply:chan set 0a1b2c3d v-12.3",
       {"chan set 0a1b2c3d m1", "chan set 0a1b2c3d v-12.3"}},
      {"unmute", R"({"uuid":"0A1B-2C3D","muted":false})", 200, "reply:chan set 0A1B-2C3D m0", {"chan set 0A1B-2C3D m0"}},
      {"-60 dB with a 40-character uuid", R"({"uuid":")" + uuid40 + R"(","vol_db":-60})", 200,
       "reply:chan set " + uuid40 + " v-60.0", {"chan set " + uuid40 + " v-60.0"}},
      {"0 dB", R"({"uuid":"0a1b2c3d","vol_db":0})", 200, "reply:chan set 0a1b2c3d v0.0", {"chan set 0a1b2c3d v0.0"}},
      {"-60.04 dB", R"({"uuid":"0a1b2c3d","vol_db":-60.04})", 400, R"({"error":"Level must be -60 to 0 dB."})", {}},
      {"-61 dB", R"({"uuid":"0a1b2c3d","vol_db":-61})", 400, R"({"error":"Level must be -60 to 0 dB."})", {}},
      {"1 dB", R"({"uuid":"0a1b2c3d","muted":true,"vol_db":1})", 400, R"({"error":"Level must be -60 to 0 dB."})", {}},
      {"a level as text", R"({"uuid":"0a1b2c3d","vol_db":"-6"})", 400, R"({"error":"Level must be -60 to 0 dB."})", {}},
      {"41-character uuid", R"({"uuid":")" + uuid40 + R"(a","muted":true})", 400, R"({"error":"Which track?"})", {}},
      {"7-character uuid", R"({"uuid":"0a1b2c3","muted":true})", 400, R"({"error":"Which track?"})", {}},
      {"uuid of other letters", R"({"uuid":"0a1b2c3g","muted":true})", 400, R"({"error":"Which track?"})", {}},
      {"no uuid", R"({"muted":true})", 400, R"({"error":"Which track?"})", {}},
      {"muted as a number", R"({"uuid":"0a1b2c3d","muted":1})", 400, R"({"error":"muted must be true or false."})", {}},
      {"monitor", R"({"uuid":"0a1b2c3d","monitor":true})", 400,
       R"({"error":"Hearing a track yourself is set on your gaming PC (coming in a later build)."})", {}},
      {"unknown member", R"({"uuid":"0a1b2c3d","gain":1})", 400, R"({"error":"Unknown field: gain"})", {}},
      {"nothing to change", R"({"uuid":"0a1b2c3d"})", 400, R"({"error":"Nothing to change: send muted or vol_db."})", {}},
      {"not an object", "[1]", 400, R"({"error":"Expected a JSON object."})", {}},
      {"not JSON", "uuid=1", 400, R"({"error":"Expected a JSON object."})", {}},
  };
  script("chan", "");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::uint32_t before = state().request_counter;
    int status = 200;
    EXPECT_EQ(channels_api("POST", c.body, status), c.reply);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(taken(c.commands.size()), c.commands);
    // A refused body must not use the channel at all; an unchanged request counter shows that
    // nothing was posted.
    if (c.commands.empty()) EXPECT_EQ(state().request_counter, before);
  }
  // The first failure ends the request; the commands before it stay applied.
  script("chan", "0 Unknown card command");
  // The mute is refused here, so the reply is the update text with 502 and not the plug-in's own
  // words.
  int status = 200;
  EXPECT_EQ(channels_api("POST", R"({"uuid":"0a1b2c3d","muted":true,"vol_db":-6})", status), kUpdate);
  EXPECT_EQ(status, 502);
  EXPECT_EQ(taken(1), std::vector<std::string>{"chan set 0a1b2c3d m1"});
}

// Numbers are checked against their ranges before anything is sent: device 255 and generation
// 4294967295 (the largest 32-bit value) pass, 300 and 4294967296 don't. The body limit is 160
// bytes; the frame {"do":"off","x":""} takes 19 of them, so 142 letters make 161 bytes and 141
// make 160.
TEST_F(ObsFeatures, LiveStudioCommandsAndAnswers) {
  const struct {
    const char* label;
    const char* method;
    std::string body;
    std::string answer;
    int status;
    std::string reply;
    const char* command;  // "" nothing sent
  } cases[] = {
      {"state", "GET", "", R"(1 {"t":"ls.state","on":0})", 200, R"({"t":"ls.state","on":0})", "ls state"},
      {"off", "POST", R"({"do":"off"})", "1 off-ok", 200, "off-ok", "ls off"},
      {"check", "POST", R"({"do":"check"})", "1 check-ok", 200, "check-ok", "ls check"},
      {"on with the camera", "POST", R"({"do":"on","dev":2,"gen":7,"vcam":true})", "1 on-ok", 200, "on-ok",
       "ls on 2 7 1"},
      {"on, largest numbers", "POST", R"({"do":"on","dev":255,"gen":4294967295})", "1 on-ok", 200, "on-ok",
       "ls on 255 4294967295 0"},
      {"device 300", "POST", R"({"do":"on","dev":300,"gen":1})", "1 x", 400, R"({"error":"Pick a device first."})", ""},
      {"generation too large", "POST", R"({"do":"on","dev":1,"gen":4294967296})", "1 x", 400,
       R"({"error":"Pick a device first."})", ""},
      {"negative device", "POST", R"({"do":"on","dev":-1,"gen":1})", "1 x", 400, R"({"error":"Pick a device first."})",
       ""},
      {"device as text", "POST", R"({"do":"on","dev":"1","gen":1})", "1 x", 400, R"({"error":"Pick a device first."})",
       ""},
      {"unknown do", "POST", R"({"do":"dance"})", "1 x", 400, R"({"error":"Bad request."})", ""},
      {"not JSON", "POST", "do=off", "1 x", 400, R"({"error":"Bad request."})", ""},
      {"161 bytes", "POST", R"({"do":"off","x":")" + std::string(161 - 19, 'a') + R"("})", "1 x", 413,
       R"({"error":"Request too large."})", ""},
      {"160 bytes", "POST", R"({"do":"off","x":")" + std::string(160 - 19, 'a') + R"("})", "1 ok", 200, "ok", "ls off"},
      {"an old plug-in", "GET", "", "0 Unknown card command", 409,
       R"({"error":"Update Korvanel in OBS on this PC first."})", "ls state"},
      {"the plug-in's own refusal", "POST", R"({"do":"check"})", R"(0 {"t":"ls.error","why":"LIVE Studio isn't open"})",
       409, R"({"error":"LIVE Studio isn't open"})", "ls check"},
      {"refused with a plain text", "POST", R"({"do":"check"})", "0 Not now", 409, R"({"error":"Not now"})", "ls check"},
      {"no answer", "GET", "", "silent", 504, R"({"error":"OBS didn't answer. Is OBS open with Korvanel?"})",
       "ls state"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    script("ls", c.answer);
    // Taken after the script and just before the call, so that any rise belongs to this row.
    const std::uint32_t before = state().request_counter;
    int status = 200;
    EXPECT_EQ(livestudio_api(c.method, c.body, status), c.reply);
    EXPECT_EQ(status, c.status);
    if (*c.command)
      EXPECT_EQ(taken(1), std::vector<std::string>{c.command});
    else
      EXPECT_EQ(state().request_counter, before);
  }
  // Another request in flight: busy at once, in the panel's words.
  ASSERT_TRUE(obs_request_try_begin());
  // The test holds the request gate itself. Both routes must answer at once, each in its own
  // wording, and the gate is released at the end so that later requests in this process can pass.
  int status = 200;
  EXPECT_EQ(livestudio_api("GET", "", status), R"({"error":"Korvanel is busy. Try again."})");
  EXPECT_EQ(status, 409);
  EXPECT_EQ(channels_api("GET", "", status), R"({"error":"busy"})");
  EXPECT_EQ(status, 409);
  request_gate().release();
}

// Matching ignores case, a role outside the table is returned unchanged, and an empty role stays
// empty.
TEST(TrackRoleLabel, RolesAndTheirLabels) {
  const std::pair<const char*, const char*> cases[] = {
      {"Alerts", "Other"}, {"aux", "Other"}, {"Game", "Game and apps"}, {"game", "Game and apps"},
      {"Music", "Music"},  {"", ""},
  };
  for (const auto& [role, label] : cases) EXPECT_EQ(track_role_label(role), label) << role;
}

}  // namespace
}  // namespace kvrx
