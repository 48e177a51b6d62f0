#pragma once
// The built korvanel-receiver module in the libobs test host beside the real Korvanel with its
// panel: the receiver runs under the block names the module watches, paired and logged in by the
// Python gaming PC, and sets this process's session and runtime folder, so the module meets the
// receiver's objects. OBS's UI thread is the test's main thread: the fixture runs the gaming PC's
// scripts and the panel's calls on threads of their own while it pumps OBS.
//
// Typical use (a test program of its own, as the module finds the receiver's block by its default
// name):
//   TEST_F(ModuleBesideReceiver, ...) {
//     kvtest::PanelReceiver side("my-test");
//     ASSERT_TRUE(side.up());
//     obs_scene_t* scene = obs_scene_create("Program");
//     ASSERT_TRUE(load_module_showing(module_path, scene));
//     ... drive it through side.panel and side.rx.login_script while_obs_runs ...
//   }
#include <obs-frontend-api.h>

#include <atomic>
#include <chrono>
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

namespace kvtest {

// The module keeps pointers into the frontend until libobs shuts down at the program's end.
inline FakeFrontend& module_frontend() {
  static auto* f = new FakeFrontend;
  return *f;
}

// The real Korvanel with its panel, under the block names the module watches, paired and logged
// in by the Python gaming PC.
struct PanelReceiver {
  static LiveReceiverOptions options() {
    LiveReceiverOptions o;
    o.name = kvbridge::kDefaultReceiverName;
    o.extra_args = {"--ui"};
    return o;
  }
  explicit PanelReceiver(const std::string& name)
      : rx(name, options()),
        data_env("XDG_DATA_HOME", rx.home()),
        config_env("XDG_CONFIG_HOME", rx.home()),
        no_setup("KORVANEL_NO_AUTOSETUP", "1"),
        panel(rx.data_dir()) {}
  bool up() {
    if (!rx.start() || !rx.wait_for("panel: http://127.0.0.1:", 20000)) {
      ADD_FAILURE() << "the receiver's panel did not start\n" << rx.output();
      return false;
    }
    if (!panel.wait_for_files() || !panel.visit()) {
      ADD_FAILURE() << "the panel could not be visited";
      return false;
    }
    if (!rx.pair_and_login()) {
      ADD_FAILURE() << "the gaming PC did not log in\n" << rx.output();
      return false;
    }
    return true;
  }
  LiveReceiver rx;
  ScopedEnv data_env, config_env, no_setup;
  PanelClient panel;
};

inline bool text_has(const std::string& text, const std::string& piece) {
  return text.find(piece) != std::string::npos;
}

// The lines a gaming PC script printed that start with "recv ".
inline std::vector<std::string> recv_replies(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const std::string& l : lines)
    if (l.rfind("recv ", 0) == 0) out.push_back(l.substr(5));
  return out;
}

class ModuleBesideReceiver : public ::testing::Test {
 protected:
  void SetUp() override {
    host_ = ObsHost::get(&why_not_);
    if (!host_) GTEST_SKIP() << "no libobs test host: " << why_not_;
    // Each test loads the module beside a receiver of its own. OBS loads a module once in a
    // process and unloads it only at shutdown, and a second load over the first would reuse
    // services the first one's state still points into.
    if (module_loaded_here())
      GTEST_SKIP() << "the module is loaded in this process already: run one of these tests per process, as ctest does";
  }

  static bool& module_loaded_here() {
    static bool loaded = false;
    return loaded;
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

  // A panel API call made while OBS runs (the receiver may ask the plug-in on OBS's UI thread).
  HttpReply panel_call(const PanelClient& panel, const char* method, const std::string& path,
                       const std::string& body = {}) {
    HttpReply r;
    while_obs_runs([&] {
      r = panel.api(method, path, body);
      return std::vector<std::string>{};
    });
    return r;
  }

  // Takes `scene` off the program and out of OBS, once what the test made in it is let go.
  static void drop_scene(obs_scene_t* scene) {
    module_frontend().set_scene(nullptr);
    obs_set_output_source(0, nullptr);
    obs_source_remove(obs_scene_get_source(scene));
    obs_scene_release(scene);
  }

  // Pumps OBS's UI thread until GET /api/state holds the piece.
  bool wait_state(const PanelClient& panel, const std::string& piece, int timeout_ms = 30000) {
    auto next = std::chrono::steady_clock::now();
    return host_->pump_until(
        [&] {
          if (std::chrono::steady_clock::now() < next) return false;
          next = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);  // the panel's own pace
          return text_has(panel.api("GET", "/api/state").body, piece);
        },
        timeout_ms);
  }

  // Sets the fake frontend, makes `scene` the program, loads the module file and waits until it
  // watches the receiver's block; false with a test failure otherwise.
  bool load_module_showing(const std::string& module_path, obs_scene_t* scene) {
    set_frontend_api(&module_frontend());
    module_frontend().set_scene(obs_scene_get_source(scene));
    obs_set_output_source(0, obs_scene_get_source(scene));
    module_loaded_here() = true;
    const std::string loaded = host_->load_module(module_path);
    if (!loaded.empty()) {
      ADD_FAILURE() << "the module did not load: " << loaded;
      return false;
    }
    module_frontend().fire(OBS_FRONTEND_EVENT_FINISHED_LOADING);
    if (!host_->pump_until_log("[korvanel] requests: watching the Receiver's block", 20000)) {
      ADD_FAILURE() << "the module never found the receiver's feed block";
      return false;
    }
    return true;
  }

  ObsHost* host_ = nullptr;
  std::string why_not_;
};

}  // namespace kvtest
