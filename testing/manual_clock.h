#pragma once
// A clock that moves only when the test says so.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "platform/clock.h"

namespace kvtest {

class ManualClock final : public kvos::Clock {
 public:
  explicit ManualClock(std::uint64_t start_ns = 1'000'000'000'000ull, std::int64_t unix_ms = 1'767'225'600'000ll)
      : ns_(start_ns), unix_ms_(unix_ms) {}

  std::uint64_t mono_ns() const override {
    ++reads_;
    return ns_.load();
  }
  std::uint64_t tick_ms() const override {
    ++reads_;
    return ns_.load() / 1'000'000ull;
  }
  std::int64_t unix_ms() const override { return unix_ms_.load(); }

  // How often the monotonic clock has been read. A code path that waits on this clock reads it
  // on every round of its wait, so a test that needs a deadline taken before it moves the clock
  // waits for a few more reads instead of sleeping and hoping.
  std::uint64_t reads() const { return reads_.load(); }
  // Waits (in real time, up to timeout_ms) until the clock has been read `count` more times than
  // `since`; false when that never happened.
  bool wait_reads(std::uint64_t since, std::uint64_t count, int timeout_ms = 30000) const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (reads_.load() < since + count) {
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  void advance_ms(std::uint64_t ms) { advance_ns(ms * 1'000'000ull); }
  void advance_ns(std::uint64_t ns) {
    ns_ += ns;
    unix_ms_ += static_cast<std::int64_t>(ns / 1'000'000ull);
  }
  void set_unix_ms(std::int64_t ms) { unix_ms_ = ms; }

 private:
  std::atomic<std::uint64_t> ns_;
  std::atomic<std::int64_t> unix_ms_;
  mutable std::atomic<std::uint64_t> reads_{0};
};

}  // namespace kvtest
