#pragma once
// A clock that moves only when the test says so.
#include <atomic>
#include <cstdint>

#include "platform/clock.h"

namespace kvtest {

class ManualClock final : public kvos::Clock {
 public:
  explicit ManualClock(std::uint64_t start_ns = 1'000'000'000'000ull, std::int64_t unix_ms = 1'767'225'600'000ll)
      : ns_(start_ns), unix_ms_(unix_ms) {}

  std::uint64_t mono_ns() const override { return ns_.load(); }
  std::uint64_t tick_ms() const override { return ns_.load() / 1'000'000ull; }
  std::int64_t unix_ms() const override { return unix_ms_.load(); }

  void advance_ms(std::uint64_t ms) { advance_ns(ms * 1'000'000ull); }
  void advance_ns(std::uint64_t ns) {
    ns_ += ns;
    unix_ms_ += static_cast<std::int64_t>(ns / 1'000'000ull);
  }
  void set_unix_ms(std::int64_t ms) { unix_ms_ = ms; }

 private:
  std::atomic<std::uint64_t> ns_;
  std::atomic<std::int64_t> unix_ms_;
};

}  // namespace kvtest
