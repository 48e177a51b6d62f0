/*
 * Searches the slots one by one; nothing removes an expired key, which merely fails the time
 * comparison in `recent` until a push takes its slot.
 */
#include "receiver/link/value_ring.h"

namespace kvlink {

void ValueRing::push(std::int32_t key, double now) {
  std::size_t pick = 0;
  for (std::size_t i = 0; i < slots.size(); ++i) {
    if (slots[i].key == key) {
      pick = i;
      break;
    }
    if (slots[i].until < slots[pick].until) pick = i;
  }
  slots[pick] = Slot{key, now + 600};
}

bool ValueRing::recent(std::int32_t key, double now) const {
  for (const Slot& s : slots)
    if (s.key == key && s.until > now) return true;
  return false;
}

}  // namespace kvlink
