/*
 * Judges from 8-bit thumbnails whether a picture uses full range (0 to 255) or limited range (16
 * to 235), and keeps the answer in a KvdRangeRecord. range_update takes the thumbnails in time
 * order: a black and white test pattern settles the answer at once, otherwise moving thumbnails
 * fill a histogram that range_decide judges once five seconds have passed. Shares measured on
 * whole pictures join the same window through range_add_full_check. A choice by hand stops the
 * measuring.
 */
#include "plugin/dongle/dongle_range.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace kvdongle {
namespace {

constexpr std::int64_t kWindowNs = 5'000'000'000ll;
constexpr std::uint32_t kMovingNeeded = 12;

struct Patch {
  double mean = 0;
  double variance = 0;
};

Patch patch(const std::uint8_t* t, int w, int x0, int x1, int y0, int y1) {
  double sum = 0, sq = 0, n = 0;
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x) {
      const double v = t[y * w + x];
      sum += v;
      sq += v * v;
      n += 1;
    }
  if (n == 0) return {0, 1e9};  // no pixels: never a pattern
  const double mean = sum / n;
  return {mean, sq / n - mean * mean};
}

}  // namespace

void range_clear_keep_limited(KvdRangeRecord& r) {
  const std::int32_t limited = r.limited;
  r = KvdRangeRecord{};
  r.limited = limited;
}

void range_set_by_hand(KvdRangeRecord& r, bool limited) {
  r.by_hand = 1;
  r.changed = 0;
  r.how = 3;
  r.limited = limited ? 1 : 0;
}

// The target rank is rounded down: 1000 samples at 0.01 give 10, so the level holding the 11th
// smallest sample is returned. An empty histogram gives 255.
int histogram_quantile(const std::uint32_t* histogram, std::uint64_t total, double fraction) {
  const std::uint64_t target = static_cast<std::uint64_t>(static_cast<double>(total) * fraction);
  std::uint64_t running = 0;
  for (int v = 0; v < 256; ++v) {
    running += histogram[v];
    if (running > target) return v;
  }
  return 255;
}

// Returns 1 for full, 2 for limited and 0 for undecided. Samples near either end prove full range,
// so that is tested before the limited case.
int range_decide(KvdRangeRecord& r) {
  std::uint64_t low = 0, high = 0;
  for (int v = 0; v <= 11; ++v) low += r.histogram[v];
  for (int v = 241; v <= 255; ++v) high += r.histogram[v];
  const double total = static_cast<double>(r.hist_total);
  r.low_pct = total > 0 ? 100.0 * static_cast<double>(low) / total : 0;
  r.high_pct = total > 0 ? 100.0 * static_cast<double>(high) / total : 0;
  r.p1 = histogram_quantile(r.histogram, r.hist_total, 0.01);
  r.p99 = histogram_quantile(r.histogram, r.hist_total, 0.99);
  const int c = r.full_checks;
  if (c != 0) {
    r.full_low_avg = r.full_low_sum / c;
    r.full_high_avg = r.full_high_sum / c;
  } else {
    r.full_low_avg = r.full_high_avg = -1;
  }
  if (r.low_pct >= 0.5 || r.high_pct >= 0.5) return 1;
  if (c != 0 && (r.full_low_avg >= 0.1 || r.full_high_avg >= 0.1)) return 1;
  // Limited needs nearly empty ends and also a spread that fills the range: p1 within 8 to 24 and
  // p99 within 227 to 243. A dull picture with p99 at 180 stays undecided.
  if (r.low_pct + r.high_pct < 0.2 && std::abs(r.p1 - 16) <= 8 && std::abs(r.p99 - 235) <= 8) {
    // A whole picture that reaches the ends says the thumbnail's averaging only hid them.
    if (c != 0 && (r.full_low_avg >= 0.02 || r.full_high_avg >= 0.02)) return 0;
    return 2;
  }
  return 0;
}

// Compares a flat patch in each half of the picture; at 160x90 they span x 20 to 59 and 100 to
// 139, y 11 to 32. Returns 1 whenever the pattern is seen, even if the record stays as it was.
int range_test_pattern(KvdRangeRecord& r, const std::uint8_t* t, int w, int h, std::int64_t time_ns) {
  const int y0 = h / 8, y1 = 3 * h / 8;
  const Patch left = patch(t, w, w / 8, 3 * w / 8, y0, y1);
  const Patch right = patch(t, w, w / 2 + w / 8, w / 2 + 3 * w / 8, y0, y1);
  if (left.variance > 4 || right.variance > 4) return 0;
  int kind = 0;
  if (left.mean <= 5 && right.mean >= 250) {
    kind = 1;
  } else if (std::fabs(left.mean - 16) <= 4 && std::fabs(right.mean - 235) <= 5) {
    kind = 2;
  } else {
    return 0;
  }
  if (r.by_hand) return 1;
  const std::int32_t lim = kind == 2;
  if (r.decided && r.how == 2 && r.limited == lim) return 1;
  r.limited = lim;
  r.decided_ns = time_ns;
  r.decided = 1;
  r.changed = 0;
  r.how = 2;
  r.last_verdict = kind;
  return 1;
}

std::int32_t range_update(KvdRangeRecord& r, const std::uint8_t* t, int w, int h, std::int64_t time_ns) {
  const long long n = static_cast<long long>(w) * h;
  // The size bound also protects the copy into r.previous below.
  if (!t || w < 1 || h < 1 || n > kThumbBytes || r.by_hand) return r.limited;
  if (range_test_pattern(r, t, w, h, time_ns)) {
    // Zero matches no thumbnail size, so the first picture after the pattern is not compared with
    // an older one and does not count as moving.
    r.previous_size = 0;
    return r.limited;
  }
  bool moving = false;
  if (r.previous_size == n) {
    long long diff = 0;
    for (long long i = 0; i < n; ++i) diff += std::abs(static_cast<int>(t[i]) - static_cast<int>(r.previous[i]));
    // Moving means an average change above 2 levels per pixel: for 100 pixels the differences must
    // add up to more than 200.
    moving = diff > 2 * n;
  }
  std::memcpy(r.previous, t, static_cast<std::size_t>(n));
  r.previous_size = static_cast<std::int32_t>(n);
  if (r.window_start_ns == std::numeric_limits<std::int64_t>::min()) r.window_start_ns = time_ns;
  ++r.window_frames;
  if (moving) {
    for (long long i = 0; i < n; ++i) ++r.histogram[t[i]];
    r.hist_total += static_cast<std::uint64_t>(n);
    ++r.moving_frames;
  }
  if (time_ns - r.window_start_ns < kWindowNs) return r.limited;
  ++r.windows;
  if (r.moving_frames < kMovingNeeded) {
    r.last_verdict = 0;
  } else {
    const int v = range_decide(r);
    r.last_verdict = v;
    if (v != 0) {
      const std::int32_t lim = v == 2;
      if (r.decided) {
        if (lim == r.limited) {
          r.disagree_count = 0;
        } else if (++r.disagree_count >= 3) {
          // A settled answer is kept here and the contradiction is just flagged. Undecided windows
          // between the three leave the count alone; an agreeing one resets it.
          r.changed = 1;
        }
      } else if (v == r.candidate) {
        // Two windows with the same verdict settle the answer; undecided ones between them do not
        // break the pair.
        if (++r.candidate_count >= 2) {
          r.limited = lim;
          r.decided = 1;
          r.how = 1;
          r.decided_ns = time_ns;
        }
      } else {
        r.candidate = v;
        r.candidate_count = 1;
      }
    }
  }
  // Each window starts empty, whatever the verdict, while candidate and disagreement counts carry
  // over.
  std::memset(r.histogram, 0, sizeof r.histogram);
  r.hist_total = 0;
  r.window_frames = 0;
  r.moving_frames = 0;
  r.full_low_sum = r.full_high_sum = 0;
  r.full_checks = 0;
  r.window_start_ns = time_ns;
  return r.limited;
}

// Shares are averaged per window: checks of 0.05 and 0.25 percent give 0.15, enough for full
// range.
void range_add_full_check(KvdRangeRecord& r, double low_pct, double high_pct) {
  r.full_low_sum += low_pct;
  r.full_high_sum += high_pct;
  ++r.full_checks;
}

// Samples every second pixel of every second row, so 5x3 gives 6 samples. On false the outputs are
// left untouched.
bool range_full_shares(const std::uint8_t* grey, int width, int height, int stride, double& low_pct,
                       double& high_pct) {
  if (!grey || width < 1 || height < 1) return false;
  std::uint64_t low = 0, high = 0, sampled = 0;
  for (int y = 0; y < height; y += 2) {
    const std::uint8_t* row = grey + static_cast<std::size_t>(y) * stride;
    for (int x = 0; x < width; x += 2) {
      low += row[x] <= 6;
      high += row[x] >= 249;
      ++sampled;
    }
  }
  low_pct = 100.0 * static_cast<double>(low) / static_cast<double>(sampled);
  high_pct = 100.0 * static_cast<double>(high) / static_cast<double>(sampled);
  return true;
}

}  // namespace kvdongle
