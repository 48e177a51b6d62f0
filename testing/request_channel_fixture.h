#pragma once
// A test's own request channel: names of its own for the live-state and card blocks, a main feed
// block handed to the channel, an import folder, and the stand-in plug-in process
// (testing/tools/kv_fake_plugin) started on them. Everything is undone afterwards.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/file.h"
#include "platform/named_objects.h"
#include "receiver/app/obs_state_readers.h"
#include "receiver/app/request_channel.h"
#include "receiver/bridge/rx_feed.h"
#include "receiver/link/rx_process.h"
#include "receiver/link/rx_state.h"
#include "testing/child.h"
#include "testing/temp_dir.h"

namespace kvtest {

inline std::string unique_test_name(const char* what) {
  return std::string(what) + "-" + std::to_string(kvos::current_process_id()) + "-" +
         ::testing::UnitTest::GetInstance()->current_test_info()->name();
}

class RequestChannelFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    rx_name = unique_test_name("kvreq");
    kvrx::block_names().obs = "Local\\" + unique_test_name("KvObs");
    kvrx::block_names().card = "Local\\" + unique_test_name("KvCard");
    remove_objects();
    ASSERT_TRUE(kvbridge::open_rx_mapping(rx, rx_name, true, false));
    kvbridge::rx_write_heartbeat(rx.header, static_cast<std::int64_t>(kvos::system_clock().mono_ns()));
    kvrx::channel().main_block = rx.header;
    kvrx::channel().import_dir = dir.path();
    kvrx::stop_requested = false;
    kvrx::restart_pending = false;
    std::lock_guard<std::mutex> lock(kvrx::state().mutex);
    kvrx::state().request_counter = 0;
  }
  void TearDown() override {
    beating_ = false;
    if (heart_.joinable()) heart_.join();
    plugin.reset();
    kvrx::channel().main_block = nullptr;
    kvrx::channel().clock = &kvos::system_clock();
    kvrx::channel().sleep = nullptr;
    kvrx::channel().import_dir.clear();
    remove_objects();
    kvrx::block_names() = kvrx::BlockNames{};
  }
  void start_plugin(std::vector<std::string> extra = {}) {
    std::vector<std::string> argv{helper_program("kv_fake_plugin"), "--rx", kvbridge::rx_block_name(rx_name, false),
                                  "--obs", kvrx::block_names().obs, "--card", kvrx::block_names().card,
                                  "--import", dir.path()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    plugin = std::make_unique<Child>(argv);
    ASSERT_EQ(plugin->read_line(), "ready");
  }
  // Keeps the main block's heartbeat fresh, as the receiver does: the stand-in lets go of a block
  // whose heartbeat is 5 s old, which tests running longer than that need to avoid.
  void keep_beating() {
    beating_ = true;
    heart_ = std::thread([this] {
      while (beating_.load()) {
        kvbridge::rx_write_heartbeat(rx.header, static_cast<std::int64_t>(kvos::system_clock().mono_ns()));
        kvos::sleep_ms(200);
      }
    });
  }

  std::string rx_name;
  kvbridge::RxMapping rx;
  TempDir dir;
  std::unique_ptr<Child> plugin;

 private:
  void remove_objects() {
    kvos::remove_shared_object(kvbridge::rx_block_name(rx_name, false));
    kvos::remove_shared_object(kvrx::block_names().obs);
    kvos::remove_shared_object(kvrx::block_names().card);
  }
  std::atomic<bool> beating_{false};
  std::thread heart_;
};

}  // namespace kvtest
