// The panel's routes to OBS through the real Korvanel, with the plug-in's stand-in answering as the
// rows script it (answer files in its folder): My scenes, the sound channels, LIVE Studio and a
// one-shot request reach the plug-in and come back in the panel's words; the projector status
// shows in the panel state.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "receiver/bridge/obs_state_block.h"
#include "receiver/bridge/rx_feed.h"
#include "receiver/bridge/text_slot_blocks.h"
#include "receiver/core/files.h"
#include "platform/clock.h"
#include "platform/named_objects.h"
#include "testing/child.h"
#include "testing/live_receiver.h"
#include "testing/panel_client.h"
#include "testing/temp_dir.h"

namespace {

TEST(E2E, PanelRoutesToObsThroughThePlugInStandIn) {
  kvtest::LiveReceiver rx("obs-routes", kvtest::LiveReceiverOptions{"", {"--ui"}, {}, {}});
  ASSERT_TRUE(rx.start());
  ASSERT_TRUE(rx.wait_for("panel: http://127.0.0.1:", 20000)) << rx.output();
  kvtest::PanelClient panel(rx.data_dir());
  ASSERT_TRUE(panel.wait_for_files() && panel.visit());
  ASSERT_NE(rx.feed_block(), nullptr);
  kvtest::TempDir dir;
  auto write = [&](const std::string& name, const std::string& text) {
    ASSERT_TRUE(kvcore::write_file_atomic(dir.path() + "/" + name, text));
  };
  write("answer-7", "1 scenes=2 video=1 cam=0 mic=0 app=0 done=0");
  write("answer-11-chan", R"(1 {"t":"chan.list","tracks":[{"uuid":"0a1b2c3d","role":"Aux"}]})");
  write("answer-11-ls", R"(0 {"t":"ls.error","why":"LIVE Studio isn't open"})");
  kvtest::Child plugin({kvtest::helper_program("kv_fake_plugin"), "--rx", kvbridge::rx_block_name(rx.name(), false),
                        "--obs", kvbridge::kObsStateBlockName, "--card", kvbridge::kCardBlockName, "--import",
                        dir.path()},
                       rx.environment());
  ASSERT_EQ(plugin.read_line(), "ready");

  const struct {
    const char* method;
    const char* path;
    const char* body;
    int status;
    const char* reply;
    const char* request;  // the stand-in's line for it
  } cases[] = {
      {"GET", "/api/myscenes", "", 200, R"({"scenes":2,"video":1,"camera":0,"mic":0,"app":0,"applied":0,"offer":1})",
       "request 7 "},
      {"GET", "/api/channels", "", 200,
       R"({"channels":1,"arriving":[],"tracks":[{"uuid":"0a1b2c3d","role":"Aux","label":"Other"}]})",
       "request 11 "},
      {"POST", "/api/livestudio", R"({"do":"check"})", 409, R"({"error":"LIVE Studio isn't open"})", "request 11 "},
      {"POST", "/api/req", R"({"kind":"add_camera"})", 200, R"({"ok":1,"text":"ok"})", "request 1 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // The stand-in finds the feed block within a second; until then a request has no answer.
    kvtest::HttpReply r;
    for (int attempt = 0; attempt < 5; ++attempt) {
      r = panel.api(c.method, c.path, c.body);
      if (r.status != 504) break;
    }
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.reply);
    std::string line;
    while (std::optional<std::string> l = plugin.read_line(1000)) line = *l;
    EXPECT_EQ(line.rfind(c.request, 0), 0u) << line;
  }
  // The projector status the plug-in publishes shows in the panel state and the projector route.
  EXPECT_EQ(panel.api("GET", "/api/state").body.find("\"proj\":"), std::string::npos);
  kvos::SharedMapping proj =
      kvos::SharedMapping::create(kvbridge::kProjBlockName, kvbridge::kTextBlockSize, kvos::SharedMapping::IfLive::refuse);
  ASSERT_TRUE(proj);
  auto* b = static_cast<kvbridge::ProjBlock*>(proj.data());
  b->version = kvbridge::kTextBlockVersion;
  kvbridge::obs_store32(b->magic, kvbridge::kProjMagic);
  kvbridge::text_slot_write(b->slot_a, 0, 0, kvos::system_clock().mono_ns(), R"({"avail":false})");
  EXPECT_NE(panel.api("GET", "/api/state").body.find(R"("proj":{"avail":0})"), std::string::npos);
  EXPECT_EQ(panel.api("GET", "/api/projector").body, R"({"proj":{"avail":0}})");
  // The receiver asks the plug-in to keep publishing.
  EXPECT_GT(kvbridge::rx_load(b->watch_until_ns), kvos::system_clock().mono_ns());
  EXPECT_EQ(rx.stop(), 0);
}

}  // namespace
