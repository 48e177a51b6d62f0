#include "plugin/card/card_watchdog.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "testing/obs/obs_host.h"

namespace kvcard {
namespace {

class CardWatchdogTest : public kvtest::ObsHostTest {};

// A sleep the test holds until it lets go; counts the watchdog's pauses.
struct HeldSleep {
  std::mutex mutex;
  std::condition_variable cv;
  bool hold = false;
  int entered = 0;
  void sleep() {
    std::unique_lock<std::mutex> lock(mutex);
    ++entered;
    cv.notify_all();
    cv.wait(lock, [this] { return !hold; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex);
    hold = false;
    cv.notify_all();
  }
  void wait_entered(int n) {
    std::unique_lock<std::mutex> lock(mutex);
    cv.wait(lock, [&] { return entered >= n; });
  }
};

TEST_F(CardWatchdogTest, TicksEveryTwoSecondsOfItsClock) {
  auto ms = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto ticks = std::make_shared<std::atomic<std::uint64_t>>(0);
  CardWatchdog w;
  WatchdogWork work;
  work.now_ms = [ms] { return ms->load(); };
  work.sleep_ms = [ms](std::uint64_t step) {
    ms->fetch_add(step);
    std::this_thread::yield();
  };
  work.tick = [ticks](std::uint64_t n) { ticks->store(n + 1); };
  ASSERT_TRUE(w.start(work));
  while (ticks->load() < 3) std::this_thread::yield();
  w.stop();
  EXPECT_FALSE(w.started());
  EXPECT_GE(ms->load(), 6000u);
}

// A watcher held in its pause across the stop: the stop waits its 3 s, says so, and still waits
// for the thread, so that nothing it reads goes away under it (the sanitizer build would see it).
TEST_F(CardWatchdogTest, AWatcherHeldAcrossTheStopIsWaitedFor) {
  auto held = std::make_shared<HeldSleep>();
  auto state = std::make_shared<std::atomic<int>>(0);
  held->hold = true;
  CardWatchdog w;
  WatchdogWork work;
  work.sleep_ms = [held, state](std::uint64_t) {
    held->sleep();
    state->fetch_add(1);  // what the thread still touches after the stop flag
  };
  ASSERT_TRUE(w.start(work));
  held->wait_entered(1);
  std::thread releaser([&] {
    for (int i = 0; i < 6000 && host_->find_log("[korvanel] card mode: watcher still running after") < 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    held->release();
  });
  const int ms = w.stop();
  releaser.join();
  EXPECT_GE(ms, 3000);
  EXPECT_GE(host_->find_log("[korvanel] card mode: watcher still running after"), 0);
  EXPECT_GE(host_->find_log("[korvanel] card mode: watcher stopped in"), 0);
  EXPECT_EQ(state->load(), 1);
}

}  // namespace
}  // namespace kvcard
