#include "receiver/timing/resampler.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>

#include "receiver/core/vector_clones.h"

namespace kvcapture {
namespace {

constexpr double k_pi = 3.14159265358979323846;
constexpr double k_cutoff = 0.95;
constexpr int k_fade = 240;
constexpr int k_cut_fade = 32;  // the shortest fade into the silence of a clock move
constexpr int k_left_taps = 15;
constexpr int k_look_ahead = 257;
constexpr int k_keep_behind = 32;
constexpr double k_fill_min = 2'000'000;
constexpr double k_fill_max = 1'000'000'000;
constexpr double k_overlap_max = -20'000'000;
constexpr double k_absorb = 0.02;

std::int64_t nearest(double x) {
  if (std::isnan(x)) return 0;
  // Halves away from zero, as std::round, but inline: the cut-off part of a double is exact.
  double r = std::trunc(x);
  if (std::fabs(x - r) >= 0.5) r += std::copysign(1.0, x);
  if (r >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
  if (r <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(r);
}

// Built once by whichever thread needs it first (two listener threads may start at once), then
// only read.
const float* standard_table() {
  static float table[k_filter_phases * k_filter_taps];
  static std::once_flag built;
  std::call_once(built, [] { build_filter_table(table, k_cutoff); });
  return table;
}

// Clears the timeline and the held samples but keeps the buffers, the rates and the counters.
void restart(Resampler& r) {
  for (int c = 0; c < r.channels; ++c) std::fill_n(r.buffer[c].get(), r.filled, 0.0f);
  r.discarded = 0;
  r.filled = 0;
  r.written = 0;
  r.base_index = 0;
  r.base_time = 0;
  r.input_period = 1e9 / r.rate;
  r.last_gap = 0;
  r.last_residual = 0;
  r.reading = false;
  r.output_start = 0;
  r.output_count = 0;
  r.last_position = 0;
  r.fade_in_left = 0;
}

// Appends `count` samples (silence without planes); false when the block cannot fit at all.
bool append(Resampler& r, const float* const* planes, std::int64_t count) {
  if (count < 0) return false;
  if (count > k_resampler_buffer && !r.oversize_empties) return false;
  std::int64_t drop = 0;
  if (r.reading) drop = std::max<std::int64_t>(0, static_cast<std::int64_t>(std::floor(r.last_position)) - k_keep_behind - r.discarded);
  if (r.filled + count - drop > k_resampler_buffer) drop = r.filled + count - k_resampler_buffer;
  drop = std::min<std::int64_t>(drop, r.filled);
  if (drop > 0) {
    for (int c = 0; c < r.channels; ++c) {
      float* b = r.buffer[c].get();
      std::memmove(b, b + drop, static_cast<std::size_t>(r.filled - drop) * sizeof(float));
    }
    r.filled -= static_cast<std::int32_t>(drop);
    r.discarded += drop;
  }
  if (count > k_resampler_buffer) return false;  // the buffer is empty now; nothing fits
  for (int c = 0; c < r.channels; ++c) {
    float* dst = r.buffer[c].get() + r.filled;
    if (planes)
      std::memcpy(dst, planes[c], static_cast<std::size_t>(count) * sizeof(float));
    else
      std::fill_n(dst, count, 0.0f);
  }
  r.filled += static_cast<std::int32_t>(count);
  r.written += count;
  return true;
}

std::int64_t output_time(const Resampler& r, std::int64_t n) {
  return r.output_start + nearest(static_cast<double>(n) * 1e9 / r.out_rate);
}

}  // namespace

double bessel_i0(double x) {
  double sum = 0, term = 1;  // term = (x/2)^k / k!
  for (int k = 0; k < 30; ++k) {
    if (k > 0) term *= (x / 2) / k;
    sum += term * term;
  }
  return sum;
}

void build_filter_table(float* table, double cutoff) {
  const double i0_beta = bessel_i0(8.0);
  for (int i = 0; i < k_filter_phases; ++i) {
    const double d = i / 256.0;
    double values[k_filter_taps], sum = 0;
    for (int k = 0; k < k_filter_taps; ++k) {
      const double f = (k - k_left_taps) - d;
      const double s = f == 0 ? cutoff : std::sin(cutoff * k_pi * f) / (k_pi * f);
      const double q = f / 16.0;
      const double w = std::fabs(f) < 16 ? bessel_i0(8.0 * std::sqrt(1 - q * q)) / i0_beta : 0.0;
      values[k] = s * w;
      sum += values[k];
    }
    for (int k = 0; k < k_filter_taps; ++k) table[i * k_filter_taps + k] = static_cast<float>(values[k] / sum);
  }
}

int resampler_init(Resampler& r, int channels, int rate, int out_rate) {
  resampler_free(r);
  if (channels < 1 || channels > k_resampler_max_channels || rate <= 0 || out_rate <= 0) return -1;
  if (rate > out_rate) {
    // Going down in rate, the filter must also remove what the output cannot carry.
    r.own_table.reset(new (std::nothrow) float[k_filter_phases * k_filter_taps]);
    if (!r.own_table) return -1;
    build_filter_table(r.own_table.get(), k_cutoff * out_rate / rate);
    r.table = r.own_table.get();
  } else {
    r.table = standard_table();
  }
  for (int c = 0; c < channels; ++c) {
    r.buffer[c].reset(new (std::nothrow) float[k_resampler_buffer]());
    if (!r.buffer[c]) {
      resampler_free(r);
      return -1;
    }
  }
  r.channels = channels;
  r.rate = rate;
  r.out_rate = out_rate;
  r.input_period = 1e9 / rate;
  return 0;
}

void resampler_free(Resampler& r) { r = Resampler{}; }

void resampler_write(Resampler& r, const float* const* planes, int n, std::int64_t t, double slope) {
  if (r.channels == 0 || !planes || n <= 0 || (n > k_resampler_buffer && !r.oversize_empties)) return;
  // The stream clock keeps its slope within a few hundred ppm of 1; anything else is garbage, and
  // the present timing is kept.
  double p = slope * 1e9 / r.rate;
  if (!std::isfinite(slope) || slope < 0.5 || slope > 2.0) p = r.written == 0 ? 1e9 / r.rate : r.input_period;

  bool first = r.written == 0;
  double remaining = 0;
  if (!first) {
    if (p != r.input_period) {
      const double old = r.input_period;
      const std::int64_t new_base =
          r.reading ? output_time(r, r.output_count)
                    : r.base_time + nearest((static_cast<double>(r.written) - r.base_index) * old);
      r.base_index += static_cast<double>(new_base - r.base_time) / old;
      r.base_time = new_base;
      r.input_period = p;
    }
    const double gap = static_cast<double>(t) - ((static_cast<double>(r.written) - r.base_index) * p + static_cast<double>(r.base_time));
    r.last_gap = gap;
    if (gap > k_fill_min && gap < k_fill_max) {
      const std::int64_t k = nearest(gap / p);
      const int m = std::min(k_fade, r.filled);
      for (int c = 0; c < r.channels; ++c) {
        float* tail = r.buffer[c].get() + r.filled - m;
        for (int j = 0; j < m; ++j) tail[j] *= static_cast<float>(m - 1 - j) / m;
      }
      append(r, nullptr, k);
      ++r.gaps_filled;
      r.fade_in_left = k_fade;
      remaining = gap - static_cast<double>(k) * p;
    } else if (gap > k_overlap_max && gap <= k_fill_min) {
      remaining = gap;
    } else {
      ++r.resets;
      restart(r);
      first = true;
    }
  }
  if (first) {
    r.input_period = p;
    r.base_index = 0;
    r.base_time = t;
  } else {
    r.last_residual = remaining;
    r.base_time += nearest(k_absorb * remaining);
  }
  if (!append(r, planes, n)) return;
  if (r.fade_in_left > 0) {
    const int count = std::min(r.fade_in_left, n);
    const int from = k_fade - r.fade_in_left;
    for (int c = 0; c < r.channels; ++c) {
      float* block = r.buffer[c].get() + r.filled - n;
      for (int j = 0; j < count; ++j) block[j] *= static_cast<float>(from + j + 1) / k_fade;
    }
    r.fade_in_left -= count;
  }
}

std::int64_t resampler_delay_from(Resampler& r, std::int64_t from, std::int64_t by) {
  if (r.channels == 0 || r.filled == 0 || by <= 0 || r.input_period <= 0) return 0;
  const double p = r.input_period;
  const double pos = static_cast<double>(from - r.base_time) / p + r.base_index;
  if (!std::isfinite(pos)) return 0;
  // What output produced so far read reaches up to the last position's right-hand taps.
  const std::int64_t used = r.reading ? static_cast<std::int64_t>(std::floor(r.last_position)) + k_filter_taps - k_left_taps
                                      : r.discarded;
  const std::int64_t end = r.discarded + r.filled;
  // Once output reads, the cut into silence is made a little later than what output used, so that
  // the sound before it can still fade out (else it would click).
  const std::int64_t earliest = r.reading ? used + k_cut_fade : r.discarded;
  const std::int64_t at = std::max<std::int64_t>(static_cast<std::int64_t>(std::ceil(pos)), earliest);
  if (at >= end) return 0;
  const std::int64_t k = nearest(static_cast<double>(by) / p);
  if (k <= 0 || r.filled + k > k_resampler_buffer) return 0;
  const std::int64_t i = at - r.discarded, tail = r.filled - i;
  const int fade_out = static_cast<int>(std::min<std::int64_t>(k_fade, at - (r.reading ? used : r.discarded)));
  const int fade_in = static_cast<int>(std::min<std::int64_t>(k_fade, tail));
  for (int c = 0; c < r.channels; ++c) {
    float* b = r.buffer[c].get();
    std::memmove(b + i + k, b + i, static_cast<std::size_t>(tail) * sizeof(float));
    std::fill_n(b + i, k, 0.0f);
    for (int j = 0; j < fade_out; ++j) b[i - fade_out + j] *= static_cast<float>(fade_out - 1 - j) / fade_out;
    for (int j = 0; j < fade_in; ++j) b[i + k + j] *= static_cast<float>(j + 1) / k_fade;
  }
  r.filled += static_cast<std::int32_t>(k);
  r.written += k;
  return k;
}

namespace {

// One channel's output sample: the kernel over 32 contiguous input samples, as eight running sums
// whose lanes the compiler maps onto vector registers.
inline float lanes_sum(const float (&acc)[8]) {
  return ((acc[0] + acc[4]) + (acc[1] + acc[5])) + ((acc[2] + acc[6]) + (acc[3] + acc[7]));
}

inline float dot_taps(const float* in, const float* kernel) {
  float acc[8];
  for (int j = 0; j < 8; ++j)
    acc[j] = in[j] * kernel[j] + in[8 + j] * kernel[8 + j] + in[16 + j] * kernel[16 + j] + in[24 + j] * kernel[24 + j];
  return lanes_sum(acc);
}

// The output loop of resampler_read. Each output sample gets one kernel, the two adjacent phases of
// the table blended by the fraction, which every channel then shares: the same result as blending
// two full sums, at half the multiplications.
KV_VECTOR_CLONES
int KV_VECTOR_NAME(produce)(Resampler& r, float* const* out, int max) {
  const std::int64_t end = r.discarded + r.filled;
  int produced = 0;
  alignas(32) float kernel[k_filter_taps];
  // The input positions of a batch of output samples first, with their phases: each is a long chain
  // of dependent steps, and in a loop of their own the processor overlaps many of them.
  constexpr int k_batch = 64;
  double positions[k_batch];
  std::int64_t indexes[k_batch];
  int phases[k_batch];
  float fracs[k_batch];
  int batch_start = 0, batch_end = 0;
  for (; produced < max; ++produced) {
    if (produced == batch_end) {
      batch_start = produced;
      batch_end = produced + std::min(k_batch, max - produced);
      // Multiplications by the periods' reciprocals instead of two divisions a sample (the
      // divisions were most of the loop's time): a time may round to the next nanosecond where
      // its exact value lies within the last bits of a half, and a position moves by a unit in its
      // last place; both are far below a sample. The times handed out stay output_time's.
      const double ns_per_output = 1e9 / r.out_rate;
      const double inputs_per_ns = 1.0 / r.input_period;
      for (int j = 0; j < batch_end - batch_start; ++j) {
        const std::int64_t n = r.output_count + batch_start + j;
        const std::int64_t t = r.output_start + nearest(static_cast<double>(n) * ns_per_output);
        const double pos = static_cast<double>(t - r.base_time) * inputs_per_ns + r.base_index;
        const double fl = std::floor(pos);
        const double x = (pos - fl) * 256.0;
        const int phase = std::clamp(static_cast<int>(std::floor(x)), 0, k_filter_phases - 2);
        positions[j] = pos;
        indexes[j] = static_cast<std::int64_t>(fl);
        phases[j] = phase;
        fracs[j] = static_cast<float>(x - phase);
      }
    }
    const int slot = produced - batch_start;
    const double pos = positions[slot];
    if (pos < r.last_position) {
      for (int c = 0; c < r.channels; ++c) out[c][produced] = 0.0f;
      ++r.backward_steps;
      continue;
    }
    const std::int64_t i = indexes[slot];
    if (i + k_look_ahead > end) break;
    if (i - k_left_taps < r.discarded) {
      for (int c = 0; c < r.channels; ++c) out[c][produced] = 0.0f;
    } else {
      const float frac = fracs[slot];
      const float keep = 1.0f - frac;
      const float* ta = r.table + phases[slot] * k_filter_taps;
      const float* tb = ta + k_filter_taps;
      const std::int64_t at = i - k_left_taps - r.discarded;
      if (r.channels == 2) {
        // Stereo, the media loop's case, in one pass over the eight lanes: the kernel stays in
        // registers.
        const float* in0 = r.buffer[0].get() + at;
        const float* in1 = r.buffer[1].get() + at;
        float a[8], b[8];
        for (int j = 0; j < 8; ++j) {
          const float k0 = ta[j] * keep + tb[j] * frac, k1 = ta[8 + j] * keep + tb[8 + j] * frac;
          const float k2 = ta[16 + j] * keep + tb[16 + j] * frac, k3 = ta[24 + j] * keep + tb[24 + j] * frac;
          a[j] = in0[j] * k0 + in0[8 + j] * k1 + in0[16 + j] * k2 + in0[24 + j] * k3;
          b[j] = in1[j] * k0 + in1[8 + j] * k1 + in1[16 + j] * k2 + in1[24 + j] * k3;
        }
        out[0][produced] = lanes_sum(a);
        out[1][produced] = lanes_sum(b);
      } else {
        for (int k = 0; k < k_filter_taps; ++k) kernel[k] = ta[k] * keep + tb[k] * frac;
        for (int c = 0; c < r.channels; ++c) out[c][produced] = dot_taps(r.buffer[c].get() + at, kernel);
      }
    }
    r.last_position = pos;
  }
  return produced;
}
KV_VECTOR_DISPATCH(int, produce, (Resampler& r, float* const* out, int max), (r, out, max))

}  // namespace

int resampler_read(Resampler& r, float* const* out, int max, std::int64_t& first_time) {
  if (r.filled == 0 || max <= 0 || !out) return 0;
  if (!r.reading) {
    r.output_start = r.base_time + nearest((static_cast<double>(r.discarded + 16) - r.base_index) * r.input_period);
    r.output_count = 0;
    r.reading = true;
    r.last_position = static_cast<double>(r.discarded + 16 - 1);
  }
  first_time = output_time(r, r.output_count);
  const int produced = produce(r, out, max);
  r.output_count += produced;
  return produced;
}

}  // namespace kvcapture
