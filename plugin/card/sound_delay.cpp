/*
 * Copies the sound delay out of shared memory that may be written meanwhile, using a sequence
 * counter: read it, copy the fields, then make sure it has not moved.
 */
#include "plugin/card/sound_delay.h"

#include <atomic>

#include "platform/named_objects.h"
#include "receiver/bridge/rx_block.h"

namespace kvcard {

SoundDelaySnapshot rx_sound_delay_snapshot(const std::string& block_name, std::int64_t now_ns) {
  using kvbridge::rx_load;
  // Only this user's block: another user's feed is never read.
  kvos::SharedMapping m = kvos::SharedMapping::open(block_name, false, false);
  if (!m || m.size() < sizeof(kvbridge::RxBlock)) return {};
  const auto* b = static_cast<const kvbridge::RxBlock*>(m.data());
  if (rx_load(b->magic) != kvbridge::kRxMagic || rx_load(b->version) != kvbridge::kRxVersion) return {};
  const std::uint32_t seq = rx_load(b->delay_seq);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  const std::int64_t stamp = rx_load(b->feed_delay_time_ns);
  SoundDelaySnapshot s;
  s.delay_ms = rx_load(b->feed_delay_ms);
  s.session_id = rx_load(b->session_id);
  s.pc_generation = rx_load(b->pc_generation);
  s.feed_round = rx_load(b->feed_round);
  s.track_count = rx_load(b->track_count);
  const std::uint32_t state = rx_load(b->feed_state);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  // An odd counter means a write in progress; a changed one, such as 4 turned 6, means the fields
  // may mix two records.
  if ((seq & 1u) || rx_load(b->delay_seq) != seq || rx_load(b->pc_generation) != s.pc_generation) return {};
  // Clears just the delay; the ids and counters stay usable.
  if (stamp == 0 || now_ns - stamp > kSoundDelayFreshNs || s.delay_ms < 1 || s.delay_ms > 9999 || state != 1)
    s.delay_ms = 0;
  return s;
}

}  // namespace kvcard
