/*
 * Mixes blocks of stereo sound from rings that another party keeps writing. For each slot the
 * block mixer reads the ring's words, turns them into an anchor (ring index minus timeline
 * position) and adds the frames that are written and not close to being overwritten. The sum then
 * goes through a limiter whose gain carries over from block to block. A running test tone replaces
 * both the sources and the limiter.
 */
#include "receiver/output/playback_mixer.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace kvoutput {
namespace {

constexpr float kKnee = 0.89f;
constexpr std::int64_t kSafety = 4800;  // frames near being overwritten are never read (0.1 s)
constexpr std::int64_t kMinCapacity = 9600;

// Relaxed order is enough because read_ring_words puts full fences between the loads. The cast
// only satisfies atomic_ref; nothing is written.
std::int64_t load(const std::int64_t* word) {
  return std::atomic_ref<std::int64_t>(*const_cast<std::int64_t*>(word)).load(std::memory_order_relaxed);
}

// Rounds halves away from zero, as the anchors are taken; values beyond the 64-bit range (a
// garbled block's time) saturate.
std::int64_t round_frames(double f) {
  // Written as a negation so that NaN lands here too. A quarter of the range leaves room to add a
  // position without overflow.
  if (!(f > -9.2e18 && f < 9.2e18)) return f > 0 ? INT64_MAX / 4 : INT64_MIN / 4;
  return static_cast<std::int64_t>(std::llround(f));
}

void tone(PlaybackMixer& m, int frames, float* out) {
  constexpr double kTwoPi = 6.283185307179586;
  for (int j = 0; j < frames && m.tone_left > 0; ++j) {
    const float v = static_cast<float>(std::sin(static_cast<double>(m.tone_phase) * kTwoPi * 1000.0 / 48000.0) * 0.25);
    out[2 * j] = v;
    out[2 * j + 1] = v;
    ++m.tone_phase;
    --m.tone_left;
  }
  m.tone_phase %= 48000;
}

// One gain serves both channels, which keeps the stereo balance. Above the knee the peak bends
// towards 1: a peak of 2.0 gives 0.89 + 0.11 x 1.11 / 1.22 = 0.990, a gain of 0.495. The gain
// drops at once and rises by `release_step` a frame, here about 1212 frames back to 1.
void limit(PlaybackMixer& m, int frames, float* out) {
  constexpr float k = 1.0f - kKnee;
  for (int j = 0; j < frames; ++j) {
    float& l = out[2 * j];
    float& r = out[2 * j + 1];
    const float peak = std::max(std::fabs(l), std::fabs(r));
    const float target = peak <= kKnee ? 1.0f : (kKnee + k * (peak - kKnee) / (peak - kKnee + k)) / peak;
    if (target < m.limiter_gain)
      m.limiter_gain = target;
    else
      m.limiter_gain = std::min(target, m.limiter_gain + m.release_step);
    if (m.limiter_gain < 1.0f) ++m.limited;
    l = std::clamp(l * m.limiter_gain, -1.0f, 1.0f);
    r = std::clamp(r * m.limiter_gain, -1.0f, 1.0f);
  }
}

}  // namespace

void PlaybackMixer::init() {
  limited = 0;
  limiter_gain = 1.0f;
  release_step = 1.0f / 2400.0f;
  slots = {};
  lanes = {};
  used_slots = 0;
  tone_request.store(-1);
  tone_left = 0;
  tone_phase = 0;
}

void PlaybackMixer::set_slot(int index, const PlaybackSource& source) {
  if (index < 0 || index >= kPlaybackSlots) return;
  PlaybackSlot& s = slots[static_cast<std::size_t>(index)];
  s.source = source;
  s.anchored = false;
  s.pending = false;
  s.last_count = 0;
  // Never shrinks. Unset slots below the highest one have null pointers and are skipped when
  // mixing.
  used_slots = std::max(used_slots, index + 1);
}

void PlaybackMixer::reset_sources() {
  for (PlaybackSlot& s : slots) {
    s.anchored = false;
    s.pending = false;
    s.last_count = 0;
  }
  limiter_gain = 1.0f;
}

void playback_mix_slot(PlaybackSlot& slot, std::int64_t position, int frames, float gain, float* out) {
  const PlaybackSource& src = slot.source;
  if (!src.ring || !src.write_count || !src.time_ns || !src.position || src.capacity <= kMinCapacity) return;
  RingWords words;
  if (!read_ring_words(src, words, load)) return;
  const std::int64_t count = words.count, time_ns = words.time_ns, pos = words.position;
  if (count < 1 || time_ns < 1 || pos < 0 || pos >= count) return;
  // A falling count means the ring started over, so the old anchor is dropped at once instead of
  // waiting for two matching blocks.
  if (count < slot.last_count) {
    slot.anchored = false;
    slot.pending = false;
  }
  slot.last_count = count;
  // Frame 20000 due at timeline position 1,000,000 gives -980000, so position 1,000,010 reads ring
  // frame 20010.
  const double f = static_cast<double>(pos) - static_cast<double>(time_ns) * 48000.0 / 1e9;
  if (!slot.anchored) {
    slot.anchor = round_frames(f);
    slot.anchored = true;
  } else if (std::fabs(f - static_cast<double>(slot.anchor)) <= 1.0) {
    slot.pending = false;
  } else {
    const std::int64_t a = round_frames(f);
    if (slot.pending && std::llabs(a - slot.pending_anchor) <= 1) {
      slot.anchor = a;
      slot.pending = false;
    } else {
      slot.pending_anchor = a;
      slot.pending = true;
    }
  }
  const std::int64_t first = position + slot.anchor;
  // The lower bound of 0 also keeps the modulo below from seeing a negative index.
  const std::int64_t oldest = std::max<std::int64_t>(0, count - src.capacity + kSafety);
  for (int j = 0; j < frames; ++j) {
    const std::int64_t index = first + j;
    if (index < oldest || index >= count) continue;
    const float* frame = src.ring + 2 * (index % src.capacity);
    out[2 * j] += gain * frame[0];
    out[2 * j + 1] += gain * frame[1];
  }
}

void playback_mix_block(PlaybackMixer& m, std::int64_t position, int frames, float* out) {
  std::memset(out, 0, sizeof(float) * 2 * static_cast<std::size_t>(frames));
  // The exchange takes a request exactly once; one that arrives during a tone sets the remaining
  // length anew.
  const std::int64_t request = m.tone_request.exchange(-1);
  if (request >= 0) m.tone_left = request;
  if (m.tone_left > 0) {
    tone(m, frames, out);
    return;
  }
  for (int i = 0; i < m.used_slots && i < kPlaybackSlots; ++i) {
    const PlaybackLane& lane = m.lanes[static_cast<std::size_t>(i)];
    if (lane.enabled && lane.gain > 0) playback_mix_slot(m.slots[static_cast<std::size_t>(i)], position, frames, lane.gain, out);
  }
  limit(m, frames, out);
}

}  // namespace kvoutput
