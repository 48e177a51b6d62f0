/*
 * Checks the findings, the report text, the profile object and the envelope measurement. The
 * findings and report tests start from finished_check(), change a few fields and compare the
 * result, so each expectation depends on that fixture's values. The profile test fills an
 * OutputClass directly, and the measurement test generates its own envelopes.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "plugin/music/envelope.h"
#include "plugin/music/music_state.h"
#include "plugin/music/music_test_support.h"

namespace kvmusic {
namespace {

// Gives one track's object from the report, or an empty string if the track has none. Stopping at
// the first closing brace works because a track entry holds no nested object.
std::string track_entry(const std::string& report, int track) {
  const std::string key = "{\"track\":" + std::to_string(track) + ",";
  const std::size_t at = report.find(key);
  if (at == std::string::npos) return {};
  return report.substr(at, report.find('}', at) - at + 1);
}

// Track 1 is the live track and track 2 the protected VOD track. The contributor column is for
// track 2 and holds slot + 1, with 0 for none.
TEST(MusicFindings, TableOfOutcomes) {
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas in the table cannot capture anything.
    void (*change)(MusicCheckState&);
    int live_finding, vod_finding;
    int vod_contributor;
  } cases[] = {
      {"music on the VOD track", [](MusicCheckState&) {}, kHeard, kMusicOnProtected, 0},
      {"a desktop capture carries it too",
       [](MusicCheckState& s) {
         // Slot 1 is heard alike in phases 1 and 3, which makes it a contributor, stored as 1 + 1
         // = 2.
         for (int p : {1, 3}) s.records[slot_record(p, 1)] = heard(0.5);
       },
       kDoubled, kDoubled, 2},
      {"the desktop capture is the monitoring device",
       [](MusicCheckState& s) {
         for (int p : {1, 3}) s.records[slot_record(p, 1)] = heard(0.5);
         // Only the protected track becomes a loop; the live track stays doubled because the loop
         // branch excludes it.
         s.monitored_audible = true;
       },
       kDoubled, kMonitoringLoop, 2},
      {"VOD clean",
       [](MusicCheckState& s) {
         for (int p : {1, 3}) s.records[track_record(p, 2)] = silent();
         // Bit 1 stands for track 2. Together with the live track still being heard, it turns the
         // silence into clean.
         s.reference_heard = 2;
       },
       kHeard, kClean, 0},
      {"VOD quiet but no reference heard there",
       [](MusicCheckState& s) {
         for (int p : {1, 3}) s.records[track_record(p, 2)] = silent();
       },
       kHeard, kRetry, 0},
      {"inconsistent lags", [](MusicCheckState& s) { s.records[track_record(3, 2)] = heard(0.9, 60); }, kHeard, kRetry, 0},
      {"gains too far apart", [](MusicCheckState& s) { s.records[track_record(3, 2)] = heard(0.3); }, kHeard, kRetry, 0},
      {"VOD is live",
       [](MusicCheckState& s) {
         s.cls.vod_same_as_live = true;
         // Track 1 is now both live and protected, while track 2 is no longer protected and so is
         // not judged at all.
         s.protected_mask = 1;
       },
       kConflictingLayout, kUnverified, 0},
      {"live track missing",
       [](MusicCheckState& s) {
         // Track 2 keeps its finding, since hearing music there does not depend on the live track.
         for (int p : {1, 3}) s.records[track_record(p, 1)] = silent();
       },
       kMissing, kMusicOnProtected, 0},
      {"source on the streaming PC leaves the live track out",
       [](MusicCheckState& s) {
         s.on_streaming_pc = true;
         // Mask 2 routes the source to track 2 only. Track 1's records still hold the music, so
         // this shows that the routing check comes before the hearing check.
         s.effective_mixers = 2;
       },
       kMissing, kMusicOnProtected, 0},
      {"fallback", [](MusicCheckState& s) { s.capture_state = 2; }, kFallback, kFallback, 0},
      {"warming up", [](MusicCheckState& s) { s.capture_state = 0; }, kUnverified, kUnverified, 0},
      {"pending bits", [](MusicCheckState& s) { s.pending[1] = 4; }, kHeard, kUnverified, 0},
      {"muted", [](MusicCheckState& s) { s.muted = true; }, kMuted, kMuted, 0},
      {"monitor only", [](MusicCheckState& s) { s.monitor_only = true; }, kMonitorOnly, kMonitorOnly, 0},
      {"loop mask", [](MusicCheckState& s) { s.monitoring_loop = 2; }, kHeard, kMonitoringLoop, 0},
      {"untapped", [](MusicCheckState& s) { s.capture_active = false; }, kUnverified, kUnverified, 0},
      {"too quiet", [](MusicCheckState& s) { s.too_quiet = true; }, kRetry, kRetry, 0},
      {"silent capture",
       [](MusicCheckState& s) {
         s.too_quiet = true;
         // With too_quiet alone, as in an earlier case, the finding is retry; this second flag
         // makes the difference.
         s.silent_both = true;
       },
       kSilentCapture, kSilentCapture, 0},
      {"phase 2 not quiet", [](MusicCheckState& s) { s.phase2_quiet = false; }, kRetry, kRetry, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh state for each case, so no change carries over to the next.
    MusicCheckState s = finished_check();
    c.change(s);
    const Findings f = music_findings(s);
    EXPECT_STREQ(finding_text(f.code[0]), finding_text(c.live_finding));
    // The VOD-is-live case takes track 2 out of the mask, so the default code is expected there.
    EXPECT_STREQ(finding_text(f.code[1]), finding_text(s.protected_mask & 2 ? c.vod_finding : kUnverified));
    EXPECT_EQ(f.contributor[1], c.vod_contributor);
    EXPECT_FALSE(f.game_verified);
  }
}

TEST(MusicReport, BeforeTheFirstPhaseAndAtTheEnd) {
  MusicCheckState s = finished_check();
  s.phase = -1;
  // The fixture's finished records are still in place; the warming-up state alone must keep both
  // tracks unverified.
  s.capture_state = 0;
  std::string r = mix_check_report(s, {});
  EXPECT_EQ(r.rfind("{\"kind\":\"obs_mix_check\",\"phase\":-1,\"browser_pick\":false,\"game_verified\":false,"
                    "\"capture_state\":\"warming_up\",\"source\":\"present\",\"profile\":{\"mode\":\"advanced\",",
                    0),
            0u)
      << r;
  EXPECT_NE(track_entry(r, 1).find("\"finding\":\"unverified\""), std::string::npos) << r;
  EXPECT_NE(track_entry(r, 2).find("\"finding\":\"unverified\""), std::string::npos) << r;
  EXPECT_EQ(r.find("\"fix\""), std::string::npos);

  s = finished_check();
  // Slot 1 is stored as contributor 2, so the uuid expected below is slot_uuid[1].
  for (int p : {1, 3}) s.records[slot_record(p, 1)] = heard(0.5);
  r = mix_check_report(s, OfferView{7, 2, true});
  EXPECT_EQ(track_entry(r, 1), "{\"track\":1,\"live\":true,\"protected\":false,\"finding\":\"doubled\",\"pending_mask\":0,"
                               "\"contributor_uuid\":\"22222222-0000-4000-8000-000000000002\"}");
  // The masks and the fix need phase 4, and the fix also needs an offer id other than 0. The
  // double brace closes the fix and then the report, as no selection follows.
  EXPECT_NE(r.find(",\"rec_music_mask\":0,\"rec_clean_mask\":0,\"fix\":{\"id\":7,\"tracks\":2,\"other\":true}}"),
            std::string::npos)
      << r;
  EXPECT_NE(r.find("\"verified\":true,\"reason\":\"ok\",\"pending_spike\":[]}"), std::string::npos) << r;
  // Any pending bit must turn a verified profile into an unverified one and replace its reason in
  // the report.
  s.cls.pending = kPendingServiceRead | kPendingRecTracks;
  r = mix_check_report(s, {});
  EXPECT_NE(r.find("\"verified\":false,\"reason\":\"pending_native_spike\",\"pending_spike\":[\"service_read\",\"rec_tracks\"]"),
            std::string::npos)
      << r;
}

TEST(MusicReport, CandidatesAndTheirShortening) {
  MusicCheckState s = finished_check();
  s.automatic = true;
  s.candidates.count = 2;
  // One of two candidates is chosen, so the report must say both ambiguous and selected.
  s.candidates.chosen = 0;
  std::strcpy(s.candidates.list[0].uuid, kMusicUuid);
  // The quotes must come out escaped and the control byte must disappear.
  std::strcpy(s.candidates.list[0].name, "Spotify \"main\"\x01");
  s.candidates.list[0].reason = "app_capture";
  std::strcpy(s.candidates.list[1].uuid, kDesktopUuid);
  std::strcpy(s.candidates.list[1].name, "BGM");
  s.candidates.list[1].reason = "source_name";
  std::string r = mix_check_report(s, {});
  EXPECT_NE(r.find(",\"selection\":{\"ambiguous\":true,\"status\":\"selected\",\"selected_uuid\":\"11111111-0000-4000-8000-"
                   "000000000001\",\"selected_name\":\"Spotify \\\"main\\\"\",\"selected_reason\":\"app_capture\","
                   "\"source_pc\":\"Gaming PC\",\"effective_mixers\":3,\"candidates\":[{\"uuid\""),
            std::string::npos)
      << r;
  EXPECT_EQ(r.find("shortened"), std::string::npos);

  // Fills the list with long names so that the full report exceeds its limit and the second,
  // shortened build is used.
  s.candidates.count = kMaxCandidates;
  for (int i = 0; i < kMaxCandidates; ++i) {
    Candidate& k = s.candidates.list[i];
    std::snprintf(k.uuid, sizeof k.uuid, "%08x-0000-4000-8000-000000000000", i + 1);
    std::string name(125, 'n');
    name += "\xc3\xa9";  // a two-byte character at the end
    // Five two-byte characters make 10 bytes, so a cut at 9 falls inside the fifth.
    std::memcpy(k.name, "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", 10);
    std::memcpy(k.name + 10, name.data(), 117);
    k.reason = "source_name";
  }
  r = mix_check_report(s, {});
  ASSERT_FALSE(r.empty());
  EXPECT_LT(r.size(), 12288u);
  EXPECT_NE(r.find("\"candidate_names_shortened\":true"), std::string::npos);
  // 9 bytes cut back to whole characters: four of the two-byte ones.
  EXPECT_NE(r.find("\"name\":\"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\""), std::string::npos);
  // The candidates are still there, but outside automatic mode none of them may be reported.
  s.automatic = false;
  EXPECT_EQ(mix_check_report(s, {}).find("selection"), std::string::npos);
}

TEST(MusicReport, ProfileObject) {
  OutputClass c;
  c.mode = OutMode::simple;
  c.live_track = 1;
  c.rec = Rec::tracks;
  // 0x15 has bits 0, 2 and 4 set, giving tracks 1, 3 and 5; 0x14 below gives 3 and 5.
  c.rec_tracks = 0x15;
  c.clean_tracks = 0x14;
  std::strcpy(c.rec_format, "mkv");
  c.rec_format_clean = true;
  // The verified flag stays true despite two pending bits: this function prints the class as
  // given, and the downgrade belongs to the report builder.
  EXPECT_EQ(mix_profile_json(c, kPendingSimpleVod | kPendingBusTap),
            "{\"mode\":\"simple\",\"live_track\":1,\"service\":\"none\",\"vod\":\"off\",\"vod_track\":0,"
            "\"vod_flag_stale\":false,\"vod_flag_custom\":false,\"vod_same_as_live\":false,\"rec\":\"tracks\","
            "\"rec_tracks\":[1,3,5],\"rec_clean_ok\":[3,5],\"rec_format\":\"mkv\",\"rec_format_clean\":true,"
            "\"rec_stream_encoder\":false,\"verified\":true,\"reason\":\"ok\",\"pending_spike\":[\"simple_vod\",\"bus_tap\"]}");
}

TEST(MusicMeasure, HeardLagAndGain) {
  // A noise-burst envelope and the same 40 ms later at half the level.
  std::vector<float> a(kWindowMs), b(kWindowMs), quiet(kWindowMs, 0.0f);
  // A fixed seed with wrapping unsigned arithmetic gives the same envelope on every run.
  unsigned seed = 1;
  bool on = false;
  for (int i = 0; i < kWindowMs; ++i) {
    seed = seed * 1103515245u + 12345u;
    if (i % 50 == 0) on = ((seed >> 20) & 1) != 0;  // bursts of random lengths, no period
    // The noise adds 0 to 0.1, so bursts lie between 0.3 and 0.4 and gaps between 0.05 and 0.15.
    a[i] = (on ? 0.3f : 0.05f) + static_cast<float>((seed >> 16) & 0xFF) / 2550.0f;
  }
  // The first 40 values have no earlier sample to copy, so they repeat the first one at half
  // level.
  for (int i = 0; i < kWindowMs; ++i) b[i] = i >= 40 ? 0.5f * a[i - 40] : 0.5f * a[0];
  const Measure m = measure_windows(a.data(), b.data(), kWindowMs);
  EXPECT_TRUE(m.measured);
  EXPECT_TRUE(m.heard);
  EXPECT_NEAR(m.lag_ms, 40, 1.5);
  EXPECT_NEAR(m.gain, 0.5, 0.05);
  // Silence on the other side is a valid measurement with gain exactly 0, whereas a silent source,
  // checked last, leaves nothing to measure against.
  const Measure none = measure_windows(a.data(), quiet.data(), kWindowMs);
  EXPECT_TRUE(none.measured);
  EXPECT_FALSE(none.heard);
  EXPECT_EQ(none.gain, 0.0);
  EXPECT_FALSE(measure_windows(quiet.data(), a.data(), kWindowMs).measured);
}

}  // namespace
}  // namespace kvmusic
