#pragma once
// For the sound tests of the streaming PC without OBS: when the feed block's game sound is due.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/sound_capture.h"
#include "receiver/bridge/rx_block.h"
#include "receiver/bridge/rx_reader.h"
#include "testing/live_receiver.h"

namespace kvoutput {

// The due times (mono ns, by the ring's time words) of the samples that `find` (left samples ->
// their indices) picks out of the feed block's newest `frames` frames of game sound.
template <class Find>
std::vector<std::int64_t> game_ring_due_times(const kvbridge::RxBlock* block, std::int64_t frames, Find&& find) {
  const std::int64_t written = kvbridge::rx_load(block->ring_written);
  const std::int64_t anchor_frame = kvbridge::rx_load(block->ring_anchor_frame);
  const std::int64_t anchor_ns = kvbridge::rx_load(block->ring_anchor_ns);
  const std::int64_t first = std::max<std::int64_t>(0, written - std::min(frames, kvbridge::kRxRingFrames));
  const std::vector<float> ring = kvtest::game_ring_frames(block, first, written);
  std::vector<float> left;
  for (std::size_t i = 0; i < ring.size(); i += 2) left.push_back(ring[i]);
  std::vector<std::int64_t> out;
  for (std::size_t r : find(left))
    out.push_back(kvbridge::rx_ring_frame_time(first + static_cast<std::int64_t>(r), anchor_frame, anchor_ns, 48000));
  return out;
}

// Appends the left samples of a captured block of 48 kHz stereo s16, each with its time.
inline void append_timed_left(const kvos::SoundBlock& b, std::vector<float>& left, std::vector<std::int64_t>& times_ns) {
  for (std::size_t k = 0; k + 4 <= b.size; k += 4) {
    std::int16_t f[2];
    std::memcpy(f, b.data + k, 4);
    times_ns.push_back(b.time_ns + static_cast<std::int64_t>(k / 4) * 1'000'000'000 / 48000);
    left.push_back(static_cast<float>(f[0]) / 32768.0f);
  }
}

}  // namespace kvoutput
