#pragma once
// Which OBS source carries the music and how the current profile routes sound: the scan for music
// source candidates with its choice and fingerprint, the profile's output settings snapshot (304
// bytes, compared byte for byte to see that nothing changed) and its classification (the live
// track, the VOD track, the recording tracks), and the live audio track of the current profile.
#include <util/config-file.h>
#include <obs.h>

#include "plugin/core/output_config.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kvmusic {

// Pending flags: what the check could not verify here.
enum : std::uint32_t {
  kPendingSimpleVod = 1,
  kPendingServiceRead = 2,
  kPendingRecTracks = 4,
  kPendingCaptureTap = 8,
  kPendingBusTap = 16,
};

struct OutputSnapshot {
  std::uint8_t has_profile;
  char mode[16];
  std::uint8_t multitrack_video;
  std::uint8_t simple_use_advanced;
  std::uint8_t simple_vod_enabled;
  char simple_quality[16];
  char simple_format[24];
  std::uint32_t simple_rec_tracks;
  std::int32_t live_track_index;
  std::uint8_t adv_vod_enabled;
  std::int32_t vod_track_index;
  std::uint32_t adv_rec_tracks;
  std::int32_t flv_track;
  char adv_format[24];
  char rec_type[16];
  char rec_encoder[64];
  std::uint8_t has_service;
  char service_id[48];
  char service_name[64];
  // Member by member: the padding between the members is not copied by every copy, so two equal
  // snapshots may differ there byte for byte.
  bool operator==(const OutputSnapshot&) const = default;
};
static_assert(sizeof(OutputSnapshot) == 304);

// From the profile's configuration (null: no profile) and the streaming service (may be null);
// zeroed first, so that the text members of two snapshots of the same settings are equal to the end.
void profile_output_snapshot(config_t* profile, obs_service_t* service, OutputSnapshot* out);
bool snapshot_equal(const OutputSnapshot& a, const OutputSnapshot& b);

enum class OutMode : std::uint8_t { unknown, simple, advanced };
enum class Service : std::uint8_t { none, twitch, platform, custom, whip, unknown };
enum class Vod : std::uint8_t { off, on, not_checked, unverified };
enum class Rec : std::uint8_t { tracks, same_as_stream, single, unverified };

struct OutputClass {
  OutMode mode = OutMode::unknown;
  int live_track = 0;
  Service service = Service::none;
  Vod vod = Vod::off;
  int vod_track = 0;
  bool vod_flag_stale = false, vod_flag_custom = false, vod_same_as_live = false;
  Rec rec = Rec::tracks;
  std::uint32_t rec_tracks = 0;   // 6-bit mask
  std::uint32_t clean_tracks = 0; // recording tracks that can be kept free of the music
  bool rec_format_clean = false, rec_stream_encoder = false, verified = true;
  char rec_format[24] = "other";
  const char* reason = "ok";
  std::uint32_t pending = 0;
  // The VOD bit (0 without a VOD track) and the live bit.
  std::uint32_t vod_bit() const { return vod == Vod::on && vod_track >= 1 && vod_track <= 6 ? 1u << (vod_track - 1) : 0; }
  std::uint32_t live_bit() const { return live_track >= 1 && live_track <= 6 ? 1u << (live_track - 1) : 0; }
};
OutputClass output_settings_classify(const OutputSnapshot& s);

const char* mode_text(OutMode m);
const char* service_text(Service s);
const char* vod_text(Vod v);
const char* rec_text(Rec r);

// The live audio track (1-6) of the profile, or 0.
using kvplugin::obs_output_config;

// --- music source candidates ---
inline constexpr int kMaxCandidates = 64;

// One source of the Program list as the scan sees it.
struct ScanSource {
  std::string uuid, name, unversioned_id;
  bool audible = false, active = false, enabled = false, skipped = false;
  std::string gaming_pc_label;  // the Gaming PC label ("Game", "Mic" or the app's name)
  bool dorezo_name_ok = false;  // the "name" setting is empty or "DoreZO"
  std::string window;           // an application audio capture's "window" setting
};

struct Candidate {
  char uuid[40] = {};
  char name[128] = {};
  const char* reason = "";
  int source_index = -1;  // in the scanned list
};
struct Candidates {
  Candidate list[kMaxCandidates];
  int count = 0;
  int chosen = -1;
  bool saved_choice = false;
  std::uint32_t fingerprint = 0;
  int fallback = -1;  // the first candidate's source index
};

bool music_name_words(std::string_view name);
bool known_music_app(std::string_view executable);
// The scan; the index (in `sources`) of the chosen source, or -1.
int music_candidates_scan(const std::vector<ScanSource>& sources, std::string_view saved_choice, Candidates* out);

// The application audio capture's id on this platform's OBS (the Windows id where it exists).
extern const char* const kAppCaptureId;

}  // namespace kvmusic
