#include "receiver/timing/resampler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>
#include <vector>

namespace kvcapture {
namespace {

constexpr double k_pi = 3.14159265358979323846;
constexpr std::int64_t k_t0 = 500'000'000'000;  // local time of the first input sample
constexpr int k_block = 1024;

// The interpolation computed in double from the same formula, for any input position.
struct Reference {
  std::vector<double> table;  // 257 x 32
  explicit Reference(double cutoff) : table(257 * 32) {
    auto i0 = [](double x) {
      double s = 0, t = 1;
      for (int k = 0; k < 30; ++k) {
        if (k) t *= x / 2 / k;
        s += t * t;
      }
      return s;
    };
    for (int p = 0; p < 257; ++p) {
      double sum = 0;
      for (int k = 0; k < 32; ++k) {
        double f = (k - 15) - p / 256.0;
        double s = f == 0 ? cutoff : std::sin(cutoff * k_pi * f) / (k_pi * f);
        double w = std::fabs(f) < 16 ? i0(8 * std::sqrt(1 - (f / 16) * (f / 16))) / i0(8) : 0;
        table[p * 32 + k] = s * w;
        sum += s * w;
      }
      for (int k = 0; k < 32; ++k) table[p * 32 + k] /= sum;
    }
  }
  double at(const std::vector<float>& in, double pos) const {
    const auto i = static_cast<std::int64_t>(std::floor(pos));
    const double x = (pos - i) * 256;
    const int phase = static_cast<int>(std::floor(x));
    const double frac = x - phase;
    double a = 0, b = 0;
    for (int k = 0; k < 32; ++k) {
      const double v = in[static_cast<std::size_t>(i - 15 + k)];
      a += v * table[phase * 32 + k];
      b += v * table[(phase + 1) * 32 + k];
    }
    return a * (1 - frac) + b * frac;
  }
};

std::int64_t round_ns(double x) { return static_cast<std::int64_t>(std::llround(x)); }

// Writes `blocks` contiguous blocks of a signal and reads everything that can be read.
struct Track {
  Resampler r;
  int rate;
  double slope;
  std::vector<float> input;  // channel 0; channel 1 carries its negative
  std::vector<float> out0, out1;
  std::vector<std::int64_t> out_time;
  int written_blocks = 0;

  Track(int rate_, double slope_ = 1.0, int out_rate = k_output_rate) : rate(rate_), slope(slope_) {
    EXPECT_EQ(resampler_init(r, 2, rate, out_rate), 0);
  }
  ~Track() { resampler_free(r); }
  double period() const { return 1e9 * slope / rate; }
  std::int64_t block_time(int k) const { return k_t0 + round_ns(static_cast<double>(k) * k_block * period()); }

  void write_block(const std::function<float(std::int64_t)>& signal, std::int64_t t) {
    std::vector<float> a(k_block), b(k_block);
    for (int j = 0; j < k_block; ++j) {
      a[j] = signal(static_cast<std::int64_t>(input.size()));
      b[j] = -a[j];
      input.push_back(a[j]);
    }
    const float* planes[2] = {a.data(), b.data()};
    resampler_write(r, planes, k_block, t, slope);
    ++written_blocks;
  }
  void write(const std::function<float(std::int64_t)>& signal, int blocks) {
    for (int k = 0; k < blocks; ++k) write_block(signal, block_time(written_blocks));
  }
  int read_all() {
    int total = 0;
    for (;;) {
      float a[2048], b[2048];
      float* planes[2] = {a, b};
      std::int64_t first = 0;
      const int n = resampler_read(r, planes, 2048, first);
      if (n == 0) break;
      EXPECT_EQ(first, r.output_start + round_ns(static_cast<double>(out0.size()) * 1e9 / r.out_rate));
      for (int j = 0; j < n; ++j) {
        out0.push_back(a[j]);
        out1.push_back(b[j]);
        out_time.push_back(r.output_start + round_ns(static_cast<double>(out0.size() - 1) * 1e9 / r.out_rate));
      }
      total += n;
    }
    return total;
  }
};

float sine_at(double freq, int rate, std::int64_t i) { return static_cast<float>(0.5 * std::sin(2 * k_pi * freq * i / rate)); }

// Output against the double reference and against the ideal signal at the output's times.
void check_against_reference(const Track& t, double cutoff, double freq, double ideal_tolerance) {
  Reference ref(cutoff);
  ASSERT_GT(t.out0.size(), 1000u);
  double worst_ref = 0, worst_ideal = 0;
  for (std::size_t n = 0; n < t.out0.size(); ++n) {
    const double pos = static_cast<double>(t.out_time[n] - k_t0) / t.period();
    worst_ref = std::max(worst_ref, std::fabs(t.out0[n] - ref.at(t.input, pos)));
    worst_ideal = std::max(worst_ideal, std::fabs(t.out0[n] - 0.5 * std::sin(2 * k_pi * freq * pos / t.rate)));
    ASSERT_EQ(t.out1[n], -t.out0[n]) << n;
  }
  EXPECT_LT(worst_ref, 2e-6);
  EXPECT_LT(worst_ideal, ideal_tolerance);
}

TEST(Resampler, ContiguousBlocksComeOutDelayedBySixteenSamples) {
  Track t(48000);
  t.write([](std::int64_t i) { return sine_at(1000, 48000, i); }, 40);
  const int n = t.read_all();
  EXPECT_EQ(t.r.output_start, k_t0 + round_ns(16 * 1e9 / 48000));
  // Everything but the filter's look-ahead comes out.
  EXPECT_EQ(n, 40 * k_block - 16 - 257 + 1);
  check_against_reference(t, 0.95, 1000, 2e-3);
  for (int j = 0; j < n; ++j) ASSERT_NEAR(t.out0[j], t.input[16 + j], 2e-3) << j;
  EXPECT_EQ(t.r.gaps_filled, 0);
  EXPECT_EQ(t.r.resets, 0);
  EXPECT_EQ(t.r.backward_steps, 0);
}

TEST(Resampler, GapsFillWithSilenceBehindFades) {
  Track t(48000);
  auto ones = [](std::int64_t) { return 1.0f; };
  t.write(ones, 1);
  t.write_block(ones, t.block_time(1) + 10'000'000);  // 10 ms late
  EXPECT_EQ(t.r.gaps_filled, 1);
  EXPECT_EQ(t.r.filled, 1024 + 480 + 1024);
  const float* b = t.r.buffer[0].get();
  for (int j = 0; j < 240; ++j) ASSERT_FLOAT_EQ(b[1024 - 240 + j], (239.0f - j) / 240) << j;
  EXPECT_FLOAT_EQ(b[1024 - 241], 1.0f);
  for (int j = 1024; j < 1504; ++j) ASSERT_EQ(b[j], 0.0f) << j;
  for (int j = 0; j < 240; ++j) ASSERT_FLOAT_EQ(b[1504 + j], (j + 1.0f) / 240) << j;
  EXPECT_FLOAT_EQ(b[1504 + 240], 1.0f);
  EXPECT_EQ(t.r.fade_in_left, 0);
}

// A clock move from a local time on: the held samples of that time and later go later behind
// faded silence, what output already read keeps its place, and the next block joins without a gap.
TEST(Resampler, DelayFromMovesOnlyTheHeldSamplesFromThatTime) {
  constexpr std::int64_t by = 10'000'000;  // 480 samples at 48 kHz
  struct Case {
    const char* what;
    bool read_first;     // output has read up to the look-ahead
    int from_sample;     // input index of `from`
    std::int64_t put_in;  // silent samples expected
    int at;              // where they start (input index)
  } cases[] = {
      {"nothing read yet: from the sample of that time", false, 1500, 480, 1500},
      {"nothing read yet, a time before the first sample: all of it", false, -100, 480, 0},
      {"read up to the look-ahead: past the samples read and a short fade", true, 100, 480, 2 * k_block - 257 + 17 + 32},
      {"a time past the held samples: nothing (the next block's gap is filled)", false, 2 * k_block + 10, 0, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Track t(48000);
    auto ones = [](std::int64_t) { return 1.0f; };
    t.write(ones, 2);
    if (k.read_first) t.read_all();
    const std::int64_t from = k_t0 + round_ns(k.from_sample * 1e9 / 48000);
    const std::int32_t filled = t.r.filled;
    ASSERT_EQ(resampler_delay_from(t.r, from, by), k.put_in);
    EXPECT_EQ(t.r.filled, filled + k.put_in);
    if (k.put_in == 0) continue;
    const float* b = t.r.buffer[0].get();
    const std::int64_t i = k.at - t.r.discarded;
    for (std::int64_t j = i; j < i + k.put_in; ++j) ASSERT_EQ(b[j], 0.0f) << j;
    EXPECT_FLOAT_EQ(b[i + k.put_in], 1.0f / 240);  // fading in again
    if (k.at > 0) EXPECT_FLOAT_EQ(b[i - 1], 0.0f);  // faded out before
    // The next block, at its time on the moved clock, joins what is held without a gap.
    t.write_block(ones, t.block_time(2) + by);
    EXPECT_EQ(t.r.gaps_filled, 0);
    EXPECT_EQ(t.r.resets, 0);
  }
  // A move that would not fit into the buffer, or no move at all, changes nothing.
  Track t(48000);
  t.write([](std::int64_t) { return 1.0f; }, 2);
  EXPECT_EQ(resampler_delay_from(t.r, k_t0, 10'000'000'000), 0);
  EXPECT_EQ(resampler_delay_from(t.r, k_t0, 0), 0);
  EXPECT_EQ(t.r.filled, 2 * k_block);
}

TEST(Resampler, GapClasses) {
  enum Outcome { absorb, fill, reset };
  struct Case {
    double gap_ms;
    Outcome outcome;
  } cases[] = {{1, absorb},    {2, absorb},   {2.1, fill},   {10, fill},    {999, fill}, {1000, reset},
               {600000, reset}, {-19.9, absorb}, {-20, reset}, {-25, reset}, {-600000, reset}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.gap_ms);
    Track t(50000);  // 20 us a sample: block times are exact, so the bounds are too
    auto ones = [](std::int64_t) { return 1.0f; };
    t.write(ones, 2);
    const std::int64_t base = t.r.base_time;
    const std::int64_t at = t.block_time(2) + round_ns(c.gap_ms * 1e6);
    t.write_block(ones, at);
    EXPECT_EQ(t.r.gaps_filled, c.outcome == fill ? 1 : 0);
    EXPECT_EQ(t.r.resets, c.outcome == reset ? 1 : 0);
    if (c.outcome != reset) {
      EXPECT_DOUBLE_EQ(t.r.last_gap, round_ns(c.gap_ms * 1e6));
    }
    if (c.outcome == fill) {
      EXPECT_EQ(t.r.written, 3 * k_block + round_ns(c.gap_ms * 1e6 / 20000));
    }
    if (c.outcome == absorb) {
      EXPECT_EQ(t.r.base_time, base + round_ns(0.02 * c.gap_ms * 1e6));
      EXPECT_EQ(t.r.written, 3 * k_block);
    }
    if (c.outcome == reset) {  // the block starts a fresh timeline
      EXPECT_EQ(t.r.written, k_block);
      EXPECT_EQ(t.r.base_time, at);
      EXPECT_EQ(t.r.discarded, 0);
    }
  }
}

TEST(Resampler, SlowerSenderIsFollowedWithoutGaps) {
  // The sender's samples are 0.01 % longer in local time: the output keeps the local rate.
  Track t(48000, 1.0001);
  double produced = 0;
  for (int k = 0; k < 30 * 48000 / k_block; ++k) {
    t.write([](std::int64_t i) { return sine_at(997, 48000, i); }, 1);
    produced += t.read_all() > 0;
  }
  EXPECT_EQ(t.r.gaps_filled, 0);
  EXPECT_EQ(t.r.resets, 0);
  EXPECT_EQ(t.r.backward_steps, 0);
  check_against_reference(t, 0.95, 997, 2e-3);
  const double consumed = t.r.last_position - 15;
  EXPECT_NEAR(consumed / static_cast<double>(t.r.output_count), 1 / 1.0001, 2e-7);
  // Old input is let go as it is used: the buffer never holds more than a few blocks.
  EXPECT_LT(t.r.filled, 4 * k_block);
}

TEST(Resampler, SlopeChangeRebasesWithoutAStep) {
  Track t(48000);
  auto tone = [](std::int64_t i) { return sine_at(1000, 48000, i); };
  std::int64_t at = k_t0;
  for (int k = 0; k < 200; ++k) {
    t.slope = k < 100 ? 1.0 : 1.0003;  // the stream clock's servo changes its slope
    t.write_block(tone, at);
    at += round_ns(k_block * t.period());
    t.read_all();
  }
  EXPECT_EQ(t.r.gaps_filled, 0);
  EXPECT_EQ(t.r.resets, 0);
  EXPECT_EQ(t.r.backward_steps, 0);
  ASSERT_GT(t.out0.size(), 150u * k_block);
  // A 1 kHz tone of amplitude 0.5 moves at most 0.066 between 48 kHz samples; a step in the
  // timeline would show as a larger jump.
  float worst = 0;
  for (std::size_t n = 1; n < t.out0.size(); ++n) worst = std::max(worst, std::fabs(t.out0[n] - t.out0[n - 1]));
  EXPECT_LT(worst, 0.067f);
}

TEST(Resampler, ReadsStopAtTheLookAheadAndChangeNothing) {
  Track t(48000);
  float a[64], b[64];
  float* planes[2] = {a, b};
  std::int64_t first = 0;
  EXPECT_EQ(resampler_read(t.r, planes, 64, first), 0);  // nothing held
  std::vector<float> few(200, 0.5f), neg(200, -0.5f);
  const float* in[2] = {few.data(), neg.data()};
  resampler_write(t.r, in, 200, k_t0, 1.0);
  EXPECT_EQ(resampler_read(t.r, planes, 64, first), 0);
  t.write([](std::int64_t) { return 0.25f; }, 2);
  t.read_all();
  const Resampler& r = t.r;
  const std::int64_t count = r.output_count;
  const double last = r.last_position;
  EXPECT_EQ(resampler_read(t.r, planes, 64, first), 0);
  EXPECT_EQ(r.output_count, count);
  EXPECT_EQ(r.last_position, last);
  EXPECT_EQ(r.backward_steps, 0);
}

TEST(Resampler, InitRefusesBadShapes) {
  Resampler r;
  EXPECT_EQ(resampler_init(r, 9, 48000), -1);
  EXPECT_EQ(resampler_init(r, 0, 48000), -1);
  EXPECT_EQ(resampler_init(r, 2, 0), -1);
  EXPECT_EQ(resampler_init(r, 2, -44100), -1);
  EXPECT_EQ(r.channels, 0);
  EXPECT_EQ(r.buffer[0], nullptr);
  EXPECT_EQ(resampler_init(r, 8, 48000), 0);
  EXPECT_NE(r.buffer[7], nullptr);
  resampler_free(r);
  EXPECT_EQ(r.buffer[0], nullptr);
}

TEST(Resampler, GarbageBlocksAndSlopesLeaveTheTimelineAlone) {
  Track t(48000);
  t.write([](std::int64_t) { return 0.5f; }, 2);
  const Resampler& r = t.r;
  const double period = r.input_period;
  const std::int64_t base = r.base_time;
  std::vector<float> big(k_resampler_buffer + 1, 0.1f);
  const float* planes[2] = {big.data(), big.data()};
  resampler_write(t.r, planes, k_resampler_buffer + 1, t.block_time(2), 1.0);
  EXPECT_EQ(r.written, 2 * k_block);
  EXPECT_EQ(r.filled, 2 * k_block);
  EXPECT_EQ(r.buffer[0][0], 0.5f);  // held input survives
  for (double slope : {std::nan(""), static_cast<double>(INFINITY), -1.0, 0.0, 1e9}) {
    resampler_write(t.r, planes, k_block, t.block_time(t.written_blocks), slope);
    ++t.written_blocks;
    EXPECT_EQ(r.input_period, period);
    EXPECT_EQ(r.resets, 0);
  }
  EXPECT_EQ(r.base_time, base);
  resampler_write(t.r, nullptr, k_block, t.block_time(t.written_blocks), 1.0);
  resampler_write(t.r, planes, 0, t.block_time(t.written_blocks), 1.0);
  EXPECT_EQ(r.written, 7 * k_block);
}

TEST(Resampler, OversizeBlockCanEmptyTheBuffer) {
  // The plug-in's rule: the block is placed on the time line, empties the buffer and is not kept.
  Track t(48000);
  t.r.oversize_empties = true;
  t.write([](std::int64_t) { return 0.5f; }, 2);
  std::vector<float> big(k_resampler_buffer + 1, 0.1f);
  const float* planes[2] = {big.data(), big.data()};
  resampler_write(t.r, planes, k_resampler_buffer + 1, t.block_time(2), 1.0);
  EXPECT_EQ(t.r.filled, 0);
  EXPECT_EQ(t.r.written, 2 * k_block);
  EXPECT_EQ(t.r.discarded, 2 * k_block);
  EXPECT_EQ(t.r.resets, 0);
  float a[64], b[64];
  float* out[2] = {a, b};
  std::int64_t first = 0;
  EXPECT_EQ(resampler_read(t.r, out, 64, first), 0);
  // The next block, four seconds of input later, starts over.
  t.write_block([](std::int64_t) { return 0.25f; }, t.block_time(2) + 4 * 1'000'000'000LL);
  EXPECT_EQ(t.r.resets, 1);
  EXPECT_EQ(t.r.filled, k_block);
}

TEST(Resampler, A44100TrackBecomes48000) {
  Track t(44100);
  t.write([](std::int64_t i) { return sine_at(1000, 44100, i); }, 44);  // about 1 s
  const int n = t.read_all();
  const double span_s = static_cast<double>(44 * k_block) / 44100;
  EXPECT_NEAR(n, span_s * 48000, 330);  // less only the look-ahead and the filter's first half
  EXPECT_EQ(t.r.out_rate, 48000);
  check_against_reference(t, 0.95, 1000, 2e-3);
  // The output runs at the local clock: one second of output spans one second of local time.
  EXPECT_EQ(t.out_time[48000] - t.out_time[0], 1'000'000'000);
}

TEST(Resampler, DownsamplingRemovesWhatTheOutputCannotCarry) {
  for (double freq : {1000.0, 40000.0}) {
    SCOPED_TRACE(freq);
    Track t(96000);
    t.write([freq](std::int64_t i) { return sine_at(freq, 96000, i); }, 40);
    t.read_all();
    check_against_reference(t, 0.95 * 48000 / 96000, freq, freq < 20000 ? 2e-3 : 1.0);
    double energy = 0;
    for (float v : t.out0) energy += v * v;
    const double rms = std::sqrt(energy / static_cast<double>(t.out0.size()));
    if (freq < 20000)
      EXPECT_NEAR(rms, 0.5 / std::sqrt(2), 0.01);
    else
      EXPECT_LT(rms, 0.005);  // would alias to 8 kHz at full strength
  }
}

// The interpolation as two full 32-tap sums in float, one per phase, blended afterwards: the
// straightforward form the resampler's arithmetic must keep matching.
float two_phase_sample(const float* table, const std::vector<float>& in, double pos) {
  const auto i = static_cast<std::int64_t>(std::floor(pos));
  const double x = (pos - static_cast<double>(i)) * 256.0;
  const int phase = std::clamp(static_cast<int>(std::floor(x)), 0, 255);
  const float frac = static_cast<float>(x - phase);
  float a = 0, b = 0;
  for (int k = 0; k < 32; ++k) {
    const float v = in[static_cast<std::size_t>(i - 15 + k)];
    a += v * table[phase * 32 + k];
    b += v * table[(phase + 1) * 32 + k];
  }
  return a * (1.0f - frac) + b * frac;
}

TEST(Resampler, MatchesTheTwoPhaseSumsOnASweepAndOnNoise) {
  std::mt19937 gen(11);
  std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
  const std::function<float(std::int64_t)> signals[] = {
      // 20 Hz to 20 kHz over the second, nearly full scale
      [](std::int64_t i) {
        const double t = static_cast<double>(i) / 48000;
        return static_cast<float>(0.9 * std::sin(2 * k_pi * (20 * t + 0.5 * (20000 - 20) * t * t)));
      },
      [&](std::int64_t) { return noise(gen); },
  };
  for (int rate : {48000, 44100}) {
    for (const auto& signal : signals) {
      SCOPED_TRACE(rate);
      Track t(rate, 1.0001);
      t.write(signal, rate / k_block);
      t.read_all();
      ASSERT_GT(t.out0.size(), static_cast<std::size_t>(rate) * 9 / 10);
      double worst = 0;
      for (std::size_t n = 0; n < t.out0.size(); ++n) {
        const double pos = static_cast<double>(t.out_time[n] - k_t0) / t.period();
        worst = std::max(worst, std::fabs(double{t.out0[n]} - two_phase_sample(t.r.table, t.input, pos)));
        ASSERT_EQ(t.out1[n], -t.out0[n]) << n;
      }
      EXPECT_LT(worst, 1e-6);
    }
  }
}

TEST(Resampler, BesselSeries) {
  EXPECT_DOUBLE_EQ(bessel_i0(0), 1.0);
  EXPECT_NEAR(bessel_i0(8), 427.56411572180478, 1e-9);
}

}  // namespace
}  // namespace kvcapture
