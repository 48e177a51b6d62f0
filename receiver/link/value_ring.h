#pragma once
// A small fixed table of keys that stay recent for ten minutes after they were pushed, such as the
// addresses that logged in lately. Not locked: its owner locks.
#include <array>
#include <cstdint>

namespace kvlink {

struct ValueRing {
  struct Slot {
    std::int32_t key = 0;
    double until = 0;  // monotonic seconds
  };
  std::array<Slot, 16> slots{};

  // The key's own slot when it has one, else the first slot with the earliest until time; the
  // chosen slot holds the key until now + 600 s.
  void push(std::int32_t key, double now);
  // The key was pushed less than ten minutes before now.
  bool recent(std::int32_t key, double now) const;
};

}  // namespace kvlink
