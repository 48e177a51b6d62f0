#pragma once
// The last wait of the receiver's shutdown: work that other threads still carry out for the gaming
// PC or the panel must end before the objects it uses are torn down. Work that does not end in
// time is not waited for longer: the process ends itself, without its teardown, and says so.
#include <cstdint>
#include <functional>

#include "platform/clock.h"

namespace kvrx {

struct WorkInFlightWait {
  std::function<bool()> idle;         // true once nothing is in flight
  std::function<void()> before_exit;  // run just before the process ends itself (restart supervision)
  std::uint32_t limit_ms = 5000;
  const kvos::Clock* clock = &kvos::system_clock();
};

// Returns once idle, checking every 50 ms. When still busy limit_ms after the wait began: prints
// "kv_receiver: requests still busy at exit; ending without teardown", flushes the output, runs
// before_exit and ends the process with exit code 1.
void await_work_in_flight(const WorkInFlightWait& wait);

}  // namespace kvrx
