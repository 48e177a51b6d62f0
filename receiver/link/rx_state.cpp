/*
 * Implements the state record's small helpers, which do no locking themselves except
 * active_feed_generation, so their callers hold the mutex.
 */
#include "receiver/link/rx_state.h"

#include "receiver/link/rx_process.h"

namespace kvrx {

PairingRecord::~PairingRecord() {
  // Volatile keeps the compiler from dropping writes to memory about to be released.
  volatile std::uint8_t* p = key.data();
  for (std::size_t i = 0; i < key.size(); ++i) p[i] = 0;
}

std::int32_t State::active_feed_generation() {
  std::lock_guard<std::mutex> lock(mutex);
  return feed_state == 1 ? feed_generation : 0;
}

bool State::is_active_sender(const SenderRef& sender) const {
  if (stop_requested.load() || !paired || paired_pcs.empty()) return false;
  return paired_pcs.front().kid == sender.kid && sender.generation == pairing_generation;
}

std::int32_t State::next_feed_generation() const {
  // Unsigned arithmetic makes the wrap defined: -1 is followed by 1, skipping 0.
  const std::uint32_t next = static_cast<std::uint32_t>(feed_generation) + 1u;
  return static_cast<std::int32_t>(next == 0 ? 1u : next);
}

// From 10, a sample of 60 gives 9.8 + 1.2 = 11.
void State::add_late_sample(double ms) { late_ms = late_ms == 0 ? ms : late_ms * 0.98 + ms * 0.02; }

void State::push_feed_health(float value) {
  feed_health.push_back(value);
  while (feed_health.size() > k_feed_health_entries) feed_health.pop_front();
  feed_health_count = feed_health.size();
}

State& state() {
  // Never deleted, so threads still running at exit can use it.
  static State* instance = new State;
  return *instance;
}

}  // namespace kvrx
