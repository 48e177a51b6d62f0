#pragma once
// Test support for the camera ring: an in-process test-mode broker (the camera tool's own form of
// the broker) on its own session, so that tests run side by side without meeting.
#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "camera/broker/broker.h"
#include "platform/clock.h"
#include "platform/file.h"
#include "platform/thread_name.h"
#include "testing/temp_dir.h"

namespace kvvc::test {

// Gives the test process a session of its own: its objects and its test broker socket.
inline void own_session(const char* tag) {
  static std::unique_ptr<kvtest::ScopedEnv> session;
  session.reset();
  session = std::make_unique<kvtest::ScopedEnv>("KORVANEL_SESSION", std::string(tag) + std::to_string(kvos::current_process_id()));
}

class InProcessBroker {
 public:
  InProcessBroker() {
    kvos::ErrorCode e = 0;
    ok_ = create_broker_objects(&objects, true, token_user_sid(), &e);
    error = e;
    if (!ok_) return;
    std::future<void> started = serving_.get_future();
    thread_ = std::thread([this] {
      // A client waits 35 ms for its offer: on a machine kept busy by other work this thread must
      // not queue behind it, or a test sees a late broker that the product would not.
      kvos::hurry_this_thread();
      serving_.set_value();
      serve_offers(&objects, [this](int ms) {
        if (stop_.load()) return true;
        kvos::sleep_ms(static_cast<std::uint32_t>(ms));
        return stop_.load();
      });
    });
    // A client gives the broker 35 ms to answer: on a busy machine a thread's start alone can
    // take longer, so the broker is serving before a test asks it.
    started.wait();
  }
  ~InProcessBroker() { stop(); }
  void stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    objects.close();
  }
  bool ok() const { return ok_; }
  void* ring() { return objects.ring_mapping.data(); }

  BrokerObjects objects;
  kvos::ErrorCode error = 0;

 private:
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::promise<void> serving_;
  std::thread thread_;
};

}  // namespace kvvc::test
