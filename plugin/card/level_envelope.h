#pragma once
// A source's sound level, one value per millisecond of OBS's audio time: what the game sound watch
// compares and what tells whether a source is sounding now.
#include <cstdint>

namespace kvcard {

inline constexpr int kEnvelopeSlots = 16384;
// The longest window a read may ask for: a little less than the ring, so a window never reaches
// the slot being refilled.
inline constexpr int kEnvelopeWindowMax = 16284;

// Filled on OBS's audio thread under the card mutex; allocated once with its owner.
struct LevelEnvelope {
  float ring[kEnvelopeSlots] = {};  // slot = ms mod kEnvelopeSlots: mean |sample| of that ms
  bool filling = false;             // a millisecond is being filled
  std::int64_t filling_ms = 0, first_ms = 0, last_ms = 0;
  double sum = 0;
  std::int64_t count = 0;
  bool muted = false;  // as the source's audio last reported it
  void reset();
};

// Adds one block of samples (first channel) stamped `timestamp_ns` at `rate` Hz. A block more than
// 50 ms before or 2 s after the millisecond being filled starts the envelope again.
void level_envelope_add(LevelEnvelope& e, int rate, std::int64_t timestamp_ns, const float* samples,
                        std::uint32_t frames);
// The `count` values of [end_ms - count, end_ms): false unless the whole window was written and
// count is 1 to kEnvelopeWindowMax.
bool level_envelope_read(const LevelEnvelope& e, std::int64_t end_ms, int count, float* out);
// 10 log10 of the mean square of the values; -120 for none or silence.
double level_db(const float* values, int count);

}  // namespace kvcard
