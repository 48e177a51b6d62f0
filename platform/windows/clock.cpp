#include "platform/clock.h"

#include <windows.h>

namespace kvos {
namespace {

// 100-ns units from 1601-01-01 to 1970-01-01.
constexpr std::int64_t k_epoch_gap_100ns = 116444736000000000ll;

std::uint64_t counter_ns() {
  const std::uint64_t ticks = perf_counter();
  const std::uint64_t freq = perf_frequency();
  // Split so that the multiplication cannot overflow however long the machine has run.
  return ticks / freq * 1000000000ull + ticks % freq * 1000000000ull / freq;
}

class SystemClock final : public Clock {
 public:
  std::uint64_t mono_ns() const override { return counter_ns(); }
  std::uint64_t tick_ms() const override { return kvos::tick_ms(); }
  std::int64_t unix_ms() const override { return (system_time_100ns() - k_epoch_gap_100ns) / 10000; }
};

}  // namespace

std::uint64_t perf_counter() {
  LARGE_INTEGER v;
  QueryPerformanceCounter(&v);
  return static_cast<std::uint64_t>(v.QuadPart);
}

std::uint64_t perf_frequency() {
  static const std::uint64_t freq = [] {
    LARGE_INTEGER v;
    QueryPerformanceFrequency(&v);
    return static_cast<std::uint64_t>(v.QuadPart);
  }();
  return freq;
}

std::uint64_t tick_ms() { return GetTickCount64(); }

std::int64_t system_time_100ns() {
  FILETIME ft;
  GetSystemTimePreciseAsFileTime(&ft);
  return static_cast<std::int64_t>((static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
}

void sleep_ms(std::uint32_t ms) { Sleep(ms); }

Clock& system_clock() {
  static SystemClock clock;
  return clock;
}

}  // namespace kvos
