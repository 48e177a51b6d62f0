/*
 * Checks the offset arithmetic with synthetic cue times and with tables of inputs and expected
 * results. The helpers build flashes on the cue pattern and derive beeps from them by known
 * shifts, so each expected offset can be worked out by hand. The tables compare whole advice
 * lines, so a change of wording in the code has to be made here as well. Nothing here needs a
 * running OBS, because the frame counter readings are passed in as plain numbers.
 */
#include "plugin/card/check_verdict.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "plugin/card/card_sync.h"

namespace kvcard {
namespace {

constexpr std::int64_t kMs = 1'000'000;

// Cue times (ns) on the repeating pattern, `count` of them, from `base`.
std::vector<std::int64_t> cues(int count, std::int64_t base = 2'000 * kMs) {
  std::vector<std::int64_t> v;
  for (int i = 0; i < count; ++i) {
    // i / 3 counts whole periods and i % 3 picks the cue: i = 4 gives 3.7625 + 1.0042 = 4.7667 s.
    const double s = (i / 3) * kCuePeriodS + kCueOffsetsS[i % 3];
    v.push_back(base + std::llround(s * 1e9));
  }
  return v;
}

// Stops at the shorter list, so five shifts against eleven flashes give five beeps.
std::vector<std::int64_t> shifted(const std::vector<std::int64_t>& v, const std::vector<double>& ms) {
  std::vector<std::int64_t> out;
  for (std::size_t i = 0; i < v.size() && i < ms.size(); ++i) out.push_back(v[i] + std::llround(ms[i] * kMs));
  return out;
}

TEST(CuePattern, FitsEventsOnThePatternAndMarksTheStrays) {
  auto events = cues(9, 5'123 * kMs);
  // The stray follows cue 3 by 500 ms and the next cue comes 1004 ms after cue 3, so it is far
  // outside the 30 ms tolerance on both sides.
  events.insert(events.begin() + 4, events[3] + 500 * kMs);  // half a second off every cue
  std::vector<bool> marks;
  double phase = 0;
  // The base lies 700 ms before the first event, which is why the phase comes out as 0.7. Nine of
  // the ten events fit.
  EXPECT_EQ(cue_pattern_fit(events.data(), static_cast<int>(events.size()), events.front() - 700 * kMs, 0.03, &phase,
                            &marks),
            9);
  EXPECT_FALSE(marks[4]);
  // Marks keep the index of the input, so the cues after the stray are found one place later.
  EXPECT_TRUE(marks[0] && marks[5] && marks[9]);
  EXPECT_NEAR(phase, 0.7, 1e-6);
  // marks still holds ten entries here; the empty call has to clear them.
  EXPECT_EQ(cue_pattern_fit(nullptr, 0, 0, 0.03, nullptr, &marks), 0);
  EXPECT_TRUE(marks.empty());
}

TEST(CuePairs, OffsetSpreadAndFailures) {
  const auto flashes = cues(11);
  // The expected d_ms includes the extra of -8 passed below, so a steady 40 ms reads 32.
  struct Case {
    const char* what;
    std::vector<double> beep_ms;  // beep minus flash per cue
    bool ok;
    double d_ms, spread_ms;
    int used, pairs;
    std::string why;
  };
  const std::vector<double> steady(11, 40.0);
  const Case cases[] = {
      {"steady 40 ms", steady, true, 32, 0, 11, 11, ""},
      // Median of all 0, seven within 15 of it whose median is 13: spread 17 passes, 17.1 fails.
      {"spread 17.0", {-30, -30, -30, -30, -4, 0, 0, 13, 13, 13, 13}, true, 5, 17, 7, 11, ""},
      {"spread 17.1", {-30, -30, -30, -30, -4.1, 0, 0, 13, 13, 13, 13}, false, 5, 17.1, 7, 11,
       "the pairs disagree by up to 17.1 ms (limit 17): run it again"},
      {"too few agree", {40, 40, 40, 40, 40}, false, 32, 0, 5, 5,
       "only 5 of 5 flash/beep pairs agreed (need 6)"},
  };
  for (const Case& c : cases) {
    const auto beeps = shifted(flashes, c.beep_ms);
    // Uses the default limits: window 1700, tolerance 15, six pairs, spread 17. In the two spread
    // rows g = 0 wins with seven beeps, and the four at -30 still count as pairs because they lie
    // within 3 * 15 = 45 ms of it, but not as used.
    const CuePairResult r = cue_pair_match(beeps, flashes, -8);
    EXPECT_EQ(r.ok, c.ok) << c.what << ": " << r.why;
    // Checked for rejected rows as well, since the offset and spread are filled in before the
    // limits are applied.
    EXPECT_NEAR(r.d_ms, c.d_ms, 1e-6) << c.what;
    EXPECT_NEAR(r.spread_ms, c.spread_ms, 1e-6) << c.what;
    EXPECT_EQ(r.used, c.used) << c.what;
    EXPECT_EQ(r.pairs, c.pairs) << c.what;
    EXPECT_EQ(r.why, c.why) << c.what;
  }
  EXPECT_EQ(cue_pair_match({}, flashes, -8).why, "no beeps in the Korvanel sound");
  EXPECT_EQ(cue_pair_match(flashes, {}, -8).why, "no flashes in the capture card picture");
  EXPECT_EQ(cue_pair_match({flashes[0] + 5000 * kMs}, {flashes[0]}, -8).why,
            "beeps and flashes never came within 1700 ms of each other");
}

TEST(CuePairs, MeasureDropsEventsOffThePattern) {
  const auto flashes = cues(9);
  auto beeps = shifted(flashes, std::vector<double>(9, -120.0));
  auto noisy_flashes = flashes;
  // Appended out of time order; the fit does not need sorted input.
  noisy_flashes.push_back(flashes[4] + 430 * kMs);  // a scene cut between two cues
  // The true beeps run 120 ms ahead of the flashes, so the nearest one comes at 1004 - 120 = 884
  // ms after flash 6, which leaves this sound 264 ms off the pattern.
  beeps.push_back(flashes[6] + 620 * kMs);          // a game sound that looked like a beep
  const CuePairResult r = cue_pairs_measure(beeps, noisy_flashes, -8);
  EXPECT_TRUE(r.ok) << r.why;
  EXPECT_EQ(r.beeps_kept, 9);
  EXPECT_EQ(r.flashes_kept, 9);
  // -120 from the shift and -8 from the extra.
  EXPECT_NEAR(r.d_ms, -128, 1e-6);
  // Too few on the pattern: everything is kept.
  const CuePairResult few = cue_pairs_measure({beeps[0], beeps[1]}, {flashes[0], flashes[1]}, 0);
  // Two events cannot reach the three fits that filtering needs, and two pairs are below the
  // minimum of six, so the result is kept whole but not ok.
  EXPECT_EQ(few.beeps_kept, 2);
  EXPECT_FALSE(few.ok);
}

TEST(TapMinusMix, MedianOfNearbyBeeps) {
  int matched = -1;
  // Zero is also a valid distance, so the matched count is checked next to it.
  EXPECT_EQ(tap_minus_mix({}, {}, &matched), 0);
  EXPECT_EQ(matched, 0);
  const std::vector<std::int64_t> mix = {1000 * kMs, 2000 * kMs, 3000 * kMs};
  // The distances are 10, 12, 80 and 1000 ms. The last two exceed 50 and are ignored, and the
  // median of the two left is 11.
  const std::vector<std::int64_t> tap = {1010 * kMs, 2012 * kMs, 3080 * kMs, 4000 * kMs};
  EXPECT_NEAR(tap_minus_mix(mix, tap, &matched), 11, 1e-9);
  EXPECT_EQ(matched, 2);
}

TEST(CardVerdictTable, VerdictsAndAdviceLines) {
  struct Case {
    const char* what;
    VerdictFacts in;
    int verdict, kind, copy_ms, sound_offset_ms, short_ms;
    bool can_apply;
    std::string line;
  };
  // Base facts at 60 fps with no foreign filter. The rounding to frames in the expected delays,
  // such as 16 to 17 and 75 to 84, depends on this rate.
  auto facts = [](double d, double before = 0, double m = 0) {
    VerdictFacts f;
    f.have_cues = f.measured = true;
    f.d_ms = d, f.before_picture_ms = before, f.sound_ms = m;
    f.fps_num = 60, f.fps_den = 1;
    return f;
  };
  VerdictFacts no_cues = facts(0);
  no_cues.have_cues = false;
  VerdictFacts unmeasured = facts(30);
  unmeasured.measured = false;
  // foreign_ms stays 0 because the filter is off, so the advice covers just the measured 75 ms.
  VerdictFacts foreign_off = facts(75);
  foreign_off.foreign = foreign_off.foreign_off = true;
  foreign_off.foreign_name = "My delay";
  // No name is set, which brings out the "no name" text. The need is 40 + 100 = 140 ms, which
  // becomes 134 at 60 fps.
  VerdictFacts foreign_on = facts(40);
  foreign_on.foreign = true, foreign_on.foreign_ms = 100;
  // -140 + 100 leaves -40: taking the filter to 0 covers 100 ms of the early sound and the sound
  // offset covers the other 40.
  VerdictFacts foreign_early = facts(-140);
  foreign_early.foreign = true, foreign_early.foreign_ms = 100, foreign_early.foreign_name = "Lag";
  const Case cases[] = {
      {"no cues", no_cues, kNoReference, 0, 0, 0, 0, true,
       "No sync reference. Play the game with sound for 10 seconds and try again."},
      {"not measured", unmeasured, kDisagree, 0, 0, 0, 0, true,
       "The readings did not agree, so nothing was changed. Try Check sync again."},
      {"not finite", facts(NAN), kDisagree, 0, 0, 0, 0, true,
       "The readings did not agree, so nothing was changed. Try Check sync again."},
      {"15 ms", facts(15), kInSync, 0, 0, 0, 0, true, "In sync (off by 15 ms)."},
      {"-15.4 ms", facts(-15.4), kInSync, 0, 0, 0, 0, true, "In sync (off by 15 ms)."},
      {"16 ms", facts(16), kSoundLate, kAdviceRenderDelay, 17, 0, 0, true,
       "Sound is 16 ms late. Set OBS Render Delay on your card to 17 ms."},
      {"75 ms over a 20 ms picture delay", facts(75, 20), kSoundLate, kAdviceRenderDelay, 100, 0, 0, true,
       "Sound is 75 ms late. Set OBS Render Delay on your card to 100 ms."},
      {"-40 ms", facts(-40), kSoundEarly, kAdviceSoundOffset, 0, 40, 0, true,
       "Sound is 40 ms early. Set the Sync Offset on your Korvanel sound sources to 40 ms."},
      {"-40 ms over 20 ms", facts(-40, 20, 10), kSoundEarly, kAdviceSoundOffset, 0, 30, 0, true,
       "Sound is 40 ms early. Set OBS Render Delay on your card to 0 ms and the Sync Offset on your Korvanel sound "
       "sources to 30 ms."},
      {"600 ms", facts(600), kSoundLate, kAdviceRenderDelay, 500, 0, 100, true,
       "Sound is 600 ms late. Set OBS Render Delay on your card to 500 ms. Render Delay stops at 500 ms, so the sound "
       "stays 100 ms late."},
      {"foreign filter off", foreign_off, kSoundLate, kAdviceOwnFilter, 84, 0, 0, false,
       "Sound is 75 ms late. Your filter \"My delay\" is off: turn it on and set it to 84 ms. Korvanel never changes "
       "it."},
      {"foreign filter on", foreign_on, kSoundLate, kAdviceOwnFilter, 134, 0, 0, false,
       "Sound is 40 ms late. Your filter \"no name\" is at 100 ms: set it to 134 ms. Korvanel measured through it and "
       "never changes it."},
      {"foreign filter, sound early", foreign_early, kSoundEarly, kAdviceSoundOffset, 0, 40, 0, false,
       "Sound is 140 ms early. Set your filter \"Lag\" on your card to 0 ms and the Sync Offset on your Korvanel "
       "sound sources to 40 ms."},
  };
  for (const Case& c : cases) {
    const CardVerdict v = card_verdict(c.in);
    EXPECT_EQ(v.verdict, c.verdict) << c.what;
    EXPECT_EQ(v.kind, c.kind) << c.what;
    EXPECT_EQ(v.copy_ms, c.copy_ms) << c.what;
    EXPECT_EQ(v.sound_offset_ms, c.sound_offset_ms) << c.what;
    EXPECT_EQ(v.short_ms, c.short_ms) << c.what;
    // Only foreign rows expect false; rows without a usable reading still expect true, because
    // can_apply is set before any verdict.
    EXPECT_EQ(v.can_apply, c.can_apply) << c.what;
    EXPECT_EQ(v.line, c.line) << c.what;
  }
  EXPECT_EQ(render_delay_round(16, 60, 1), 17) << "16 ms is one frame at 60 fps";
}

// The rows sit on the edges: just under and at 8 ms, a half that rounds up, the 500 ms cap with
// its remainder, and both sides of the 10000 ms range, where 10000 itself is still accepted.
TEST(CheckPlanTable, PlansFromTheRawOffset) {
  struct Case {
    double n;
    bool in_range;
    int kind, picture_ms, filter, sound_ms, short_ms;
  } const cases[] = {
      {7, true, 0, 0, 0, 0, 0},         {-7.9, true, 0, 0, 0, 0, 0},      {8, true, 1, 8, 2, 0, 0},
      {75.5, true, 1, 76, 2, 0, 0},     {620, true, 1, 500, 2, 0, 120},   {-40, true, 2, 0, 0, 40, 0},
      {10000, true, 1, 500, 2, 0, 9500}, {10000.5, false, 0, 0, 0, 0, 0}, {-10001, false, 0, 0, 0, 0, 0},
      {NAN, false, 0, 0, 0, 0, 0},      {INFINITY, false, 0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    const CheckPlan p = check_plan(c.n);
    EXPECT_EQ(p.in_range, c.in_range) << c.n;
    EXPECT_EQ(p.kind, c.kind) << c.n;
    EXPECT_EQ(p.picture_ms, c.picture_ms) << c.n;
    EXPECT_EQ(p.filter, c.filter) << c.n;
    EXPECT_EQ(p.sound_ms, c.sound_ms) << c.n;
    EXPECT_EQ(p.short_ms, c.short_ms) << c.n;
  }
}

TEST(RenderedShare, FramesOBSDrewAgainstThoseItsRateAsked) {
  struct Row {
    std::uint32_t drawn, skipped;
    double share;
  } rows[] = {
      {300, 0, 1.0},     // every frame
      {270, 30, 0.9},    // nine in ten: still enough
      {213, 87, 0.71},   // ~21 of 30 a second
      {0, 0, 1.0},       // nothing due: nothing to say
      {0, 30, 0.0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.drawn);
    EXPECT_NEAR(rendered_share(r.drawn, r.skipped), r.share, 1e-9);
  }
  // 269 of 300 is 0.8967, one frame short of the 270 that make exactly 0.9.
  EXPECT_LT(rendered_share(269, 31), kRenderedShareMin);
  // OBS's counters wrap.
  EXPECT_NEAR(rendered_share(FrameCount{0xFFFFFF00u, 10}, FrameCount{0x00000100u, 10}), 1.0, 1e-9);
  // The skipped counter runs from 16 below the wrap to 16 above it, so 32 were skipped against 180
  // drawn.
  EXPECT_NEAR(rendered_share(FrameCount{100, 0xFFFFFFF0u}, FrameCount{280, 0x00000010u}), 180.0 / 212.0, 1e-9);
  EXPECT_EQ(rendered_short_text(0.7109),
            "OBS drew only 71% of its frames while it measured, so nothing can be applied. Close what loads this PC and "
            "measure again.");
}

}  // namespace
}  // namespace kvcard
