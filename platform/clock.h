#pragma once
// Clocks of the OS seam.
//
// Timers, windows and limiters take a `Clock&` so that tests can move time by hand; code that has
// no such need calls the free functions, which read the same system clocks.
#include <cstdint>

namespace kvos {

// The high-resolution monotonic counter and its ticks per second. The counter never goes back and
// keeps counting while the machine runs; its origin is arbitrary.
std::uint64_t perf_counter();
std::uint64_t perf_frequency();

// Monotonic milliseconds (the system tick count): link deadlines, invite windows, retry waits.
std::uint64_t tick_ms();

// Wall-clock time as 100-ns units since 1601-01-01 UTC, the form every wall-clock stamp is
// derived from.
std::int64_t system_time_100ns();

// Sleeps the calling thread for at least this many milliseconds.
void sleep_ms(std::uint32_t ms);

class Clock {
 public:
  virtual ~Clock() = default;
  // Monotonic nanoseconds.
  virtual std::uint64_t mono_ns() const = 0;
  // Monotonic milliseconds.
  virtual std::uint64_t tick_ms() const = 0;
  // Milliseconds since 1970-01-01 UTC.
  virtual std::int64_t unix_ms() const = 0;
};

// The clock of the machine; one object for the whole process.
Clock& system_clock();

}  // namespace kvos
