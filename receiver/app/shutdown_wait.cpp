#include "receiver/app/shutdown_wait.h"

#include <cstdio>
#include <cstdlib>

#include "platform/process.h"
#include "receiver/app/command_line.h"
#include "receiver/core/log.h"

namespace kvrx {

void await_work_in_flight(const WorkInFlightWait& wait) {
  const std::uint64_t began = wait.clock->tick_ms();
  while (!wait.idle()) {
    if (wait.clock->tick_ms() - began >= wait.limit_ms) {
      kvlog::out("kv_receiver: requests still busy at exit; ending without teardown\n");
      std::fflush(stdout);
      if (wait.before_exit) wait.before_exit();
      kvos::flush_standard_streams();
      // The threads still at work use what a teardown would free: end here, skipping destructors.
      std::_Exit(kExitFailedStop);
    }
    kvos::sleep_ms(50);
  }
}

}  // namespace kvrx
