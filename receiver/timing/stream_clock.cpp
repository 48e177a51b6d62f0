#include "receiver/timing/stream_clock.h"

#include <algorithm>
#include <cmath>

namespace kvcapture {
namespace {

constexpr std::int64_t k_max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t k_min = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t k_second = 1'000'000'000;
constexpr std::int64_t k_warm_up = 2 * k_second;
constexpr std::int64_t k_jump_limit = 3 * k_second;
constexpr std::int64_t k_late_margin = k_clock_late_margin_ns;
constexpr std::int64_t k_move_extra = 30'000'000;
constexpr std::int64_t k_stall_window = 2 * k_second;
constexpr std::int64_t k_settle = 3 * k_second;
constexpr std::int64_t k_hold_gap = 250'000'000;
constexpr std::int64_t k_hold_min = 100'000'000;
constexpr std::int64_t k_trim_window = 10 * k_second;
constexpr std::int64_t k_trim_safety = 15'000'000;
constexpr double k_trim_min = 2'000'000;
constexpr double k_drift_clamp = 3e-4;
constexpr double k_servo_clamp = 5e-4;
constexpr double k_servo_time = 20e9;
// Giving back headroom a trim found not needed: beyond a millisecond the delay shrinks with a
// 5 s time constant, at most 0.5 % faster than the sender's clock (a pitch change of under 9
// cents, a picture skipped every 3 s), so a feed sheds a latency counted twice in about half a
// minute instead of the five minutes and more the 500 ppm servo would take, and still never jumps.
constexpr double k_give_back_from = 1e6;
constexpr double k_give_back_time = 5e9;
constexpr double k_give_back_clamp = 5e-3;
// The first give-back of an anchor, from the configured latency, needs two full windows of leads
// (20 s of arrivals); later ones, after a move, the six of a minute.
constexpr int k_first_trim_windows = 2;
constexpr double k_pair_min_dx = 5e9;
constexpr int k_max_slopes = 2048;
// Arrival and stream times beyond this (about 146 years) are garbage; differences of two values
// inside it never overflow.
constexpr std::int64_t k_time_limit = std::int64_t(1) << 62;

// The integer nearest to x, halves away from zero, saturated; NaN gives 0.
std::int64_t nearest(double x) {
  if (std::isnan(x)) return 0;
  double r = std::round(x);
  if (r >= 9.2233720368547758e18) return k_max;
  if (r <= -9.2233720368547758e18) return k_min;
  return static_cast<std::int64_t>(r);
}

std::int64_t add_sat(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? k_max : k_min;
  return r;
}

std::int64_t sub_sat(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (__builtin_sub_overflow(a, b, &r)) return b < 0 ? k_max : k_min;
  return r;
}

// The median, the average of the two middle values for an even count; reorders v. A selection, not
// a full sort: the fit takes three medians of up to 2,016 slopes each second.
double median_in_place(double* v, int n) {
  double* mid = v + n / 2;
  std::nth_element(v, mid, v + n);
  if (n % 2) return *mid;
  return (*std::max_element(v, mid) + *mid) / 2;
}

// A clock whose floor lies below its configured latency gives back, from evidence, headroom that
// arrivals already held for the latency do not need: its leads are collected from the end of the
// warm-up, its first give-back needs fewer windows and the delay follows faster. Any other clock
// trims only what moves added, as it always did.
bool gives_back_setting(const StreamClock& c) { return c.latency_floor < c.configured_latency; }

void clock_anchor(StreamClock& c, std::int64_t stream, std::int64_t local) {
  const bool was_valid = c.valid;
  const double kept = c.locked ? c.drift : 1.0;
  const std::int64_t configured = c.configured_latency;
  const std::int64_t move_limit = c.move_limit;
  const std::int64_t hold_time = c.hold_time;
  const bool full_windows = c.trim_full_windows;
  const std::int64_t floor = c.latency_floor;
  const std::uint64_t reanchors = c.reanchors;
  const std::int64_t warm_up = c.next_warm_up > 0 ? c.next_warm_up : k_warm_up;
  c = StreamClock{};
  c.configured_latency = configured;
  c.move_limit = move_limit;
  c.hold_time = hold_time;
  c.trim_full_windows = full_windows;
  c.latency_floor = floor;
  c.reanchors = reanchors + (was_valid ? 1 : 0);
  c.valid = true;
  c.slope = c.drift = kept;
  c.anchor_stream = stream;
  c.anchor_local = local + configured;
  c.latency = static_cast<double>(configured);
  c.warming = true;
  c.warm_until = local + warm_up;
  c.min_offset = c.origin_offset = local - stream;
  c.origin_stream = stream;
  c.last_sample = local;
  c.window_min = k_max;
}

void clock_fit(StreamClock& c, std::int64_t stream) {
  const int n = c.sample_count;
  if (n < 3) return;
  int order[k_clock_samples];
  for (int i = 0; i < n; ++i) {
    int j = i;
    while (j > 0 && c.sample_x[order[j - 1]] > c.sample_x[i]) {
      order[j] = order[j - 1];
      --j;
    }
    order[j] = i;
  }
  double xs[k_clock_samples], ys[k_clock_samples];
  for (int i = 0; i < n; ++i) {
    xs[i] = c.sample_x[order[i]];
    ys[i] = c.sample_y[order[i]];
  }
  double fitted, fit_intercept;
  if (!theil_sen_fit(xs, ys, n, fitted, fit_intercept)) return;
  bool stable = false;
  const int half = n / 2;
  if (half > 5) {
    double s1, i1, s2, i2;
    stable = theil_sen_fit(xs, ys, half, s1, i1) && theil_sen_fit(xs + half, ys + half, n - half, s2, i2) &&
             std::fabs(s1 - s2) < 2e-5;
  }
  double e = std::clamp(fitted, -k_drift_clamp, k_drift_clamp);
  if (!c.locked) {
    if (n < 20 || xs[n - 1] - xs[0] < 19e9 || !stable) return;
    c.locked = true;
    c.lock_time = c.last_sample;
  }
  if (stable)
    c.drift = e + 1;
  else
    e = c.drift - 1;
  double intercept = fit_intercept;
  if (e != fitted) {
    double rest[k_clock_samples];
    for (int i = 0; i < n; ++i) rest[i] = ys[i] - e * xs[i];
    intercept = median_in_place(rest, n);
  }
  c.anchor_local = add_sat(c.anchor_local, nearest(static_cast<double>(stream - c.anchor_stream) * c.slope));
  c.anchor_stream = stream;
  const double earliest = static_cast<double>(stream) + static_cast<double>(stream - c.origin_stream) * e +
                          static_cast<double>(c.origin_offset) + intercept;
  c.delay = static_cast<double>(c.anchor_local) - earliest;
  c.error = c.spread + c.latency - c.delay;
  double servo = c.error / k_servo_time, fastest = -k_servo_clamp;
  if (gives_back_setting(c) && c.trims > 0 && c.error < -k_give_back_from) {
    servo += (c.error + k_give_back_from) / k_give_back_time;
    fastest = -k_give_back_clamp;
  }
  c.slope = c.drift + std::clamp(servo, fastest, k_servo_clamp);
}

}  // namespace

void clock_start(StreamClock& c, std::int64_t latency_ns, std::int64_t floor_ns) {
  c = StreamClock{};
  c.slope = c.drift = 1.0;
  c.configured_latency = latency_ns;
  c.latency_floor = floor_ns < 0 ? latency_ns : std::min(floor_ns, latency_ns);
  c.latency = static_cast<double>(latency_ns);
  c.window_min = k_max;
  c.move_limit = k_second;
  c.hold_time = 500'000'000;
}

std::int64_t clock_map(const StreamClock& c, std::int64_t stream) {
  return add_sat(c.anchor_local, nearest(static_cast<double>(sub_sat(stream, c.anchor_stream)) * c.slope));
}

bool clock_update(StreamClock& c, int slot, std::int64_t stream, std::int64_t local) {
  slot = std::clamp(slot, 0, k_clock_slots - 1);
  if (stream <= -k_time_limit || stream >= k_time_limit || local <= -k_time_limit || local >= k_time_limit) return false;
  bool reanchor = false, first = false;
  if (c.reanchor_requested) {
    (c.valid ? reanchor : first) = true;
  } else if (!c.valid) {
    first = true;
  } else if (!c.warming) {
    // A jump is measured against the delay the mapping is meant to keep, so that a latency setting
    // of several seconds is not itself taken for a jump.
    const std::int64_t off = sub_sat(sub_sat(clock_map(c, stream), local), static_cast<std::int64_t>(c.latency));
    if (off > k_jump_limit || off < -k_jump_limit) reanchor = true;
  }
  if (reanchor) {
    clock_anchor(c, stream, local);
    c.min_offset_stream = stream;
    c.slot_min[slot] = local - stream;
    c.slot_min_valid[slot] = true;
    return true;
  }
  if (first) {
    clock_anchor(c, stream, local);
    c.min_offset_stream = stream;
  }

  const std::int64_t offset = local - stream;
  if (c.warming) {
    if (!c.slot_min_valid[slot] || offset < c.slot_min[slot]) {
      c.slot_min[slot] = offset;
      c.slot_min_valid[slot] = true;
    }
    if (offset < c.min_offset) {
      c.min_offset = offset;
      c.min_offset_stream = stream;
    }
    std::int64_t lo = k_max, hi = k_min;
    int seen = 0;
    for (int i = 0; i < k_clock_slots; ++i) {
      if (!c.slot_min_valid[i]) continue;
      lo = std::min(lo, c.slot_min[i]);
      hi = std::max(hi, c.slot_min[i]);
      ++seen;
    }
    c.spread = seen >= 2 ? static_cast<double>(hi - lo) : 0.0;
    c.anchor_stream = c.min_offset_stream;
    c.anchor_local = c.min_offset_stream + c.min_offset + static_cast<std::int64_t>(std::trunc(c.spread + c.latency));
    if (local < c.warm_until) return first;
    c.origin_offset = c.min_offset;
    c.origin_stream = stream;
    c.last_sample = local;
    c.warm_end = local;
    c.warming = false;
    c.sample_count = c.sample_head = 0;
    c.second_valid = false;
    std::fill(std::begin(c.slot_second_valid), std::end(c.slot_second_valid), false);
  }

  if (!c.second_valid || offset < c.second_min) {
    c.second_min = offset;
    c.second_min_stream = stream;
    c.second_valid = true;
  }
  if (!c.slot_second_valid[slot] || offset < c.slot_second_min[slot]) {
    c.slot_second_min[slot] = offset;
    c.slot_second_valid[slot] = true;
  }

  if (local - c.last_sample > k_second - 1) {
    int at;
    if (c.sample_count < k_clock_samples) {
      at = (c.sample_head + c.sample_count) % k_clock_samples;
      ++c.sample_count;
    } else {
      at = c.sample_head;
      c.sample_head = (c.sample_head + 1) % k_clock_samples;
    }
    c.sample_x[at] = static_cast<double>(c.second_min_stream - c.origin_stream);
    c.sample_y[at] = static_cast<double>(c.second_min - c.origin_offset);
    double spread = 0;
    for (int i = 0; i < k_clock_slots; ++i) {
      if (c.slot_second_valid[i]) {
        int pos;
        if (c.slot_lag_count[i] < k_lag_ring) {
          pos = (c.slot_lag_head[i] + c.slot_lag_count[i]) % k_lag_ring;
          ++c.slot_lag_count[i];
        } else {
          pos = c.slot_lag_head[i];
          c.slot_lag_head[i] = (c.slot_lag_head[i] + 1) % k_lag_ring;
        }
        c.slot_lag[i][pos] = static_cast<double>(c.slot_second_min[i] - c.second_min);
      }
      for (int k = 0; k < c.slot_lag_count[i]; ++k) spread = std::max(spread, c.slot_lag[i][k]);
      c.slot_second_valid[i] = false;
    }
    c.spread = spread;
    c.second_valid = false;
    c.last_sample = local;
    clock_fit(c, stream);
  }
  return first;
}

bool clock_late(StreamClock& c, std::int64_t& scheduled, std::int64_t now, std::int64_t& moved) {
  moved = 0;
  if (scheduled >= add_sat(now, k_late_margin)) {
    c.first_late = 0;
    return false;
  }
  if (c.first_late == 0) c.first_late = now;
  if (c.valid && !c.warming && c.warm_end != 0) {
    const bool settled = now - c.warm_end >= k_settle && c.locked && now - c.lock_time >= k_settle;
    if (!settled && now - c.first_late < k_stall_window) {
      ++c.stall_drops;
      return true;
    }
  }
  c.first_late = 0;
  const std::int64_t d = add_sat(sub_sat(now, scheduled), k_move_extra);
  const std::int64_t limit = c.move_limit > 0 ? c.move_limit : 250'000'000;
  if (d > limit && !c.warming) {
    c.reanchor_requested = true;
    return true;
  }
  if (!c.warming && c.hold_time > 0) {
    bool hold = true;
    if (c.hold_start == 0 || now - c.last_hold_frame > k_hold_gap) {
      if (d < k_hold_min) {
        hold = false;
      } else {
        ++c.hold_runs;
        c.hold_start = now;
      }
    }
    if (hold) {
      c.last_hold_frame = now;
      if (now - c.hold_start < c.hold_time) {
        ++c.held_drops;
        return true;
      }
      c.hold_start = 0;
    }
  }
  c.anchor_local = add_sat(c.anchor_local, d);
  c.latency += static_cast<double>(d);
  c.moved_since_anchor = true;
  c.history_count = 0;
  c.window_min = k_max;
  c.window_cut = true;
  scheduled = add_sat(scheduled, d);
  moved = d;
  return false;
}

double clock_trim(StreamClock& c, std::int64_t lead, std::int64_t now) {
  c.window_min = std::min(c.window_min, lead);
  // Leads are collected from the end of the warm-up when the setting's headroom may be given back,
  // so that the evidence for the first give-back is there when the clock locks; delay is given
  // back only while locked.
  const bool evidence = gives_back_setting(c);
  if (!(evidence ? c.valid && !c.warming : c.locked) || now < c.next_window) return 0;
  double given = 0;
  const bool cut = c.window_cut && c.trim_full_windows;
  c.window_cut = false;
  if (c.next_window != 0 && c.window_min != k_max && !cut) {
    for (int i = k_lead_windows - 1; i > 0; --i) c.lead_history[i] = c.lead_history[i - 1];
    c.lead_history[0] = c.window_min;
    if (c.history_count < k_lead_windows) ++c.history_count;
    const int needed = evidence && c.trims == 0 && !c.moved_since_anchor ? k_first_trim_windows : k_lead_windows;
    if (c.locked && c.history_count >= needed) {
      const std::int64_t smallest =
          *std::min_element(std::begin(c.lead_history), std::begin(c.lead_history) + c.history_count);
      double m = static_cast<double>(smallest) - static_cast<double>(k_trim_safety) - std::max(0.0, -c.error);
      m = std::min(m, c.latency - static_cast<double>(c.latency_floor));
      if (m > k_trim_min) {
        ++c.trims;
        c.history_count = 0;
        c.latency -= m;
        given = m;
      }
    }
  }
  c.window_min = k_max;
  c.next_window = add_sat(now, k_trim_window);
  return given;
}

bool theil_sen_fit(const double* x, const double* y, int n, double& slope, double& intercept) {
  double slopes[k_max_slopes];
  int count = 0;
  for (int i = 0; i < n && count < k_max_slopes; ++i)
    for (int j = i + 1; j < n && count < k_max_slopes; ++j) {
      const double dx = x[j] - x[i];
      if (std::fabs(dx) >= k_pair_min_dx) slopes[count++] = (y[j] - y[i]) / dx;
    }
  if (count < 3) return false;
  const double s = median_in_place(slopes, count);
  std::vector<double> rest(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) rest[static_cast<std::size_t>(i)] = y[i] - s * x[i];
  slope = s;
  intercept = median_in_place(rest.data(), n);
  return true;
}

double median(std::vector<double> values) {
  if (values.empty()) return std::nan("");
  auto mid = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::nth_element(values.begin(), mid, values.end());
  return *mid;
}

std::int64_t sound_unit_start_ns(SoundUnitStart& unit, std::int64_t pos, std::int64_t stream_ns) {
  if (pos >= 0) {
    unit = {stream_ns, true};
    return stream_ns;
  }
  if (unit.known && stream_ns >= unit.stream_ns && stream_ns - unit.stream_ns < 1'000'000'000) return unit.stream_ns;
  return stream_ns;
}

}  // namespace kvcapture
