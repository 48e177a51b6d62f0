#pragma once
// The stored Music check result: the plug-in's finished music diagnosis digested into the text that
// names the checked source, the advice lines the streamer reads in the panel, and the offer of the
// one-click routing fix. The panel shows it ("musiccheck" of GET /api/state) and POST /api/musicfix
// acts on it (music_fix.h).
//
// Lock order: the receiver state lock may be held when the result's mutex is taken, never the other
// way round; the result's mutex is never held while waiting for OBS.
#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "receiver/core/json.h"

namespace kvchecks {

struct AdviceLine {
  std::string tone;  // "ok", "info", "warn" or "bad"
  std::string head;  // what was found
  std::string fix;   // what to change, or empty
  bool operator==(const AdviceLine& o) const { return tone == o.tone && head == o.head && fix == o.fix; }
};

// What the advice of one checked OBS track is worded from.
struct TrackFinding {
  std::int32_t track = 0;
  bool live = false;
  bool is_protected = false;
  bool vod = false;  // protected and the profile's VOD track
  bool recording_pending = false;
  std::string source_name;  // "your music source" when the diagnosis names none
};

struct MusicCheckResult {
  std::mutex mutex;
  bool has_result = false;
  std::string source_text;
  std::vector<AdviceLine> lines;
  std::uint32_t sending_generation = 0;
  std::int32_t obs_generation = 0;
  std::uint32_t check_id = 0;
  std::string stale_note;
  std::uint32_t fix_id = 0;
  std::uint32_t fix_tracks = 0;  // bit n-1 = OBS track n
  bool other = false;
  std::uint32_t undo_mask = 0;   // only the plug-in's answers to fix and undo set it
  std::uint32_t generation = 0;  // raised on every store and every clear
};

// The receiver process's one result.
MusicCheckResult& music_check_result();

// Stores a finished (phase 4) diagnosis; anything else leaves the stored result as it was.
void music_check_run(MusicCheckResult& r, std::string_view diagnosis, std::uint32_t sending_generation,
                     std::int32_t obs_generation, std::uint32_t check_id);
// A new Music check starts: the old result goes, the undo mask stays.
void music_check_clear(MusicCheckResult& r);
// The gaming PC cancelled check `check_id`: a current result of that check turns stale.
void music_check_cancelled(MusicCheckResult& r, std::uint32_t check_id);
// Marks the result stale when the feed or OBS changed since the check; the caller holds the mutex.
void check_stale_text(MusicCheckResult& r, std::uint32_t sending_now, std::int32_t obs_now);

// --- the advice ---
std::string music_source_choice(std::string_view reason);
std::string music_sources_text(const kvobsimport::Json& diagnosis);
std::string track_name_text(const TrackFinding& t);
AdviceLine music_routing_advice(std::string_view finding, const TrackFinding& t);
void recording_music_check(const kvobsimport::Json& diagnosis, const std::string& source_name,
                           std::vector<AdviceLine>& lines);
std::vector<AdviceLine> vod_track_check(const kvobsimport::Json& diagnosis);

// --- readiness in the panel state ---
inline constexpr int k_music_ready = 0, k_music_not_sending = 5, k_music_no_track = 6, k_music_two_tracks = 7;
// The feed number of the one track whose role is Music; -1 none, -2 two or more. The record is the
// receiver state's card layout: {version, count, 0, 0}, then {stream index, rate, channels, role}.
std::int32_t music_track_index(const std::array<std::array<char, 16>, 9>& layout);
std::string music_check_readiness(int code);
// {"music_check":..,"music_note":..,"music_track":..}
std::string music_check_json(int code, std::int32_t track_index);

}  // namespace kvchecks
