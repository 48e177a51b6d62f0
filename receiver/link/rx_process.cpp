/*
 * Holds the process-wide flags and logs each start-up step once; marked_steps keeps one bit per
 * step, and fetch_or sets and tests it atomically, so two threads cannot both log the same step.
 */
#include "receiver/link/rx_process.h"

#include "platform/clock.h"
#include "receiver/core/log.h"

namespace kvrx {

std::atomic<bool> stop_requested{false};
std::atomic<bool> restart_requested{false};
std::atomic<bool> panel_up{false};
std::atomic<bool> no_save{false};

namespace {
const std::uint64_t process_start_counter = kvos::perf_counter();
std::atomic<std::uint32_t> marked_steps{0};
}  // namespace

void startup_mark_once(unsigned step, const char* text) {
  if (step > 31) return;
  const std::uint32_t bit = 1u << step;
  if (marked_steps.fetch_or(bit) & bit) return;
  const std::uint64_t ticks = kvos::perf_counter() - process_start_counter;
  // At 10,000,000 ticks a second, 25,000,000 ticks give 2500 ms.
  const long long ms = static_cast<long long>(ticks / (kvos::perf_frequency() / 1000));
  kvlog::out("startup +%lld ms: %s\n", ms, text);
}

}  // namespace kvrx
