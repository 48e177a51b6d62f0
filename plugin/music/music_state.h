#pragma once
// What one music check knows: the settings it started under, its source slots and track taps, the
// measurements of each phase and the marks the findings are derived from. One plug-in-wide record,
// cleared whole when a check starts or ends; written only on OBS's UI thread.
#include <cstdint>

#include "plugin/music/output_settings.h"

namespace kvmusic {

struct Measure {
  bool measured = false, heard = false;
  double lag_ms = 0, gain = 0, level_db = 0;
};
// Record indexes: phase 1 and 3 of tracks 1-6, phase 1 and 3 of slots 1-5.
constexpr int track_record(int phase, int track) { return (phase == 1 ? 0 : 6) + track - 1; }
constexpr int slot_record(int phase, int slot) { return (phase == 1 ? 12 : 18) + slot; }

struct MusicCheckState {
  OutputSnapshot snapshot{};
  OutputClass cls;
  Measure records[24];
  char slot_uuid[6][40] = {};
  std::uint32_t slot_mixers[6] = {};
  int slot_count = 0;
  std::uint32_t reference_heard = 0, monitoring_loop = 0, protected_mask = 0, effective_mixers = 0;
  std::uint32_t pending[6] = {};  // per track
  std::uint32_t reference_slots = 0, desktop_slots = 0;
  int live_track = 0;
  int capture_state = 0;
  bool capture_active = false, phase2_quiet = false, phase4_quiet = false, too_quiet = false, muted = false,
       monitor_only = false, silent_both = false, marked1 = false, marked3 = false, quiet1 = false, quiet3 = false,
       monitored_audible = false, on_streaming_pc = false, finished = false, automatic = false;
  bool has_source = false;  // a music source was found (slot 0)
  Candidates candidates;
  std::uint32_t run_id = 0;  // 0: no music check
  int phase = -1;
  std::int64_t phase_start_ms = 0;
  bool have_first = false;
  std::uint32_t token_a = 0, token_b = 0, first_flags = 0, first_tracks = 0;
  std::uint32_t device_generation = 0;
  char monitor_device[256] = {};
};

// Finding codes.
enum : int {
  kUnverified = 0, kRetry, kHeard, kClean, kMissing, kMusicOnProtected, kDoubled, kMuted, kMonitorOnly,
  kMonitoringLoop, kSilentCapture, kFallback, kConflictingLayout,
};
const char* finding_text(int code);

struct Findings {
  int code[6] = {};
  int contributor[6] = {};  // 0 none, else slot + 1
  bool game_verified = false;
};
Findings music_findings(const MusicCheckState& s);
bool consistently_heard(const Measure& p1, const Measure& p3);
bool live_check(const MusicCheckState& s);
// Recording tracks (not the live track) that carry the music, and those shown to stay free of it.
void recording_masks(const MusicCheckState& s, std::uint32_t rec_tracks, std::uint32_t* music, std::uint32_t* clean);

// One phase measurement of a source window against another window (1,400 envelope values each).
Measure measure_windows(const float* source, const float* other, int n);

// The fix offer as the report shows it.
struct OfferView {
  std::uint32_t id = 0, tracks = 0;
  bool other = false;
};

// The obs_mix_check report; empty when it cannot be written (profile object too long, or the
// report still too long with shortened candidate names).
inline constexpr std::size_t kReportMax = 12287;
std::string mix_check_report(const MusicCheckState& s, const OfferView& offer);
// The profile object, or empty when it would exceed 767 characters.
std::string mix_profile_json(const OutputClass& c, std::uint32_t pending);

}  // namespace kvmusic
