#pragma once
// OBS's sound sources as both panels see them: the set of sources a mixer lists (output channels
// first, then OBS's enumeration, active before inactive), the facts of the system's own sources
// (role, track), the JSON of one item, the 16 level meters that give the items their peaks, the
// gaming PC panel's "audio.list" / "audio.set" lines and the receiver panel's "chan " commands,
// and two sound measurements that the music check and the capture-card sync share.
#include <obs.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kvaudio {

inline constexpr int kMaxAudioSources = 64;
inline constexpr int kLevelMeters = 16;
inline constexpr std::int64_t kMeterWatchNs = 5'000'000'000ll;
inline constexpr double kNoLevelDb = -100.0;

// The sources a mixer lists, each with a reference of its own (released with the set).
class AudioSourceSet {
 public:
  AudioSourceSet() = default;
  AudioSourceSet(const AudioSourceSet&) = delete;
  AudioSourceSet& operator=(const AudioSourceSet&) = delete;
  ~AudioSourceSet() { clear(); }
  void clear();
  std::vector<obs_source_t*> list;
};

// Fills the set: OBS's output channels 1..6, then every enumerated source; each once, at most 64,
// the skipped ones left out; then the active ones ahead of the inactive, each group in order.
void audio_sources_collect(AudioSourceSet* set);
// A new reference to the first member of the set with exactly that uuid, or null.
obs_source_t* audio_source_by_uuid(std::string_view uuid);

bool skip_in_audio_list(obs_source_t* source);
// "Game", "Mic", the app source's "app" setting, or empty (at most 47 characters).
std::string own_source_role(obs_source_t* source);
// The "track" setting (1 or more) of the sources that play one of the gaming PC's tracks, else 0.
int own_track_number(obs_source_t* source);
// What kind of sound a source gives ("mic", "desktop", "cam", "alerts", "media", "app", "other").
const char* audio_kind_text(obs_source_t* source);
const char* audio_kind_for_id(std::string_view unversioned_id);
// The private flag that sends the source's sound back to the gaming PC.
bool return_flag(obs_source_t* source);

// 8 to 40 characters, each a decimal digit, '-' or a hex letter.
bool is_uuid_text(std::string_view text);
// The quoting of these replies: '"' and '\' escaped, bytes below 32 dropped.
void append_quoted(std::string* out, std::string_view text);
// 20*log10(multiplier), -100 for no level; not finite or below -100 gives -100.
double level_db(float multiplier);
double clamp_db(double db);
// The multiplier of a level in dB: 0 at -60 or below, the level capped at +6 dB.
float multiplier_of_db(double db);

// The record of one source for the music check.
struct AudioItem {
  char uuid[40] = {};
  char role[48] = {};
  const char* kind = nullptr;
  std::uint32_t mixers = 0;
  std::int32_t monitoring = 0;
  std::int32_t track = 0;
  bool muted = false;
  bool silent = false;
  bool active = false;
  bool music = false;
};
void audio_item_fill(obs_source_t* source, AudioItem* item);

void audio_item_json(std::string* out, obs_source_t* source);
void channel_item_json(std::string* out, obs_source_t* source, std::string_view role, double peak_db);

// The gaming PC panel's lines.
std::string audio_list_reply();
std::string audio_set(std::string_view line);

// A "chan " command (the text after the prefix); true for "chan.list" and "chan.ok".
bool chan_command(std::string_view command, std::string* answer);

// The meters: the list's watch keeps them for 5 s; the once-a-second pass lets them go after that,
// and unload lets them all go.
void level_meters_expire(std::uint64_t now_ns);
void level_meters_release();
// Meters that hold a source now (for tests and the report).
int level_meters_in_use();
// The watch-until time (0 none).
std::uint64_t level_meters_watch_until();

// The LIVE Studio sound re-check that a mute change asks for. Its feature sets the task; until
// then the asks are counted, so that one mute change is one ask.
using LsTask = void (*)();
void set_ls_task(LsTask task);
void ls_task_queue();
std::uint32_t ls_task_asks();

// The "track" choice of the plug-in's SRT sources: "None (video only)" first when `allow_none`,
// then tracks 1..6 named by what the source's running receiver learned from the stream (`learned`,
// six names, or null), else by the gaming PC's "tracks.names", else "PC audio" and "Mic" for 1 and 2.
void track_list_property(obs_properties_t* props, const std::string* learned, bool allow_none);

// Mean power in dB of n samples; -120 for none or silence.
double sample_energy(const float* samples, int n);

struct WindowLevelsResult {
  bool found = false;
  double lag = 0, peak = 0, ratio = 0;
};
// How far b lags a (positive: b's content comes later), by normalised cross-correlation over
// -max_lag..max_lag; all zero when n < 4*max_lag or max_lag < 1.
void window_levels(WindowLevelsResult* result, const float* a, const float* b, int n, int max_lag);

}  // namespace kvaudio
