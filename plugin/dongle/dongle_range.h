#pragma once
// Which luma range the dongle's JPEG pictures use: the full 0..255 or the video 16..235. Set by
// hand, taken at once from a test pattern with a black and a white patch, or decided from the
// brightness histogram of moving picture over 5 s windows (two agreeing windows decide; three
// disagreeing ones afterwards only say "re-check?").
#include <cstdint>
#include <limits>

namespace kvdongle {

inline constexpr int kThumbBytes = 64 * 36;

// how: 0 not decided, 1 histogram, 2 test pattern, 3 by hand. Verdicts: 0 none, 1 full, 2 limited.
struct KvdRangeRecord {
  std::int32_t limited = 0;
  std::int32_t by_hand = 0;
  std::int32_t decided = 0;
  std::int32_t changed = 0;
  std::int32_t how = 0;
  std::uint32_t histogram[256] = {};
  std::uint64_t hist_total = 0;
  std::uint32_t window_frames = 0;
  std::uint32_t moving_frames = 0;
  std::int64_t window_start_ns = std::numeric_limits<std::int64_t>::min();  // unset
  std::uint8_t previous[kThumbBytes] = {};
  std::int32_t previous_size = 0;
  std::int32_t candidate = 0;
  std::int32_t candidate_count = 0;
  std::int32_t disagree_count = 0;
  std::int64_t decided_ns = -1;
  std::int32_t last_verdict = 0;
  double low_pct = 0, high_pct = 0;
  std::int32_t p1 = 0, p99 = 0;
  std::int32_t windows = 0;
  double full_low_sum = 0, full_high_sum = 0;
  double full_low_avg = 0, full_high_avg = 0;
  std::int32_t full_checks = 0;
};

// Detection starts over; the range in force stays until a new decision ("auto", a reopened dongle).
void range_clear_keep_limited(KvdRangeRecord& r);
// "full" or "limited" chosen by hand.
void range_set_by_hand(KvdRangeRecord& r, bool limited);
// Every tenth thumbnail (width x height bytes, at most 2304); gives `limited`.
std::int32_t range_update(KvdRangeRecord& r, const std::uint8_t* thumb, int width, int height, std::int64_t time_ns);
// The shares (%) of a whole picture's sampled pixels at or below 6 and at or above 249.
void range_add_full_check(KvdRangeRecord& r, double low_pct, double high_pct);
// 1 when the thumbnail shows the black-and-white test pattern (its verdict taken), else 0.
int range_test_pattern(KvdRangeRecord& r, const std::uint8_t* thumb, int width, int height, std::int64_t time_ns);
// The verdict of the window that ends.
int range_decide(KvdRangeRecord& r);
// The first luma value at which the running count exceeds total x fraction; 255 when none does.
int histogram_quantile(const std::uint32_t* histogram, std::uint64_t total, double fraction);
// A whole picture's shares for range_add_full_check: every second pixel of every second row of a
// grey picture; false when it has no pixels.
bool range_full_shares(const std::uint8_t* grey, int width, int height, int stride, double& low_pct,
                       double& high_pct);

}  // namespace kvdongle
