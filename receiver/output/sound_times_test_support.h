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

// The bytes of one frame of a capture in `format`.
inline std::size_t captured_frame_bytes(const kvos::SoundFormat& format) {
  return static_cast<std::size_t>(format.bits / 8) * static_cast<std::size_t>(format.channels);
}

// Sample `channel` of the frame at `frame` in a capture's own format: s16 as a sink of the test's
// server records, or 32-bit float as Wine's bridge records every source; full scale is 1.
inline float captured_sample(const kvos::SoundFormat& format, const std::uint8_t* frame, int channel) {
  if (format.is_float && format.bits == 32) {
    float v;
    std::memcpy(&v, frame + 4 * channel, 4);
    return v;
  }
  std::int16_t v;
  std::memcpy(&v, frame + 2 * channel, 2);
  return static_cast<float>(v) / 32768.0f;
}

// Appends the left samples of a captured block of 48 kHz sound in `format`, each with its time.
inline void append_timed_left(const kvos::SoundBlock& b, const kvos::SoundFormat& format, std::vector<float>& left,
                              std::vector<std::int64_t>& times_ns) {
  const std::size_t step = captured_frame_bytes(format);
  for (std::size_t k = 0; k + step <= b.size; k += step) {
    times_ns.push_back(b.time_ns + static_cast<std::int64_t>(k / step) * 1'000'000'000 / 48000);
    left.push_back(captured_sample(format, b.data + k, 0));
  }
}

}  // namespace kvoutput
