// The stream check end to end with the built korvanel-receiver module loaded in the libobs test
// host beside the real Korvanel: the Python sender logs in as the gaming PC and drives the check,
// ffmpeg feeds the receiver over SRT, and the module (OBS's UI thread is this test's main thread)
// answers the receiver's check steps with its own inventory. The fake frontend's streaming output
// puts OBS on air.
//
// A program of its own: the module finds the receiver's feed block by its default name, which the
// module tests' in-process receiver side holds in theirs.
#include <obs-frontend-api.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "receiver/bridge/rx_block.h"
#include "testing/live_receiver.h"
#include "testing/obs/fake_frontend.h"
#include "testing/obs/frontend_api.h"
#include "testing/obs/obs_host.h"
#include "testing/panel_client.h"
#include "testing/temp_dir.h"

namespace {

const std::string kModulePath = KV_RECEIVER_MODULE_PATH;

bool has(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

std::string member(const std::string& text, const std::string& name) {
  const std::size_t at = text.find("\"" + name + "\":");
  if (at == std::string::npos) return "";
  const std::size_t v = at + name.size() + 3;
  return text.substr(v, text.find_first_of(",}", v) - v);
}

// The lines the script printed that start with "recv ".
std::vector<std::string> replies(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const std::string& l : lines)
    if (l.rfind("recv ", 0) == 0) out.push_back(l.substr(5));
  return out;
}

// The module keeps pointers into the frontend until libobs shuts down at the program's end.
kvtest::FakeFrontend& frontend() {
  static auto* f = new kvtest::FakeFrontend;
  return *f;
}

class ModuleBesideReceiver : public ::testing::Test {
 protected:
  void SetUp() override {
    host_ = kvtest::ObsHost::get(&why_not_);
    if (!host_) GTEST_SKIP() << "no libobs test host: " << why_not_;
  }

  // Runs `call` on a thread of its own (the gaming PC) while this thread plays OBS's UI thread.
  std::vector<std::string> while_obs_runs(const std::function<std::vector<std::string>()>& call) {
    std::vector<std::string> lines;
    std::atomic<bool> done{false};
    std::thread t([&] {
      lines = call();
      done = true;
    });
    host_->pump_until([&] { return done.load(); }, 120000);
    t.join();
    return lines;
  }

  // Pumps OBS's UI thread until GET /api/state holds the piece.
  bool wait_state(const kvtest::PanelClient& panel, const std::string& piece, int timeout_ms = 30000) {
    auto next = std::chrono::steady_clock::now();
    return host_->pump_until(
        [&] {
          if (std::chrono::steady_clock::now() < next) return false;
          next = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);  // the panel's own pace
          return has(panel.api("GET", "/api/state").body, piece);
        },
        timeout_ms);
  }

  kvtest::ObsHost* host_ = nullptr;
  std::string why_not_;
};

TEST_F(ModuleBesideReceiver, StreamCheckCarriesThePluginsInventoryAndMeasuredTransport) {
  kvtest::LiveReceiverOptions options;
  options.name = kvbridge::kDefaultReceiverName;  // the block the module watches
  options.extra_args = {"--ui"};
  // Sets this process's session and runtime folder, so the module meets the receiver's objects.
  kvtest::LiveReceiver rx("module-stream-check", options);
  kvtest::ScopedEnv data_env("XDG_DATA_HOME", rx.home()), config_env("XDG_CONFIG_HOME", rx.home());
  kvtest::ScopedEnv no_setup("KORVANEL_NO_AUTOSETUP", "1");
  kvtest::PanelClient panel(rx.data_dir());
  ASSERT_TRUE(rx.start() && rx.wait_for("panel: http://127.0.0.1:", 20000)) << rx.output();
  ASSERT_TRUE(panel.wait_for_files() && panel.visit());
  ASSERT_TRUE(rx.pair_and_login()) << rx.output();

  kvtest::set_frontend_api(&frontend());
  obs_scene_t* scene = obs_scene_create("Korvanel check scene");
  frontend().set_scene(obs_scene_get_source(scene));
  obs_set_output_source(0, obs_scene_get_source(scene));
  ASSERT_EQ(host_->load_module(kModulePath), "");
  frontend().fire(OBS_FRONTEND_EVENT_FINISHED_LOADING);
  ASSERT_TRUE(host_->pump_until_log("[korvanel] requests: watching the Receiver's block", 20000))
      << "the module never found the receiver's feed block";

  kvtest::SenderOptions o;
  o.width = 320;
  o.height = 180;
  o.rate = 30;
  kvtest::FfmpegSender sender(rx.srt_url(), o);
  ASSERT_TRUE(wait_state(panel, "\"feed\":\"receiving\"")) << rx.output();
  ASSERT_TRUE(wait_state(panel, "\"live\":\"no\"")) << panel.api("GET", "/api/state").body;

  std::vector<std::string> r =
      replies(while_obs_runs([&] { return rx.login_script("ask {\"t\":\"check.prepare\"}\n"); }));
  ASSERT_EQ(r.size(), 1u) << rx.output();
  EXPECT_EQ(member(r[0], "code"), "1") << r[0];
  const std::string context = member(r[0], "context"), feed = member(r[0], "feed");
  ASSERT_NE(context, "0") << r[0];
  ASSERT_NE(context, "");
  ASSERT_NE(feed, "0") << r[0];
  ASSERT_NE(feed, "");

  // The start, then (once the test saw it answered and the receiver's window passed 20 s of the
  // feed) a sample in the same login.
  const std::string started = rx.home() + "/started", go = rx.home() + "/sample";
  std::vector<std::string> lines;
  std::atomic<bool> done{false};
  std::thread gaming_pc([&] {
    lines = rx.login_script("ask {\"t\":\"check.start\",\"id\":77,\"kind\":\"stream\",\"context\":" + context +
                            ",\"feed\":" + feed + "}\ntouch " + started + "\nwaitfile " + go +
                            "\nask {\"t\":\"check.sample\",\"id\":77}\n");
    done = true;
  });
  const bool answered = host_->pump_until([&] { return std::filesystem::exists(started) || done.load(); }, 60000) &&
                        std::filesystem::exists(started);
  // The transport is measured over at least 20 s of the feed after the start: the feed must keep
  // arriving all along.
  const auto from = std::chrono::steady_clock::now();
  bool receiving = answered;
  auto next = from;
  host_->pump_until(
      [&] {
        const auto now = std::chrono::steady_clock::now();
        if (now - from >= std::chrono::seconds(21)) return true;
        if (now < next) return false;
        next = now + std::chrono::milliseconds(500);
        receiving = receiving && has(panel.api("GET", "/api/state").body, "\"feed\":\"receiving\"");
        return !receiving;
      },
      answered ? 60000 : 0);
  kvtest::write_file(go, "");
  host_->pump_until([&] { return done.load(); }, 60000);
  gaming_pc.join();
  ASSERT_TRUE(answered) << rx.output();
  EXPECT_TRUE(receiving) << "the feed stopped during the check";
  r = replies(lines);
  ASSERT_EQ(r.size(), 2u) << rx.output();
  EXPECT_EQ(member(r[0], "code"), "1") << r[0];
  EXPECT_EQ(member(r[1], "code"), "1") << r[1];
  // The module's own inventory: its program scene, the run's context and feed.
  EXPECT_TRUE(has(r[1], ",\"inventory\":{")) << r[1];
  EXPECT_TRUE(has(r[1], "Korvanel check scene")) << r[1];
  EXPECT_TRUE(has(r[1], ",\"transport\":{\"picture\":\"receiving\",\"link\":{\"state\":\"measured\",\"window_ms\":2"))
      << r[1];

  // OBS goes live through the frontend's streaming output: a start is refused, a sample still
  // reaches the plug-in, which refuses it as OBS is on air.
  frontend().streaming = true;
  frontend().fire(OBS_FRONTEND_EVENT_STREAMING_STARTED);
  EXPECT_TRUE(wait_state(panel, "\"live\":\"yes\"")) << panel.api("GET", "/api/state").body;
  const kvbridge::RxBlock* block = rx.feed_block();
  ASSERT_NE(block, nullptr);
  std::vector<std::string> posted;  // the check steps the receiver posted to the plug-in meanwhile
  std::atomic<bool> watching{true};
  std::thread watch([&] {
    std::uint32_t seen = kvbridge::rx_load(block->request.number);
    while (watching) {
      const std::uint32_t number = kvbridge::rx_load(block->request.number);
      if (number != seen && kvbridge::rx_load(block->request.kind) == 14)
        posted.emplace_back(block->request.argument, strnlen(block->request.argument, sizeof block->request.argument));
      seen = number;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  r = replies(while_obs_runs([&] {
    return rx.login_script("ask {\"t\":\"check.start\",\"id\":78,\"kind\":\"stream\",\"context\":" + context +
                           ",\"feed\":" + feed + "}\nask {\"t\":\"check.sample\",\"id\":77}\n");
  }));
  watching = false;
  watch.join();
  ASSERT_EQ(r.size(), 2u) << rx.output();
  EXPECT_EQ(member(r[0], "code"), "5") << r[0];
  EXPECT_TRUE(has(r[1], "\"code\":5,")) << r[1];
  EXPECT_EQ(posted, std::vector<std::string>{"P0000004d"}) << "the start stays in the receiver, the sample goes on";

  frontend().streaming = false;
  frontend().fire(OBS_FRONTEND_EVENT_STREAMING_STOPPED);
  sender.stop();
  EXPECT_EQ(rx.stop(), 0);
  frontend().set_scene(nullptr);
  obs_set_output_source(0, nullptr);
  obs_source_remove(obs_scene_get_source(scene));
  obs_scene_release(scene);
}


// The panel's capture-card page with the built module: its card commands and the checks' refusals
// come from the plug-in itself, and the card state it publishes reaches GET /api/card.
TEST_F(ModuleBesideReceiver, CardPanelActionsAreAnsweredByTheLoadedPlugin) {
  kvtest::LiveReceiverOptions options;
  options.name = kvbridge::kDefaultReceiverName;
  options.extra_args = {"--ui"};
  kvtest::LiveReceiver rx("module-card-panel", options);
  kvtest::ScopedEnv data_env("XDG_DATA_HOME", rx.home()), config_env("XDG_CONFIG_HOME", rx.home());
  kvtest::ScopedEnv no_setup("KORVANEL_NO_AUTOSETUP", "1");
  kvtest::PanelClient panel(rx.data_dir());
  ASSERT_TRUE(rx.start() && rx.wait_for("panel: http://127.0.0.1:", 20000)) << rx.output();
  ASSERT_TRUE(panel.wait_for_files() && panel.visit());
  ASSERT_TRUE(rx.pair_and_login()) << rx.output();
  kvtest::set_frontend_api(&frontend());
  obs_scene_t* scene = obs_scene_create("Korvanel card scene");
  frontend().set_scene(obs_scene_get_source(scene));
  obs_set_output_source(0, obs_scene_get_source(scene));
  ASSERT_EQ(host_->load_module(kModulePath), "");
  frontend().fire(OBS_FRONTEND_EVENT_FINISHED_LOADING);
  ASSERT_TRUE(host_->pump_until_log("[korvanel] requests: watching the Receiver's block", 20000));
  ASSERT_TRUE(wait_state(panel, "\"live\":\"no\"")) << panel.api("GET", "/api/state").body;

  auto call = [&](const char* method, const std::string& body) {
    kvtest::HttpReply r;
    std::atomic<bool> done{false};
    std::thread t([&] {
      r = panel.api(method, "/api/card", body);
      done = true;
    });
    host_->pump_until([&] { return done.load(); }, 60000);
    t.join();
    return r;
  };
  kvtest::HttpReply r = call("POST", "{\"do\":\"list\"}");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body.rfind("{\"ok\":1,\"reply\":{\"t\":\"card.list\"", 0), 0u) << r.body;
  // Without a capture card the plug-in refuses the check with its own code; no offer is made.
  r = call("POST", "{\"do\":\"sync\"}");
  EXPECT_EQ(r.status, 409) << r.body;
  EXPECT_TRUE(has(r.body, ",\"code\":\"")) << r.body;
  // The self sync check's own commands are not in this plug-in yet: its honest refusal.
  while_obs_runs([&] { return rx.login_script("ask {\"t\":\"status\",\"selfstim\":1}\n"); });
  r = call("POST", "{\"do\":\"selfsync\"}");
  EXPECT_EQ(r.status, 409) << r.body;
  EXPECT_TRUE(has(r.body, "Self sync")) << r.body;
  const std::vector<std::string> polls =
      replies(while_obs_runs([&] { return rx.login_script("ask {\"t\":\"status\",\"selfstim\":1}\n"); }));
  ASSERT_EQ(polls.size(), 1u);
  EXPECT_FALSE(has(polls[0], "\"card_sync\"")) << polls[0];
  // GET asks the plug-in to publish its card state, which comes within its next ticks.
  std::string state;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < end) {
    state = call("GET", "").body;
    if (has(state, "\"state\":{")) break;
  }
  EXPECT_EQ(state.rfind("{\"present\":1,\"state\":{", 0), 0u) << state;

  EXPECT_EQ(rx.stop(), 0);
  frontend().set_scene(nullptr);
  obs_set_output_source(0, nullptr);
  obs_source_remove(obs_scene_get_source(scene));
  obs_scene_release(scene);
}

}  // namespace
