#pragma once
// Turns decoded sound blocks, each with the local time of its first sample, into one continuous
// stream of 48 kHz samples timed by the local clock: it follows the sender's clock rate (the stream
// clock's slope) and the track's own sample rate, fills short network gaps with silence behind
// short fades, absorbs small timing errors slowly and starts over after large jumps.
#include <cstdint>
#include <memory>

namespace kvcapture {

inline constexpr int k_resampler_max_channels = 8;
inline constexpr std::int32_t k_resampler_buffer = 192'000;  // input samples held per channel
inline constexpr std::int32_t k_output_rate = 48'000;        // the rate every sound ring declares
inline constexpr int k_filter_phases = 257;
inline constexpr int k_filter_taps = 32;

struct Resampler {
  std::int32_t channels = 0;
  std::int32_t rate = 0;      // input sample rate (the decoded frame's)
  std::int32_t out_rate = 0;  // output sample rate
  std::unique_ptr<float[]> buffer[k_resampler_max_channels];
  std::int64_t discarded = 0;  // absolute input index of buffer position 0
  std::int32_t filled = 0;
  std::int64_t written = 0;  // input samples appended since init, silence included
  double base_index = 0;
  std::int64_t base_time = 0;
  double input_period = 0;  // local ns between two input samples
  double last_gap = 0;
  double last_residual = 0;  // the part of the last gap that no silence bridged
  bool reading = false;
  std::int64_t output_start = 0;
  std::int64_t output_count = 0;
  double last_position = 0;
  std::int32_t gaps_filled = 0;
  std::int32_t resets = 0;
  std::int32_t backward_steps = 0;
  std::int32_t fade_in_left = 0;
  // A block larger than the buffer: refused whole, keeping what is held (false), or placed on the
  // time line like any block and then emptying the buffer without being appended (true).
  bool oversize_empties = false;
  const float* table = nullptr;  // k_filter_phases x k_filter_taps
  std::unique_ptr<float[]> own_table;  // a lower cut-off when the input rate is above the output's
};

// 0, or -1 for channels outside 1..8, a rate of 0 or less, or no memory.
int resampler_init(Resampler& r, int channels, int rate, int out_rate = k_output_rate);
void resampler_free(Resampler& r);
// Appends one planar block whose first sample belongs at local time `t`; `slope` is the stream
// clock's local ns per stream ns. A block of more than 192,000 samples is never appended (see
// `oversize_empties`). A slope that is not finite or not within 0.5..2 is refused: the present
// timing is kept.
void resampler_write(Resampler& r, const float* const* planes, int n, std::int64_t t, double slope);
// The whole clock moved `by` ns later from local time `from` on: the held samples of that time and
// later go `by` later, silence (behind a short fade) taking their place; samples that output
// already used keep their times. Nothing happens when no held sample is that late (the next
// block's gap is then filled as any gap) or when the silence would not fit. The count of silent
// samples put in.
std::int64_t resampler_delay_from(Resampler& r, std::int64_t from, std::int64_t by);
// Up to `max` output samples per channel; `first_time` gets the local time of the first. Never
// blocks: 0 when fewer than 257 input samples lie ahead.
int resampler_read(Resampler& r, float* const* out, int max, std::int64_t& first_time);

// The interpolation table for a cut-off as a fraction of the input's Nyquist frequency.
void build_filter_table(float* table, double cutoff);
double bessel_i0(double x);

}  // namespace kvcapture
