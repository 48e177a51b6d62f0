#pragma once
// Capture card mode: the one card mode state of the process, its card.json, the card.state report
// and the card commands the receiver's panel sends (request kind 11).
#include <obs.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "plugin/core/on_air_guard.h"

namespace kvcard {

inline constexpr int kCardSchema = 11;
inline constexpr std::size_t kCalibrationSlots = 16;
inline constexpr std::size_t kIdentityKeyMax = 767;
inline constexpr double kLatencyMaxMs = 10000.0;
inline constexpr char kCardSyncFilterName[] = "Korvanel card sync";

struct Calibration {
  std::string key;
  double latency_ms = 0;
};

// A check's sound mix still to be put back (or, while a check runs, the one in place).
struct MixRecord {
  std::string kv_uuid, card_uuid;
  bool kv_muted = false, card_muted = false, no_mutes = false;
  std::int64_t kv_mixers = 0;
  std::int64_t at = 0;  // calendar seconds
  bool set() const { return !kv_uuid.empty() || !card_uuid.empty(); }
};

// A picture delay taken off a card still to be put back.
struct PictureRecord {
  std::int64_t ms = 0;
  bool enabled = true;
  std::int64_t index = -1;
  std::string source, uuid;
};

// The persistent fields (card.json) and the run-time marks, under `mutex`.
struct CardModeState {
  bool enabled = false, applied = false;
  std::string source, source_uuid, audio_source;
  int use = 0;  // 0 auto, 1 Gaming PC, 2 card
  bool auto_card = false, synced = false;
  double d_ms = 0, picture_ms = 0, sound_ms = 0, spread_ms = 0;
  bool unmute_owed = false, card_muted_by_user = false, card_unmuted_by_user = false, kv_unmuted_by_user = false;
  std::string mix_kv_mute_owed_uuid, mix_card_mute_owed_uuid;
  bool mix_both_mute_owed = false;
  std::int64_t at = 0;
  bool have_lat = false;
  double lat_ms = 0, lat_delay_ms = 0;
  std::string lat_mode;
  PictureRecord check_pic, lost_pic;
  MixRecord check_mix, lost_mix;
  Calibration calibrations[kCalibrationSlots];

  // Run-time marks.
  bool check_running = false, identity_pending = false, reapply_pending = false;
  bool user_chose = false, live_ok = false, sound_chosen = false, use_applied = false;
  std::int64_t pending_ticket = 0;
  std::int64_t use_chosen_at = 0;
};

// What card mode needs from the rest of the plug-in; the tests give their own.
struct CardEnv {
  std::string config_dir;                          // card.json's folder
  std::string rx_block_name;                       // the receiver's feed block (its sound delay)
  const kvos::Clock* clock = nullptr;              // the system clock when null
  std::function<kvplugin::OnAirSnapshot()> on_air;  // refreshed on-air state; nothing on air when unset
};

// The process's card mode.
class CardMode {
 public:
  std::mutex mutex;
  CardModeState state;  // under `mutex`
  CardEnv env;

  bool save();   // writes card.json
  void load();   // reads card.json (OBS's FINISHED_LOADING)
  void reset();  // empty state (module load)
  std::string json_path() const;

  // One card request (kind "card.list" ...) on OBS's UI thread: exactly one JSON reply.
  std::string command(std::string_view kind, const std::string& request);
  std::string state_report();

  // Shared lookups: new references or null.
  obs_source_t* card_source_get();
  obs_source_t* card_audio_source_get();

 private:
  std::int64_t now_s() const;
  kvplugin::OnAirSnapshot on_air() const { return env.on_air ? env.on_air() : kvplugin::OnAirSnapshot{}; }
  std::string list();
  std::string set(const std::string& request);
  std::string clear();
  std::string enable(const std::string& request);
  std::string audio(const std::string& request);
  std::string buffering();
  std::string precheck();
  bool lag_lookup(const std::string& key, double* lag);
};

CardMode& card_mode();

// The card identity key of a source ("" when it has no size or the key would not fit).
bool card_identity_key(obs_source_t* source, std::string* key);
// The first source whose unversioned id is the Gaming PC's, with a reference.
obs_source_t* dorezo_source_get();
// True for the source kinds card.list calls capture cards.
bool card_kind(const char* id);
// The first delay filter on `source` that is not Korvanel's card sync ("" when none).
std::string foreign_delay_filter(obs_source_t* source, bool* found);

}  // namespace kvcard
