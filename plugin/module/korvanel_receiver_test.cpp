// The built korvanel-receiver module loaded in the libobs test host, reached the way a receiver
// reaches it: the receiver's own request channel writes the request area of a feed block it made,
// the module's supervisor takes the request, OBS's UI thread (this test's main thread) runs it, and
// the channel reads the answer from the module's blocks. The cases are the receiver's own request
// tests, shared with its run against the stand-in plug-in.
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/file.h"
#include "platform/named_objects.h"
#include "receiver/bridge/obs_state_block.h"
#include "receiver/bridge/rx_feed.h"
#include "receiver/app/obs_state_readers.h"
#include "receiver/app/request_channel.h"
#include "receiver/link/rx_state.h"
#include "testing/obs/fake_frontend.h"
#include "testing/obs/frontend_api.h"
#include "testing/obs/obs_host.h"
#include "testing/receiver_side.h"
#include "testing/request_cases.h"
#include "testing/temp_dir.h"

namespace {

const std::string kModulePath = KV_RECEIVER_MODULE_PATH;

// Ends the receiver side's heartbeat before the program's statics (its clock among them) go.
void stop_receiver_side();

// Named objects and folders of this test program only, set before the module or the receiver side
// make any name.
class OwnSession : public ::testing::Environment {
 public:
  void SetUp() override {
    session_ = std::make_unique<kvtest::ScopedEnv>("KORVANEL_SESSION",
                                                   "t" + std::to_string(kvos::current_process_id()) + "-module");
    for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR"}) {
      dirs_.push_back(std::make_unique<kvtest::TempDir>());
      env_.push_back(std::make_unique<kvtest::ScopedEnv>(name, dirs_.back()->path()));
    }
    // The cases expect the scene as the test made it: no first-run setup.
    env_.push_back(std::make_unique<kvtest::ScopedEnv>("KORVANEL_NO_AUTOSETUP", "1"));
  }

  // The receiver side's block stays mapped to the end (the module reads it until libobs shuts
  // down), so its name is removed here rather than by its holder.
  void TearDown() override {
    stop_receiver_side();
    kvos::remove_shared_object(kvbridge::rx_block_name(kvbridge::kDefaultReceiverName, false));
  }

 private:
  std::unique_ptr<kvtest::ScopedEnv> session_;
  std::vector<std::unique_ptr<kvtest::TempDir>> dirs_;
  std::vector<std::unique_ptr<kvtest::ScopedEnv>> env_;
};
[[maybe_unused]] const auto* const own_session = ::testing::AddGlobalTestEnvironment(new OwnSession);

kvtest::ReceiverSide* the_receiver = nullptr;
void stop_receiver_side() {
  if (the_receiver) the_receiver->end();
}

// The module stays loaded for the rest of the program (OBS unloads modules only at shutdown).
class LoadedModule : public kvtest::ObsHostTest {
 protected:
  void SetUp() override {
    ObsHostTest::SetUp();
    if (IsSkipped()) return;
    static bool loaded = false;
    if (!loaded) {
      loaded = true;
      kvtest::set_frontend_api(&frontend());
      scene_ = obs_scene_create(kvtest::kRequestTestScene);
      frontend().set_scene(obs_scene_get_source(scene_));
      load_error_ = host_->load_module(kModulePath);
      if (load_error_.empty()) {
        receiver_ok_ = receiver().start();
        frontend().fire(OBS_FRONTEND_EVENT_FINISHED_LOADING);
        watching_ = host_->pump_until_log("[korvanel] requests: watching the Receiver's block", 10000);
      }
    }
    ASSERT_EQ(load_error_, "");
    ASSERT_TRUE(receiver_ok_);
    ASSERT_TRUE(watching_) << "the module's supervisor never found the receiver's feed block";
  }

  // What the tests made goes before libobs shuts down (it cannot free remaining scenes safely).
  static void TearDownTestSuite() {
    frontend().set_scene(nullptr);
    if (scene_) {
      obs_source_remove(obs_scene_get_source(scene_));
      obs_scene_release(scene_);
      scene_ = nullptr;
    }
    if (obs_source_t* s = obs_get_source_by_name("Korvanel Play PC")) {
      obs_source_remove(s);
      obs_source_release(s);
    }
  }

  static kvtest::FakeFrontend& frontend() {
    static auto* f = new kvtest::FakeFrontend;  // the module keeps pointers into it until shutdown
    return *f;
  }
  static kvtest::ReceiverSide& receiver() {
    static auto* r = the_receiver = new kvtest::ReceiverSide;
    return *r;
  }

  // Runs `call` on a thread of its own (the receiver side) while this thread plays OBS's UI
  // thread; the receiver's waits end within 5 s on their own.
  template <class F>
  auto while_obs_runs(F call) {
    auto result = std::async(std::launch::async, call);
    host_->pump_until([&] { return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 15000);
    return result.get();
  }

  static inline obs_scene_t* scene_ = nullptr;
  static inline std::string load_error_;
  static inline bool receiver_ok_ = false;
  static inline bool watching_ = false;
};

// A request that the UI thread (this test's thread under a loaded machine, sanitizer included)
// reached too late is refused as expired or left unanswered; the receiver's user would try again.
bool late(int status, const std::string& error) {
  return status == 504 || (status == 409 && error == "Try again");
}

TEST_F(LoadedModule, TextCommandsAnswerAsThePluginCan) {
  for (const kvtest::TextCommandCase& c : kvtest::kTextCommandCases) {
    struct Got {
      bool ok;
      int status;
      std::string reply, error;
    };
    Got got;
    for (int attempt = 0; attempt < 3; ++attempt) {
      got = while_obs_runs([&] {
        Got g{};
        g.ok = kvrx::obs_request_wait(c.command, g.reply, g.error, g.status);
        return g;
      });
      if (!late(got.status, got.error)) break;
      std::fprintf(stderr, "note: \"%s\" came too late for its window on a loaded machine; sent again\n", c.command);
    }
    EXPECT_EQ(got.ok, c.plugin.ok) << c.command;
    EXPECT_EQ(got.status, c.plugin.status) << c.command;
    EXPECT_EQ(got.ok ? got.reply : got.error, c.plugin.text) << c.command;
  }
}

TEST_F(LoadedModule, SetupCommandsAnswerAsThePluginCan) {
  for (const kvtest::SetupCommandCase& c : kvtest::kSetupCommandCases)
    EXPECT_EQ(while_obs_runs([&] { return kvrx::obs_request_checked(c.command); }), c.plugin) << c.command;
}

TEST_F(LoadedModule, RequestKindsAnswerAsThePluginCan) {
  for (const kvtest::RequestKindCase& c : kvtest::kRequestKindCases) {
    ASSERT_TRUE(kvrx::obs_request_try_begin());
    kvrx::GateHold gate(true);
    kvrx::ObsAnswer answer;
    bool answered = false;
    for (int attempt = 0; attempt < 3; ++attempt) {
      kvrx::ObsRequest record;
      record.argument = c.argument;
      ASSERT_TRUE(kvrx::obs_apply_request(c.kind, record, nullptr, nullptr)) << c.kind;
      ASSERT_TRUE(record.answered_by_id);
      answered = while_obs_runs([&] { return kvrx::obs_request_answer(record, answer); });
      if (answered && !(answer.code == 2 && c.plugin.code != 2)) break;
      std::fprintf(stderr, "note: kind %u came too late for its window on a loaded machine; sent again\n", c.kind);
    }
    ASSERT_TRUE(answered) << c.kind << " " << c.argument;
    EXPECT_EQ(answer.code, c.plugin.code) << c.kind << " " << c.argument;
    EXPECT_EQ(answer.text, c.plugin.text) << c.kind << " " << c.argument;
  }
}

TEST_F(LoadedModule, ToolsItemsAndLiveStateThroughOBSsFrontendApi) {
  std::vector<std::string> texts;
  for (const auto& item : frontend().menu) texts.push_back(item.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"Korvanel: Add Gaming PC to my scene",
                                             "Korvanel: Gaming PC panel (pairing, link)"}));
  const int from = static_cast<int>(host_->log_lines().size());
  frontend().menu[1].callback(frontend().menu[1].param);
  EXPECT_GE(host_->find_log("[korvanel] the Korvanel Receiver's panel isn't running", from), 0);

  // The receiver reads the published state: fresh, of this version, with the disk figures.
  ASSERT_TRUE(host_->pump_until(
      [] {
        kvrx::ObsBlockHolder obs = kvrx::open_obs_block();
        const kvrx::ObsBlockView v = obs.view();
        return v.ours() && v.block->disk_check_ns != 0 &&
               kvbridge::obs_publish_fresh(v.block->publish_ns, kvos::system_clock().mono_ns());
      },
      5000));
  kvrx::ObsBlockHolder obs = kvrx::open_obs_block();
  EXPECT_EQ(obs.view().version(), kvbridge::kObsStateVersion);
  EXPECT_EQ(obs.view().block->system_drive, 'C');
  EXPECT_EQ(obs.view().block->state, kvbridge::kObsStateClear);
}

}  // namespace
