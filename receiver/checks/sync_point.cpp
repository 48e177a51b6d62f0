/*
 * Works out how far the beeps of a test run lie from its flashes and writes the result as JSON
 * members. sync_pairs turns the latest times into nanoseconds, lets estimate find the shift that
 * most beeps share, then applies its limits in order; the first one that fails sets `why` and
 * leaves the verdict at 0. sync_point_json picks between that path and the capture card's summary.
 * Nothing is kept between calls.
 */
#include "receiver/checks/sync_point.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace kvchecks {

namespace {

constexpr double k_window_ms = 480, k_tolerance_ms = 20, k_spread_ms = 25;
constexpr int k_needed = 3;

struct Estimate {
  bool ok = false;
  double median = 0, spread = 0;
  int matched = 0, agreed = 0;
};

// Subtracts as integers before converting, so long stream times cost no precision.
double diff_ms(std::int64_t b, std::int64_t f) { return static_cast<double>(b - f) / 1e6; }

// Needs at least one value; callers check for that. Sorts its own copy, and an even count gives
// the mean of the middle two.
double median_sorted(std::vector<double> v) {
  std::sort(v.begin(), v.end(), [](double a, double b) { return compare_doubles(a, b) < 0; });
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The flash whose difference to beep b lies closest to `to`; a later flash wins only when strictly closer.
double closest(std::int64_t b, const std::vector<std::int64_t>& f, double to) {
  double best = 0, best_d = 1e18;
  bool have = false;
  for (std::int64_t x : f) {
    const double g = diff_ms(b, x);
    if (!have || std::fabs(g - to) < best_d) {
      best = g;
      best_d = std::fabs(g - to);
      have = true;
    }
  }
  return best;
}

// Each beep-flash difference within the window is a candidate shift, and its votes are the beeps
// that have some flash within 20 ms of it. This compares every pair with every pair, so the cap of
// 64 times in last_ns bounds the work.
Estimate estimate(const std::vector<std::int64_t>& b, const std::vector<std::int64_t>& f) {
  Estimate e;
  if (b.empty() || f.empty()) return e;
  bool have = false;
  double cand = 0;
  int best_count = -1;
  for (std::int64_t bi : b)
    for (std::int64_t fl : f) {
      const double g = diff_ms(bi, fl);
      if (std::fabs(g) > k_window_ms) continue;
      int count = 0;
      for (std::int64_t bm : b)
        for (std::int64_t fo : f)
          if (std::fabs(diff_ms(bm, fo) - g) <= k_tolerance_ms) {
            ++count;
            // One vote per beep, however many flashes fit.
            break;
          }
      // On equal votes the smaller shift wins: 100 ms beats -300 ms.
      if (count > best_count || (count == best_count && std::fabs(g) < std::fabs(cand))) {
        best_count = count;
        cand = g;
        have = true;
      }
    }
  if (!have) return e;
  std::vector<double> kept;
  for (std::int64_t bi : b) {
    const double g = closest(bi, f, cand);
    // Collects more widely (60 ms) than the vote did, so stragglers count as matched and can
    // outweigh the agreeing ones. Offsets 0, 10, 45 and 60 all stay with candidate 0, but only 10
    // and 45 lie within 20 ms of their median 27.5: matched 4, agreed 2.
    if (std::fabs(g - cand) <= 3 * k_tolerance_ms) kept.push_back(g);
  }
  e.matched = static_cast<int>(kept.size());
  if (kept.empty()) return e;
  double med = median_sorted(kept);
  std::vector<double> agree;
  for (double g : kept)
    if (std::fabs(g - med) <= k_tolerance_ms) agree.push_back(g);
  e.agreed = static_cast<int>(agree.size());
  if (!agree.empty()) med = median_sorted(agree);
  for (double g : agree) e.spread = std::max(e.spread, std::fabs(g - med));
  e.median = med;
  e.ok = e.agreed >= k_needed && e.spread <= k_spread_ms;
  return e;
}

std::vector<std::int64_t> last_ns(const std::vector<double>& v) {
  const std::size_t from = v.size() > 64 ? v.size() - 64 : 0;
  std::vector<std::int64_t> out;
  for (std::size_t i = from; i < v.size(); ++i) out.push_back(static_cast<std::int64_t>(std::llround(v[i] * 1e9)));
  return out;
}

// A card summary's "av_offset_ms": true, false or a number from -5000 to 5000.
bool usable_card_offset(std::string_view s) {
  const std::size_t at = s.find("\"av_offset_ms\":");
  if (at == std::string_view::npos) return false;
  std::size_t p = at + 15;
  while (p < s.size() && (s[p] == ' ' || s[p] == '\t')) ++p;
  const std::string_view rest = s.substr(p);
  if (rest.substr(0, 4) == "true" || rest.substr(0, 5) == "false") return true;
  // strtod needs a terminated string, which a view doesn't promise, hence the short copy.
  const std::string text(rest.substr(0, 40));
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  if (end == text.c_str() || std::isnan(v)) return false;
  return v >= -5000 && v <= 5000;
}

}  // namespace

int compare_doubles(double a, double b) { return a < b ? -1 : (a > b ? 1 : 0); }

SyncPoint sync_pairs(const std::vector<double>& beeps, const std::vector<double>& flashes, std::uint32_t point) {
  SyncPoint sp;
  sp.point = point;
  if (beeps.empty()) {
    sp.why = flashes.empty() ? 1 : 2;
    return sp;
  }
  if (flashes.empty()) {
    sp.why = 3;
    return sp;
  }
  const std::vector<std::int64_t> b = last_ns(beeps), f = last_ns(flashes);
  const Estimate e = estimate(b, f);
  sp.offset_ms = e.median;
  sp.spread_ms = e.spread;
  sp.matched = e.matched;
  sp.agreed = e.agreed;
  if (e.matched < 3) {
    sp.why = 4;
    return sp;
  }
  // Three quarters must agree, in whole numbers: 3 of 4 passes (12 against 12), 3 of 5 fails (12
  // against 15).
  if (e.agreed < 3 || 4 * e.agreed < 3 * e.matched) {
    sp.why = 5;
    return sp;
  }
  // Measures the scatter of all beeps within 60 ms of the offset, including those that estimate
  // left out as not agreeing.
  double sum = 0, squares = 0;
  int n = 0;
  for (std::int64_t bi : b) {
    const double g = closest(bi, f, sp.offset_ms);
    if (std::fabs(g - sp.offset_ms) <= 60) {
      sum += g;
      squares += g * g;
      ++n;
    }
  }
  if (n >= 2) {
    const double mean = sum / n;
    // Rounding can push the variance just below zero, and sqrt would then give NaN.
    const double sd = std::sqrt(std::max(0.0, (squares - n * mean * mean) / (n - 1)));
    if (sd > 15) {
      sp.why = 5;
      return sp;
    }
  }
  // At least three agree by now, so what can still fail here is the spread limit.
  if (!e.ok) {
    sp.why = 5;
    return sp;
  }
  // Exactly 40 ms either way still counts as in sync.
  sp.verdict = sp.offset_ms > 40 ? 2 : (sp.offset_ms < -40 ? 3 : 1);
  sp.confidence = sp.agreed >= 5 && sp.spread_ms <= 10 && 4 * sp.agreed >= 3 * sp.matched ? 2 : 1;
  return sp;
}

std::string sync_point_json(const SyncInputs& in, std::string_view card_summary) {
  SyncPoint sp;
  if (in.card_mode) {
    if (card_summary.empty()) return {};
    sp.point = 2;
    if (usable_card_offset(card_summary)) {
      // The card's number is only checked for being usable, so sp_ms is written as 0.
      sp.verdict = 1;
      sp.confidence = 1;
    } else {
      sp.why = 6;
    }
  } else {
    if (in.beeps.empty() && in.flashes.empty() && in.examined == 0) return {};
    sp = sync_pairs(in.beeps, in.flashes, 0);
  }
  char buf[192];
  std::size_t used = 0;
  auto add = [&](int n) {
    // snprintf returns the length it wanted, so a cut-off member shows up here and the whole text
    // is dropped instead of sending broken JSON.
    if (n < 0 || used + static_cast<std::size_t>(n) >= sizeof buf) return false;
    used += static_cast<std::size_t>(n);
    return true;
  };
  if (!add(std::snprintf(buf, sizeof buf, ",\"sp_v\":%d,\"sp_point\":%d,\"sp_why\":%d", static_cast<int>(sp.verdict),
                         static_cast<int>(sp.point), sp.why)))
    return {};
  if (sp.verdict != 0) {
    if (!add(std::snprintf(buf + used, sizeof buf - used, ",\"sp_ms\":%.0f,\"sp_spread_ms\":%.0f,\"sp_pairs\":%d,\"sp_conf\":%d",
                           sp.offset_ms, sp.spread_ms, sp.point == 2 ? 0 : sp.agreed, static_cast<int>(sp.confidence))))
      return {};
  } else if (sp.matched > 0) {
    if (!add(std::snprintf(buf + used, sizeof buf - used, ",\"sp_pairs\":%d", sp.agreed))) return {};
  }
  if (in.run_open && !add(std::snprintf(buf + used, sizeof buf - used, ",\"sp_run\":1"))) return {};
  return std::string(buf, used);
}

std::string sync_point_json(const kvrx::State& st, double now_s, std::string_view card_summary) {
  SyncInputs in;
  in.beeps = st.beep_times;
  in.flashes = st.flash_times;
  in.examined = st.test_frames;
  in.run_open = now_s < st.test_until;
  in.card_mode = st.card_mode;
  return sync_point_json(in, card_summary);
}

}  // namespace kvchecks
