/*
 * Finds flash onsets in a brightness series and 1 kHz beep onsets in a mono recording, then turns
 * the two lists into one picture delay. The detectors write times to the caller's array, stop at
 * out_max and return the count; the matcher subtracts such times, so both lists must share a
 * clock. Both beep detectors slide ToneWindow over the samples, keep one amplitude per sample, and
 * place an onset where the amplitude crosses half the beep's peak, corrected for the window's
 * length. No state outlives a call.
 */
#include "plugin/card/onsets.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <numbers>
#include <vector>

namespace kvcard {
namespace {

constexpr std::int64_t kMs = 1'000'000;

// The reason text of a failed match, cut to the record's 96 bytes.
template <typename... Args>
void set_why(BeepFlashMatch& r, const char* format, Args... args) {
  char text[200];
  std::snprintf(text, sizeof text, format, args...);
  // 95 characters and the terminator fill the 96 bytes; longer text is cut.
  std::snprintf(r.why, sizeof r.why, "%.95s", text);
}

std::int64_t round_ns(double ns) { return static_cast<std::int64_t>(std::llround(ns)); }

// The 1 kHz single-bin DFT over a sliding window: phases are taken modulo one second of samples so
// that the angle keeps its precision however long the recording is.
struct ToneWindow {
  const float* s;
  int rate;
  double w;
  double re = 0, im = 0, energy = 0;
  ToneWindow(const float* samples, int r) : s(samples), rate(r), w(2.0 * std::numbers::pi * 1000.0 / r) {}
  // Called with sign 1 when a sample enters the window and -1 when it leaves. The phase depends on
  // i alone, so leaving subtracts the same term that entering added.
  void add(std::int64_t i, double sign) {
    const double x = s[i];
    const double phi = static_cast<double>(i % rate) * w;
    re += sign * x * std::cos(phi);
    im += sign * x * std::sin(phi);
    energy += sign * x * x;
  }
  // A 1 kHz sine of amplitude 0.5 over 96 samples sums to a magnitude of 24, and 2 * 24 / 96 gives
  // back 0.5.
  double amplitude(int window) const { return 2.0 * std::sqrt(re * re + im * im) / window; }
};

}  // namespace

int compare_double(double a, double b) {
  if (a < b) return -1;
  if (b < a) return 1;
  return 0;
}

double median_of(const double* values, int n) {
  if (n <= 0 || values == nullptr) return 0;
  std::vector<double> copy(values, values + n);
  std::sort(copy.begin(), copy.end(), [](double a, double b) { return compare_double(a, b) < 0; });
  if (n % 2 == 1) return copy[n / 2];
  return (copy[n / 2 - 1] + copy[n / 2]) / 2.0;
}

int detect_flash_onsets(const std::int64_t* times, const double* values, int count, std::int64_t* out, int out_max) {
  if (times == nullptr || values == nullptr || out == nullptr || count < 2 || out_max <= 0) return 0;
  int found = 0;
  // Half the minimum lets the first sample pass the 600 ms test without overflowing the
  // subtraction.
  std::int64_t previous = std::numeric_limits<std::int64_t>::min() / 2;
  for (int k = 1; k < count && found < out_max; ++k) {
    const std::int64_t t = times[k];
    if (t - previous < 600 * kMs) continue;
    double sum = 0, squares = 0;
    int n = 0;
    // The baseline is the samples from 50 to just under 300 ms old; the newest are left out so
    // that a gradual rise does not lift it.
    for (int i = k - 1; i >= 0; --i) {
      const std::int64_t age = t - times[i];
      if (age >= 300 * kMs) break;
      if (age >= 50 * kMs) {
        sum += values[i];
        squares += values[i] * values[i];
        ++n;
      }
    }
    if (n <= 3) continue;
    const double m = sum / n;
    const double variance = std::max(squares / n - m * m, 0.0);
    const double sd = std::sqrt(variance);
    // A baseline of mean 10 and deviation 10 needs luma 60, a flat one at 10 needs 16. The negated
    // test also rejects NaN.
    if (!(values[k] - m >= std::max(5.0 * sd, 6.0))) continue;
    double peak = values[k];
    for (int i = k; i < count && times[i] - t < 200 * kMs; ++i) peak = std::max(peak, values[i]);
    // With mean 10 and peak 150 the level is 52. The onset moves back to the earliest sample of an
    // unbroken stretch at or above it, less than 100 ms before the trigger, or forward if the
    // trigger lies below it.
    const double level = m + 0.3 * (peak - m);
    int j = k;
    while (j > 0 && values[j - 1] >= level && t - times[j - 1] < 100 * kMs) --j;
    while (j < count && values[j] < level) ++j;
    if (j >= count) continue;  // a peak that only NaN luma reached: no time to report
    out[found++] = times[j];
    previous = times[j];
  }
  return found;
}

int detect_beep_edges(const float* samples, std::int64_t count, int rate, std::int64_t start_ns, std::int64_t* out,
                      int out_max) {
  if (samples == nullptr || out == nullptr || out_max <= 0 || rate <= 0) return 0;
  const int window = rate / 500;
  if (window <= 0 || count < 4ll * window) return 0;
  std::vector<double> env(static_cast<std::size_t>(count), 0.0);
  ToneWindow tone(samples, rate);
  double peak = 0;
  for (std::int64_t i = 0; i < count; ++i) {
    tone.add(i, 1.0);
    if (i >= window) tone.add(i - window, -1.0);
    if (i >= window - 1) {
      env[i] = tone.amplitude(window);
      if (env[i] > peak) peak = env[i];
    }
  }
  if (!(peak >= 0.0001)) return 0;
  std::vector<double> every16;
  every16.reserve(static_cast<std::size_t>((count - 1) / 16 + 1));
  // Every 16th value is enough to estimate the background and keeps the sort small.
  for (std::int64_t i = 0; i < count; i += 16) every16.push_back(env[i]);
  const double floor = median_of(every16.data(), static_cast<int>(every16.size()));
  const double threshold = std::max(8.0 * floor, 0.1 * peak);
  const std::int64_t quiet_needed = (3ll * rate) / 10;
  std::int64_t quiet = 0;
  int found = 0;
  for (std::int64_t d = 0; d < count && found < out_max; ++d) {
    // Values between half the threshold and the threshold leave the quiet count as it is; a loud
    // one without 300 ms of quiet before it resets the count. Counting starts at zero, so the
    // recording's beginning needs that quiet too.
    if (env[d] < threshold / 2) {
      ++quiet;
    } else if (env[d] >= threshold && quiet < quiet_needed) {
      quiet = 0;
    } else if (env[d] >= threshold) {
      const std::int64_t end = std::min<std::int64_t>(d + rate / 50, count);
      double p = 0;
      for (std::int64_t i = d; i < end; ++i) p = std::max(p, env[i]);
      const double half = p / 2;
      std::int64_t j = d;
      while (j > 0 && env[j - 1] >= half) --j;
      while (j < count && env[j] < half) ++j;
      double f = 0;
      if (j > 0 && j < count && env[j] > env[j - 1]) f = (half - env[j - 1]) / (env[j] - env[j - 1]);
      // A window's amplitude belongs to its centre, not its last sample. With 96 samples the shift
      // is 47.5, so a crossing at 24047.5 becomes sample 24000, or 0.5 s at 48 kHz.
      const double at = (static_cast<double>(j - 1) + f - (window / 2.0 - 0.5)) * 1e9 / rate;
      out[found++] = start_ns + round_ns(at);
      quiet = 0;
      // The samples jumped over, 100 ms of them, do not count as quiet for the next beep.
      d += rate / 10;
    }
  }
  return found;
}

int beep_onsets(const float* samples, std::int64_t count, int rate, std::int64_t start_ns, std::int64_t* out,
                int out_max) {
  if (samples == nullptr || out == nullptr || out_max <= 0 || rate <= 0) return 0;
  const int n = rate * 20 / 1000;
  if (n < 8 || count < 4ll * n) return 0;
  std::vector<double> amp(static_cast<std::size_t>(count), 0.0);
  struct Run {
    std::int64_t start, end;
    double peak;
  };
  std::vector<Run> runs;
  // At 48 kHz a run survives dropouts of under 96 samples and must span at least 1440.
  const std::int64_t gap = rate / 500, min_run = rate * 30ll / 1000;
  bool open = false;
  Run run{};
  auto close = [&] {
    if (open && run.end - run.start + 1 >= min_run && runs.size() < 256) runs.push_back(run);
    open = false;
  };
  ToneWindow tone(samples, rate);
  for (std::int64_t k = 0; k < count; ++k) {
    tone.add(k, 1.0);
    if (k >= n) tone.add(k - n, -1.0);
    if (k < n - 1) continue;
    const double a = tone.amplitude(n);
    amp[k] = a;
    const double mean_square = tone.energy / n;
    // A pure sine has mean square a * a / 2, a ratio of 1. At amplitude 0.5 that is 0.125, so the
    // tone passes until the total mean square exceeds 0.5.
    const bool is_tone = a >= 0.002 && mean_square > 0 && (a * a / 2) / mean_square >= 0.25;
    if (!is_tone) continue;
    if (open && k - run.end > gap) close();
    if (!open) {
      run = Run{k, k, a};
      open = true;
    } else {
      run.end = k;
      run.peak = std::max(run.peak, a);
    }
  }
  // Stores a run that lasts until the recording ends.
  close();
  double largest = 0;
  for (const Run& r : runs) largest = std::max(largest, r.peak);
  int found = 0;
  std::int64_t last = 0;
  for (const Run& r : runs) {
    if (found >= out_max) break;
    if (r.peak < 0.3 * largest) continue;
    const double half = r.peak / 2;
    // The walk back stays within one window of the run's start and off the indices before the
    // first full window, where amp is still 0.
    const std::int64_t low = std::max<std::int64_t>(r.start - n, n - 1);
    std::int64_t m = r.start;
    while (m - 1 >= low && amp[m - 1] >= half) --m;
    while (m < r.end && amp[m] < half) ++m;
    double frac = 0;
    if (m > 0 && amp[m] > amp[m - 1] && half > amp[m - 1]) frac = (half - amp[m - 1]) / (amp[m] - amp[m - 1]);
    const std::int64_t onset = start_ns + round_ns((static_cast<double>(m - 1) + frac - n / 2.0 + 1) * 1e9 / rate);
    // Measured from the last onset kept, so a dropped one does not extend the 300 ms.
    if (found > 0 && onset - last < 300 * kMs) continue;
    out[found++] = onset;
    last = onset;
  }
  return found;
}

BeepFlashMatch match_beeps_to_flashes(const std::int64_t* beeps, int beep_count, const std::int64_t* flashes,
                                      int flash_count, double extra_ms, double tol_ms, int min_pairs) {
  BeepFlashMatch r;
  std::vector<double> d;
  for (int b = 0; beeps != nullptr && b < beep_count && d.size() < 64; ++b) {
    int best = -1;
    std::int64_t best_dist = 0;
    for (int f = 0; flashes != nullptr && f < flash_count; ++f) {
      const std::int64_t dist = beeps[b] > flashes[f] ? beeps[b] - flashes[f] : flashes[f] - beeps[b];
      if (dist > 600 * kMs) continue;
      // On a tie the later flash in the list wins: a beep at 1100 ms between flashes at 1000 and
      // 1200 gives -100. One flash may serve several beeps.
      if (best < 0 || dist <= best_dist) {
        best = f;
        best_dist = dist;
      }
    }
    if (best >= 0) d.push_back(static_cast<double>(beeps[b] - flashes[best]) / 1e6);
  }
  r.pairs = static_cast<std::int32_t>(d.size());
  if (r.pairs < min_pairs) {
    set_why(r, "only %d of %d flashes matched a beep (camera too dark, or the light did not react)", r.pairs,
            std::max(beep_count, 0));
    return r;
  }
  // The median keeps an outlier from shifting the centre: 40, 41, 39 and 90 give 40.5, so with a
  // 15 ms tolerance 90 is left out and the mean is 40.
  const double median = median_of(d.data(), r.pairs);
  double sum = 0;
  for (double x : d) {
    const double off = std::fabs(x - median);
    if (off <= tol_ms) {
      ++r.used;
      sum += x;
      r.spread_ms = std::max(r.spread_ms, off);
    }
  }
  // The zero test protects the division below even when min_pairs is 0.
  if (r.used < min_pairs || r.used == 0) {
    r.spread_ms = r.used ? r.spread_ms : 0;
    set_why(r, "the flashes disagree (%d of %d within %.0f ms)", r.used, r.pairs, tol_ms);
    return r;
  }
  r.ok = 1;
  // The delay is never negative: a mean of -10 with an extra of -8 gives 0.
  r.offset_ms = std::max(0.0, sum / r.used + extra_ms);
  return r;
}

}  // namespace kvcard
