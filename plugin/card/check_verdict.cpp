/*
 * Turns beep and flash times into an offset between sound and picture, then into a verdict, an
 * advice line and a plan. cue_pairs_measure drops events that miss the repeating cue pattern,
 * cue_pair_match reduces the rest to one offset with its spread, and card_verdict or check_plan
 * turns an offset into settings. Event times are nanoseconds, offsets are milliseconds, and a
 * positive offset means the sound comes after the picture. Apart from frames_now, which reads
 * OBS's counters, the functions work on their arguments and keep no state.
 */
#include "plugin/card/check_verdict.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include <obs.h>

#include "plugin/card/card_sync.h"
#include "plugin/card/onsets.h"

namespace kvcard {
namespace {

// A time just before the next period becomes a small negative distance: 3.7 gives 3.7 - 3.7625 =
// -0.0625.
double wrap(double x) {
  // Into [-period/2, period/2).
  return x - kCuePeriodS * std::floor((x + kCuePeriodS / 2) / kCuePeriodS);
}

// The signed distance of a phase-relative time from its nearest cue.
double nearest_cue(double t, double phase) {
  double best = wrap(t - phase - kCueOffsetsS[0]);
  for (double c : kCueOffsetsS) {
    const double r = wrap(t - phase - c);
    if (std::fabs(r) < std::fabs(best)) best = r;
  }
  return best;
}

// Halves go away from zero: 75.5 becomes 76 and -15.5 becomes -16. lround has no defined result
// for NaN or infinity, so card_verdict and check_plan test their offset for being finite first.
int round_half_away(double x) { return static_cast<int>(std::lround(x)); }

template <typename... Args>
std::string text(std::size_t most, const char* format, Args... args) {
  char buf[512];
  std::snprintf(buf, sizeof buf, format, args...);
  std::string s(buf);
  if (s.size() > most) s.resize(most);
  return s;
}

// The subtraction is done on integers, because a large nanosecond clock value turned into a double
// first could lose its low digits.
double ms_between(std::int64_t a, std::int64_t b) { return static_cast<double>(a - b) / 1e6; }

}  // namespace

// Tries each event as each of the three cues, which gives 3 * count candidate phases, and counts
// the events each candidate explains. The most events win, and the smaller sum of distances breaks
// a tie. The phase written out is in seconds relative to base_ns.
int cue_pattern_fit(const std::int64_t* times, int count, std::int64_t base_ns, double tolerance_s, double* phase,
                    std::vector<bool>* marks) {
  // Done before the early return, so marks left from an earlier call are cleared for empty input
  // too.
  if (marks) marks->assign(std::max(count, 0), false);
  if (times == nullptr || count <= 0) return 0;
  std::vector<double> t(count);
  for (int i = 0; i < count; ++i) t[i] = static_cast<double>(times[i] - base_ns) / 1e9;
  int best_count = -1;
  double best_sum = 0, best_phase = 0;
  for (int i = 0; i < count; ++i) {
    for (double c : kCueOffsetsS) {
      // The phase that puts event i exactly on cue c. That event then fits its own candidate, so
      // the winner has at least one residual for the median below.
      const double h = wrap(t[i] - c);
      int n = 0;
      double sum = 0;
      for (double x : t) {
        const double dist = std::fabs(nearest_cue(x, h));
        if (dist <= tolerance_s) ++n, sum += dist;
      }
      if (n > best_count || (n == best_count && sum < best_sum)) best_count = n, best_sum = sum, best_phase = h;
    }
  }
  std::vector<double> residuals;
  for (double x : t) {
    const double r = nearest_cue(x, best_phase);
    if (std::fabs(r) <= tolerance_s) residuals.push_back(r);
  }
  // The winning phase carries the jitter of the one event it came from. Shifting it by the median
  // residual centres it on all the fitting events.
  best_phase += median_of(residuals.data(), static_cast<int>(residuals.size()));
  int n = 0;
  for (int i = 0; i < count; ++i) {
    // Counted again because the shift can move an event across the tolerance; the returned count
    // and the marks both describe the final phase.
    if (std::fabs(nearest_cue(t[i], best_phase)) <= tolerance_s) {
      ++n;
      if (marks) (*marks)[i] = true;
    }
  }
  if (phase) *phase = best_phase;
  return n;
}

CuePairResult cue_pair_match(const std::vector<std::int64_t>& beeps, const std::vector<std::int64_t>& flashes,
                             double extra_ms, double window_ms, double tol_ms, int min_pairs, double spread_limit_ms) {
  CuePairResult r;
  r.beeps_kept = static_cast<int>(beeps.size());
  r.flashes_kept = static_cast<int>(flashes.size());
  if (beeps.empty()) {
    r.why = "no beeps in the Korvanel sound";
    return r;
  }
  if (flashes.empty()) {
    r.why = "no flashes in the capture card picture";
    return r;
  }
  // The common offset: the beep-minus-flash difference that most beeps agree with.
  bool have = false;
  double best_g = 0;
  // Below any real score, so the first pair inside the window is taken whatever it scores.
  int best_score = -1;
  for (std::int64_t b : beeps) {
    for (std::int64_t f : flashes) {
      const double g = ms_between(b, f);
      if (std::fabs(g) > window_ms) continue;
      int score = 0;
      for (std::int64_t b2 : beeps) {
        for (std::int64_t f2 : flashes) {
          // A beep scores once however many flashes agree. With 11 cues and a steady 40 ms, g = 40
          // scores 11, while pairing second cues with first cues (g = 1044) scores 4, since the
          // gaps between cues differ.
          if (std::fabs(ms_between(b2, f2) - g) <= tol_ms) {
            ++score;
            break;
          }
        }
      }
      if (score > best_score || (score == best_score && std::fabs(g) < std::fabs(best_g))) {
        best_score = score, best_g = g, have = true;
      }
    }
  }
  std::vector<double> kept;
  for (std::int64_t b : beeps) {
    if (!have) break;
    double nearest = 0;
    bool any = false;
    for (std::int64_t f : flashes) {
      const double x = ms_between(b, f);
      // Picks the flash closest to the common offset, not the one closest to the beep, so a large
      // steady delay still pairs the right cues.
      if (!any || std::fabs(x - best_g) < std::fabs(nearest - best_g)) nearest = x, any = true;
    }
    if (any && std::fabs(nearest - best_g) <= 3 * tol_ms) kept.push_back(nearest);
  }
  r.pairs = static_cast<int>(kept.size());
  if (kept.empty()) {
    r.why = text(159, "beeps and flashes never came within %.0f ms of each other", window_ms);
    return r;
  }
  // The first median drops outliers and the second is taken from what remains. It can move away
  // from the first, so the spread can exceed tol_ms, though not twice tol_ms.
  const double m = median_of(kept.data(), r.pairs);
  std::vector<double> agree;
  for (double x : kept)
    if (std::fabs(x - m) <= tol_ms) agree.push_back(x);
  r.used = static_cast<int>(agree.size());
  const double m2 = median_of(agree.data(), r.used);
  for (double x : agree) r.spread_ms = std::max(r.spread_ms, std::fabs(x - m2));
  // Set before the checks below, so a rejected result still carries its offset; callers must look
  // at ok.
  r.d_ms = m2 + extra_ms;
  if (r.used < min_pairs) {
    r.why = text(159, "only %d of %d flash/beep pairs agreed (need %d)", r.used, r.pairs, min_pairs);
    return r;
  }
  if (r.spread_ms > spread_limit_ms) {
    r.why = text(159, "the pairs disagree by up to %.1f ms (limit %.0f): run it again", r.spread_ms, spread_limit_ms);
    return r;
  }
  r.ok = true;
  return r;
}

CuePairResult cue_pairs_measure(const std::vector<std::int64_t>& beeps, const std::vector<std::int64_t>& flashes,
                                double extra_ms, double window_ms, double tol_ms, int min_pairs,
                                double spread_limit_ms) {
  std::vector<std::int64_t> b = beeps, f = flashes;
  const auto fits = [](std::size_t n) { return n >= 1 && n <= 256; };
  // The fit's work grows with the square of the list, so lists over 256 events skip it and are
  // paired unfiltered. The lower bound is what makes front() valid.
  if (fits(beeps.size()) && fits(flashes.size())) {
    const std::int64_t base = std::min(beeps.front(), flashes.front());
    std::vector<bool> bm, fm;
    const int bn = cue_pattern_fit(beeps.data(), static_cast<int>(beeps.size()), base, 0.03, nullptr, &bm);
    const int fn = cue_pattern_fit(flashes.data(), static_cast<int>(flashes.size()), base, 0.03, nullptr, &fm);
    // Each list gets its own phase, so a constant delay between them costs no events. Both need
    // three fitting events, otherwise neither list is filtered.
    if (bn >= 3 && fn >= 3) {
      b.clear(), f.clear();
      for (std::size_t i = 0; i < beeps.size(); ++i)
        if (bm[i]) b.push_back(beeps[i]);
      for (std::size_t i = 0; i < flashes.size(); ++i)
        if (fm[i]) f.push_back(flashes[i]);
    }
  }
  CuePairResult r = cue_pair_match(b, f, extra_ms, window_ms, tol_ms, min_pairs, spread_limit_ms);
  r.beeps_kept = static_cast<int>(b.size());
  r.flashes_kept = static_cast<int>(f.size());
  return r;
}

// Positive when the tap is later than the mix. Beeps over 50 ms from any mix beep are ignored and
// at most 64 distances are used. With no match the result is 0, which only `matched` tells apart
// from a true zero.
double tap_minus_mix(const std::vector<std::int64_t>& mix, const std::vector<std::int64_t>& tap, int* matched) {
  std::vector<double> d;
  for (std::int64_t t : tap) {
    if (d.size() >= 64) break;
    bool any = false;
    double best = 0;
    for (std::int64_t m : mix) {
      const double x = ms_between(t, m);
      if (!any || std::fabs(x) < std::fabs(best)) best = x, any = true;
    }
    if (any && std::fabs(best) <= 50) d.push_back(best);
  }
  if (matched) *matched = static_cast<int>(d.size());
  return median_of(d.data(), static_cast<int>(d.size()));
}

CardVerdict card_verdict(const VerdictFacts& in) {
  CardVerdict v;
  v.can_apply = !in.foreign;
  if (!in.have_cues) {
    v.verdict = kNoReference;
    v.line = "No sync reference. Play the game with sound for 10 seconds and try again.";
    return v;
  }
  if (!in.measured || !std::isfinite(in.d_ms) || std::fabs(in.d_ms) > 10000) {
    v.verdict = kDisagree;
    v.line = "The readings did not agree, so nothing was changed. Try Check sync again.";
    return v;
  }
  const int s = round_half_away(in.d_ms);
  v.offset_ms = s;
  // Compared after rounding, so 15.4 is still in sync and 15.5 counts as 16.
  if (std::abs(s) <= 15) {
    v.verdict = kInSync;
    v.line = text(359, "In sync (off by %d ms).", std::abs(s));
    return v;
  }
  v.verdict = s > 0 ? kSoundLate : kSoundEarly;
  const std::string prefix = text(359, "Sound is %d ms %s.", std::abs(s), s > 0 ? "late" : "early");
  const int h = in.foreign ? in.foreign_ms : round_half_away(in.before_picture_ms);
  const int h0 = std::max(h, 0);
  // The offset was measured with the present picture delay in place, so that delay is added back:
  // 75 ms late over a 20 ms delay needs 95 ms in total.
  const int need = s + h0;
  const std::string name = in.foreign_name.empty() ? "no name" : in.foreign_name;
  if (need > 0) {
    v.kind = in.foreign ? kAdviceOwnFilter : kAdviceRenderDelay;
    v.copy_ms = render_delay_round(need, in.fps_num, in.fps_den);
    // Only the part beyond 500 ms is reported; the difference from rounding to frames is not.
    v.short_ms = need > 500 ? need - v.copy_ms : 0;
    std::string line;
    if (in.foreign && in.foreign_off)
      line = text(359, "%s Your filter \"%s\" is off: turn it on and set it to %d ms. Korvanel never changes it.",
                  prefix.c_str(), name.c_str(), v.copy_ms);
    else if (in.foreign)
      line = text(359, "%s Your filter \"%s\" is at %d ms: set it to %d ms. Korvanel measured through it and never changes it.",
                  prefix.c_str(), name.c_str(), h0, v.copy_ms);
    else
      line = text(359, "%s Set OBS Render Delay on your card to %d ms.", prefix.c_str(), v.copy_ms);
    if (v.short_ms > 0) line += text(359, " Render Delay stops at 500 ms, so the sound stays %d ms late.", v.short_ms);
    v.line = line.substr(0, 359);
    return v;
  }
  v.kind = kAdviceSoundOffset;
  // Only early sound gets here, as need is zero or less. The picture delay goes to 0 and the sound
  // takes the rest: -40 over 20 with M = 10 gives 10 + 20 = 30.
  v.sound_offset_ms = round_half_away(in.sound_ms - need);
  if (h0 > 0 && in.foreign)
    v.line = text(359, "%s Set your filter \"%s\" on your card to 0 ms and the Sync Offset on your Korvanel sound sources to %d ms.",
                  prefix.c_str(), name.c_str(), v.sound_offset_ms);
  else if (h0 > 0)
    v.line = text(359, "%s Set OBS Render Delay on your card to 0 ms and the Sync Offset on your Korvanel sound sources to %d ms.",
                  prefix.c_str(), v.sound_offset_ms);
  else
    v.line = text(359, "%s Set the Sync Offset on your Korvanel sound sources to %d ms.", prefix.c_str(),
                  v.sound_offset_ms);
  return v;
}

double rendered_share(std::uint32_t drawn, std::uint32_t skipped) {
  const double due = static_cast<double>(drawn) + static_cast<double>(skipped);
  return due > 0 ? drawn / due : 1.0;
}

FrameCount frames_now() { return {obs_get_total_frames(), obs_get_lagged_frames()}; }

double rendered_share(const FrameCount& from, const FrameCount& to) {
  // The counters wrap at 2^32 frames: the differences stay right.
  return rendered_share(to.drawn - from.drawn, to.skipped - from.skipped);
}

std::string rendered_short_text(double share) {
  // Rounded down, so a share of 0.899 reads 89% and not the 90% that would have been enough.
  return text(159, "OBS drew only %d%% of its frames while it measured, so nothing can be applied. Close what loads this PC "
                   "and measure again.",
              static_cast<int>(std::floor(share * 100)));
}

CheckPlan check_plan(double n) {
  CheckPlan p;
  if (!std::isfinite(n) || n < -10000 || n > 10000) {
    p.in_range = false;
    return p;
  }
  // Tested before rounding: 7.9 plans nothing, although it would round to 8.
  if (std::fabs(n) < 8) return p;
  const int whole = round_half_away(std::fabs(n));
  if (n > 0) {
    p.kind = 1;
    p.picture_ms = std::min(whole, kRenderDelayMaxMs);
    p.filter = kPlanFilterRender;
    p.short_ms = whole - p.picture_ms;
  } else {
    p.kind = 2;
    p.sound_ms = whole;
  }
  return p;
}

}  // namespace kvcard
