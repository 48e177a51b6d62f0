/*
 * Turns blocks of sound samples into a ring of mean magnitudes, one per millisecond, and reads
 * windows back out. Adding gathers a sum and count for the millisecond in progress and writes its
 * slot once a later millisecond begins, so readers get closed milliseconds only.
 */
#include "plugin/card/level_envelope.h"

#include <cmath>

namespace kvcard {
namespace {

// C++ remainders keep the sign of the dividend, so -1 gives -1 and is moved to slot 16383.
std::size_t slot(std::int64_t ms) {
  const std::int64_t m = ms % kEnvelopeSlots;
  return static_cast<std::size_t>(m < 0 ? m + kEnvelopeSlots : m);
}

}  // namespace

void LevelEnvelope::reset() {
  filling = false;
  filling_ms = first_ms = last_ms = 0;
  sum = 0;
  count = 0;
}

void level_envelope_add(LevelEnvelope& e, int rate, std::int64_t timestamp_ns, const float* samples,
                        std::uint32_t frames) {
  if (samples == nullptr || frames == 0 || rate <= 0) return;
  const std::int64_t start_ms = timestamp_ns / 1'000'000;
  // A jump in the stamps (a new stream, a paused source) starts again rather than filling the gap.
  if (e.filling && (start_ms < e.filling_ms - 50 || start_ms > e.filling_ms + 2000)) e.reset();
  for (std::uint32_t k = 0; k < frames; ++k) {
    // Worked out from the block's stamp for each sample, so rounding does not add up: at 48 kHz
    // sample 47 is still in the first millisecond and sample 48 opens the next.
    const std::int64_t t = (timestamp_ns + static_cast<std::int64_t>(k) * 1'000'000'000ll / rate) / 1'000'000;
    if (!e.filling) {
      e.filling = true;
      e.filling_ms = e.first_ms = e.last_ms = t;
      e.sum = 0;
      e.count = 0;
    } else if (t > e.filling_ms) {
      e.ring[slot(e.filling_ms)] = e.count > 0 ? static_cast<float>(e.sum / static_cast<double>(e.count)) : 0.0f;
      // Skipped milliseconds are overwritten, or values from an earlier lap of the ring would show
      // there.
      for (std::int64_t m = e.filling_ms + 1; m < t; ++m) e.ring[slot(m)] = 0.0f;
      e.last_ms = e.filling_ms = t;
      e.sum = 0;
      e.count = 0;
    }
    const float v = samples[k];
    // A broken sample (NaN, infinite) counts as silence rather than poisoning a whole second.
    e.sum += std::isfinite(v) ? std::fabs(v) : 0.0;
    ++e.count;
  }
}

bool level_envelope_read(const LevelEnvelope& e, std::int64_t end_ms, int count, float* out) {
  if (!e.filling || count <= 0 || count > kEnvelopeWindowMax || out == nullptr) return false;
  if (end_ms - count < e.first_ms || end_ms > e.last_ms) return false;
  for (int i = 0; i < count; ++i) out[i] = e.ring[slot(end_ms - count + i)];
  return true;
}

double level_db(const float* values, int count) {
  if (values == nullptr || count <= 0) return -120.0;
  double sq = 0;
  for (int i = 0; i < count; ++i) sq += static_cast<double>(values[i]) * values[i];
  sq /= count;
  // Written as a negation so that a NaN mean also gives the floor.
  if (!(sq > 0)) return -120.0;
  return std::fmax(-120.0, 10.0 * std::log10(sq));
}

}  // namespace kvcard
