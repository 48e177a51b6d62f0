#include "receiver/app/startup_clock.h"

#include <atomic>

#include "platform/clock.h"
#include "receiver/core/log.h"
#include "receiver/core/text.h"

namespace kvrx {

namespace {

std::atomic<std::uint64_t> g_frequency{1};
std::atomic<std::uint64_t> g_entry{0};

long long elapsed_ms() {
  const std::uint64_t f = g_frequency.load();
  return static_cast<long long>((kvos::perf_counter() - g_entry.load()) * 1000 / (f ? f : 1));
}

}  // namespace

void startup_clock_init() {
  const std::uint64_t f = kvos::perf_frequency();
  g_frequency.store(f ? f : 1);
  g_entry.store(kvos::perf_counter());
  const std::int64_t day_s = (kvcore::unix_millis() / 1000) % 86400;
  kvlog::out("startup +%lld ms: %s (UTC %02u:%02u:%02u)\n", 0LL, "process entry", static_cast<unsigned>(day_s / 3600),
             static_cast<unsigned>(day_s / 60 % 60), static_cast<unsigned>(day_s % 60));
}

void startup_mark(const char* text) { kvlog::out("startup +%lld ms: %s\n", elapsed_ms(), text); }

// startup_mark_once is defined once, beside the stop flag in the link library (rx_process.cpp),
// which every program that marks steps links.

}  // namespace kvrx
