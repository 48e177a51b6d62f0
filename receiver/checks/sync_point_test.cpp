/*
 * Checks the sync point through exact JSON fragments and through the numbers of sync_pairs.
 * Made-up runs with known offsets cover each `why` code, the verdict limits and the confidence,
 * both with and without an open run. Further tests use realistic clock rounding, the cap on old
 * times and the capture card path.
 */
#include "receiver/checks/sync_point.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace kvchecks {
namespace {

// Flashes every 1.3 s from 10 s on; beeps `offsets_ms` after them (one beep per offset).
SyncInputs run_of(const std::vector<double>& offsets_ms) {
  SyncInputs in;
  in.run_open = true;
  for (std::size_t i = 0; i < offsets_ms.size(); ++i) {
    // Cues 1300 ms apart keep neighbouring flashes outside the 480 ms window for the offsets used
    // here, so each beep has one possible partner.
    const double flash = 10.0 + 1.3 * static_cast<double>(i);
    in.flashes.push_back(flash);
    in.beeps.push_back(flash + offsets_ms[i] / 1000.0);
  }
  in.examined = 100;
  return in;
}

TEST(SyncPoint, Fragments) {
  struct Case {
    const char* what;
    SyncInputs in;
    std::string want;
  };
  SyncInputs nothing;
  nothing.run_open = true;
  // Examined frames alone make the run reportable (why 1). With none, and no beeps or flashes, the
  // result is "", as closed_nothing shows.
  nothing.examined = 30;
  SyncInputs closed_nothing;
  SyncInputs flashes_only = run_of({0, 0, 0});
  flashes_only.beeps.clear();
  SyncInputs beeps_only = run_of({0, 0, 0});
  beeps_only.flashes.clear();
  // One millisecond beyond the window: no candidate is found, matched stays 0 and sp_pairs is left
  // out.
  SyncInputs far = run_of({481, 481, 481});
  SyncInputs closed = run_of({35, 35, 35, 35, 35});
  closed.run_open = false;
  // The texts are compared whole, so the order of members counts too. Three pairs at 40 ms sit on
  // two limits at once: still in sync, but below the five pairs that confidence 2 needs.
  const Case cases[] = {
      {"no beeps and no flashes", nothing, R"(,"sp_v":0,"sp_point":0,"sp_why":1,"sp_run":1)"},
      {"nothing at all", closed_nothing, ""},
      {"flashes only", flashes_only, R"(,"sp_v":0,"sp_point":0,"sp_why":2,"sp_run":1)"},
      {"beeps only", beeps_only, R"(,"sp_v":0,"sp_point":0,"sp_why":3,"sp_run":1)"},
      {"35 ms late", run_of({35, 35, 35, 35, 35}),
       R"(,"sp_v":1,"sp_point":0,"sp_why":0,"sp_ms":35,"sp_spread_ms":0,"sp_pairs":5,"sp_conf":2,"sp_run":1)"},
      {"run closed", closed, R"(,"sp_v":1,"sp_point":0,"sp_why":0,"sp_ms":35,"sp_spread_ms":0,"sp_pairs":5,"sp_conf":2)"},
      {"120 ms late", run_of({120, 120, 120, 120, 120}),
       R"(,"sp_v":2,"sp_point":0,"sp_why":0,"sp_ms":120,"sp_spread_ms":0,"sp_pairs":5,"sp_conf":2,"sp_run":1)"},
      {"120 ms early", run_of({-120, -120, -120, -120, -120}),
       R"(,"sp_v":3,"sp_point":0,"sp_why":0,"sp_ms":-120,"sp_spread_ms":0,"sp_pairs":5,"sp_conf":2,"sp_run":1)"},
      {"three pairs", run_of({40, 40, 40}),
       R"(,"sp_v":1,"sp_point":0,"sp_why":0,"sp_ms":40,"sp_spread_ms":0,"sp_pairs":3,"sp_conf":1,"sp_run":1)"},
      {"two pairs", run_of({35, 35}), R"(,"sp_v":0,"sp_point":0,"sp_why":4,"sp_pairs":2,"sp_run":1)"},
      {"two of four agree", run_of({0, 10, 45, 60}), R"(,"sp_v":0,"sp_point":0,"sp_why":5,"sp_pairs":2,"sp_run":1)"},
      {"481 ms away", far, R"(,"sp_v":0,"sp_point":0,"sp_why":4,"sp_run":1)"},
  };
  for (const Case& c : cases) EXPECT_EQ(sync_point_json(c.in, ""), c.want) << c.what;
}

TEST(SyncPoint, PlantedOffsetsAreFoundWithinAFrame) {
  for (double planted : {-200.0, -120.0, -40.0, 0.0, 35.0, 120.0, 300.0}) {
    // Onsets are seen on a 60 fps picture clock and a 48 kHz sound clock.
    SyncInputs in;
    for (int i = 0; i < 8; ++i) {
      const double cue = 20.0 + 3.7625 * i + 0.004 * i;
      // A flash shows at the next frame, up to 16.7 ms after its cue, which lowers the measured
      // offset by as much; hence the tolerance below.
      in.flashes.push_back(std::ceil(cue * 60.0) / 60.0);
      in.beeps.push_back(std::round((cue + planted / 1000.0) * 48000.0) / 48000.0);
    }
    const SyncPoint sp = sync_pairs(in.beeps, in.flashes, 0);
    ASSERT_NE(sp.verdict, 0u) << planted << " why " << sp.why;
    EXPECT_NEAR(sp.offset_ms, planted, 16.7) << planted;
    // Compared with the measured offset, not the planted one, because -40 can land beyond the
    // limit after rounding.
    EXPECT_EQ(sp.verdict, sp.offset_ms > 40 ? 2u : (sp.offset_ms < -40 ? 3u : 1u)) << planted;
  }
}

TEST(SyncPoint, OnlyTheLast64Count) {
  std::vector<double> beeps, flashes;
  for (int i = 0; i < 100; ++i) {
    flashes.push_back(i * 1.3);
    // The first 36 beeps are 200 ms late and the last 64 are 50 ms late. Any old pair that slipped
    // in would change the matched count.
    beeps.push_back(i * 1.3 + (i < 36 ? 0.2 : 0.05));
  }
  const SyncPoint sp = sync_pairs(beeps, flashes, 0);
  EXPECT_EQ(sp.matched, 64);
  EXPECT_DOUBLE_EQ(sp.offset_ms, 50.0);
}

TEST(SyncPoint, CardMode) {
  struct Case {
    std::string summary, want;
  };
  const std::string usable = R"(,"sp_v":1,"sp_point":2,"sp_why":0,"sp_ms":0,"sp_spread_ms":0,"sp_pairs":0,"sp_conf":1)";
  const std::string none = R"(,"sp_v":0,"sp_point":2,"sp_why":6)";
  const Case cases[] = {
      {R"({"av_offset_ms":-30})", usable},  {R"({"av_offset_ms": 5000})", usable},
      {R"({"av_offset_ms":true})", usable}, {R"({"av_offset_ms":6000})", none},
      {R"({"av_offset_ms":NaN})", none},    {R"({"other":1})", none},
      {"", ""},
  };
  for (const Case& c : cases) {
    // Beeps 35 ms late are supplied on purpose: sp_ms 0 in the expected text proves that card mode
    // ignores them.
    SyncInputs in = run_of({35, 35, 35, 35, 35});
    in.run_open = false;
    in.card_mode = true;
    EXPECT_EQ(sync_point_json(in, c.summary), c.want) << c.summary;
  }
}

TEST(SyncPoint, CompareDoubles) {
  EXPECT_EQ(compare_doubles(1, 2), -1);
  EXPECT_EQ(compare_doubles(2, 1), 1);
  EXPECT_EQ(compare_doubles(2, 2), 0);
}

}  // namespace
}  // namespace kvchecks
