/*
 * Serves intervals from the monotonic clock, which setting the date does not move, and calendar
 * time from the realtime clock, which can jump. SystemClock wraps the same readings behind the
 * Clock interface.
 */
#include "platform/clock.h"

#include <time.h>

#include <cerrno>

namespace kvos {
namespace {

std::uint64_t read_ns(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<std::uint64_t>(ts.tv_nsec);
}

// Seconds from 1601-01-01 to 1970-01-01.
constexpr std::int64_t k_epoch_gap_s = 11644473600ll;

class SystemClock final : public Clock {
 public:
  std::uint64_t mono_ns() const override { return read_ns(CLOCK_MONOTONIC); }
  // The qualifier is needed: a plain tick_ms() would find this member and call itself without end.
  std::uint64_t tick_ms() const override { return kvos::tick_ms(); }
  std::int64_t unix_ms() const override {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
  }
};

}  // namespace

std::uint64_t perf_counter() { return read_ns(CLOCK_MONOTONIC); }
std::uint64_t perf_frequency() { return 1000000000ull; }
std::uint64_t tick_ms() { return read_ns(CLOCK_MONOTONIC) / 1000000ull; }

std::int64_t system_time_100ns() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  // The gap is added in seconds, before scaling: Unix time 0 gives 116444736000000000.
  return (static_cast<std::int64_t>(ts.tv_sec) + k_epoch_gap_s) * 10000000ll + ts.tv_nsec / 100;
}

void sleep_ms(std::uint32_t ms) {
  timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000l};
  // An interrupted nanosleep writes the time left back into ts, so the next round sleeps only the
  // rest.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

Clock& system_clock() {
  static SystemClock clock;
  return clock;
}

}  // namespace kvos
