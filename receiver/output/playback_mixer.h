#pragma once
// The playback mixer: up to eight sound rings of the feed blocks (48 kHz stereo float, each tied to
// the monotonic clock by its writer's words) placed on one timeline of 1/48000 s frames, added
// with per-lane gains, limited softly, or replaced by a 1 kHz test tone. Used by the playback
// engine's thread only; the tone request may come from any thread.
#include <array>
#include <atomic>
#include <cstdint>

namespace kvoutput {

// One ring as its writer keeps it: frames, then the due time and index of the newest block's first
// frame, then (after a full fence) the frames-written count.
struct PlaybackSource {
  const float* ring = nullptr;       // stereo frames, left then right
  std::int64_t capacity = 0;         // frames; frame i lies at i mod capacity
  const std::int64_t* write_count = nullptr;
  const std::int64_t* time_ns = nullptr;   // when frame `position` is due (monotonic ns)
  const std::int64_t* position = nullptr;  // a frame index below write_count
};

struct PlaybackSlot {
  PlaybackSource source;
  bool anchored = false;
  bool pending = false;
  std::int64_t anchor = 0;  // ring index minus timeline position
  std::int64_t pending_anchor = 0;
  std::int64_t last_count = 0;
};

struct PlaybackLane {
  bool enabled = true;
  float gain = 1.0f;
};

inline constexpr int kPlaybackSlots = 8;
inline constexpr int kPlaybackBlockFrames = 256;
inline constexpr std::int64_t kToneFrames = 96000;  // 2 s of the panel's test tone

struct PlaybackMixer {
  std::uint64_t limited = 0;  // frames whose limiter gain was below 1
  float limiter_gain = 1.0f;
  float release_step = 1.0f / 2400.0f;
  std::array<PlaybackSlot, kPlaybackSlots> slots{};
  std::array<PlaybackLane, kPlaybackSlots> lanes{};
  int used_slots = 0;
  std::atomic<std::int64_t> tone_request{-1};
  std::int64_t tone_left = 0;
  std::int64_t tone_phase = 0;

  void init();
  // Ignored above slot 7.
  void set_slot(int index, const PlaybackSource& source);
  // Every slot anchors afresh; the limiter lets go.
  void reset_sources();
};

// A ring's three words read together: write_count, a full fence, time and position, a full fence,
// write_count again, up to four times until both counts agree. `load` reads one word (the mixer
// reads them atomically from the shared block). False when the writer moved on every time.
struct RingWords {
  std::int64_t count = 0, time_ns = 0, position = 0;
};
template <typename Load>
bool read_ring_words(const PlaybackSource& src, RingWords& out, Load&& load) {
  for (int attempt = 0; attempt < 4; ++attempt) {
    out.count = load(src.write_count);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    out.time_ns = load(src.time_ns);
    out.position = load(src.position);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (load(src.write_count) == out.count) return true;
  }
  return false;
}

// Fills `out` (frames x 2 floats) with the mix at timeline position `position`.
void playback_mix_block(PlaybackMixer& mixer, std::int64_t position, int frames, float* out);
// Adds one slot, times `gain`, to `out`.
void playback_mix_slot(PlaybackSlot& slot, std::int64_t position, int frames, float gain, float* out);

}  // namespace kvoutput
