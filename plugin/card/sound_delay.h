#pragma once
// The receiver's published Gaming PC sound delay, read from its feed block.
#include <cstdint>
#include <string>

namespace kvcard {

struct SoundDelaySnapshot {
  std::int32_t delay_ms = 0;  // 0 when none is usable now
  std::uint32_t session_id = 0;
  std::uint32_t pc_generation = 0;
  std::int32_t feed_round = 0;  // the delay record's update counter
  std::uint32_t track_count = 0;
};

inline constexpr std::int64_t kSoundDelayFreshNs = 2'500'000'000ll;

// Reads the feed block `block_name` (the name as the module's options give it) at `now_ns`
// (monotonic). All zeros without a block of ours, with another magic or version, or while the
// record was being written; a delay of 0 when it is stale, out of 1..9999 ms or the feed not live.
SoundDelaySnapshot rx_sound_delay_snapshot(const std::string& block_name, std::int64_t now_ns);

}  // namespace kvcard
