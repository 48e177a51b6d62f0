// The shutdown's last wait: it returns once nothing is in flight, and ends the process itself
// when work is still busy 5 s after the stop.
#include <gtest/gtest.h>

#include <cstdio>
#include <string_view>

#include "receiver/app/shutdown_wait.h"
#include "receiver/core/log.h"
#include "testing/manual_clock.h"

namespace kvrx {
namespace {

TEST(ShutdownWait, ReturnsOnceIdle) {
  kvtest::ManualClock clock;
  int polls = 0;
  WorkInFlightWait wait;
  wait.clock = &clock;
  wait.idle = [&] {
    clock.advance_ms(1000);
    return ++polls == 4;  // busy for the first 3 s
  };
  bool exit_hook = false;
  wait.before_exit = [&] { exit_hook = true; };
  await_work_in_flight(wait);
  EXPECT_EQ(polls, 4);
  EXPECT_FALSE(exit_hook);
}

TEST(ShutdownWaitDeathTest, StillBusyAfterFiveSecondsEndsTheProcessWithOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto stuck = [] {
    // The death test sees standard error only: the log follows it there.
    kvlog::set_sink([](bool, std::string_view text) { std::fwrite(text.data(), 1, text.size(), stderr); });
    kvtest::ManualClock clock;
    WorkInFlightWait wait;
    wait.clock = &clock;
    wait.idle = [&] {
      clock.advance_ms(1000);
      return false;
    };
    wait.before_exit = [] { std::fputs("restart supervision ran\n", stderr); };
    await_work_in_flight(wait);
    std::fputs("went on\n", stderr);
  };
  EXPECT_EXIT(stuck(), ::testing::ExitedWithCode(1),
              "^kv_receiver: requests still busy at exit; ending without teardown\nrestart supervision ran\n$");
}

}  // namespace
}  // namespace kvrx
