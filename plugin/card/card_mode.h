#pragma once
// Capture card mode: the one card mode state of the process, its card.json, the card.state report
// and the card commands the receiver's panel sends (request kind 11).
#include <obs.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "plugin/card/card_sync.h"
#include "plugin/card/level_envelope.h"
#include "plugin/card/sound_delay.h"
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
  bool automatic = false;  // its restore is an automatic write (it came from a lost-picture record)
  bool enabled = true;
  std::int64_t index = -1;
  std::string source, uuid;
};

struct CheckRecording;

// A Check sync result waiting for Apply (its ticket is the state's `pending_ticket`).
struct CardCheckResult {
  int verdict = 0;
  std::int32_t sound_delay_ms = 0;  // the stable Gaming PC sound delay at the check, 0 when unstable
  std::string card_uuid, identity_key;
  int plan_kind = 0;  // 0 none, 1 picture, 2 sound
  int plan_picture_ms = 0, plan_filter = 0, plan_sound_ms = 0, plan_short_ms = 0;
  double raw_ms = 0, spread_ms = 0;
  std::int64_t at_ns = 0;  // monotonic
};

// The sustained-change history of the automatic card sync: the last samples of the Gaming PC
// sound delay and what they were gathered against.
struct ChangeHistory {
  std::uint32_t count = 0;
  double ring[9] = {};
  double last_mean = 0;
  int settle = 0;
  double reference = 0, lag = 0;
  std::uint32_t session_id = 0, pc_generation = 0;
  std::int32_t feed_round = 0;
  bool up = false;
};

// The game sound watch's figures and decision (the 2 s tick), reset with card mode.
struct GameSound {
  double kv_db = -120, card_db = -120;
  bool kv_fresh = false, card_fresh = false, any_fresh = false;
  double kv_quiet_s = 0, card_quiet_s = 0;  // seconds below -70 dB, in 2 s steps
  // The drift watch: the last comparison of the two envelopes.
  bool found = false, baseline_set = false;
  double est_ms = 0, peak = 0, clarity = 0, baseline = 0, drift_ms = 0;
  std::uint32_t moved = 0;
  // Whether the card carries the same game sound, and whether the Gaming PC sends sound.
  double match_s = 0;
  std::uint32_t confirmed = 0;
  bool pc_sends = false;
  std::uint32_t no_sound_ticks = 0;
  // The decision card.state shows.
  bool card_mute = false, kv_mute = false, doubled = false;
  const char* line = "";
  std::string kv_muted_by_card_uuid;  // the Gaming PC source card mode itself muted ("" none)
  bool chose_now = false;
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
  bool filter_restore_pending = false, async_convert_pending = false;
  bool user_chose = false, live_ok = false, sound_chosen = false, use_applied = false;
  std::int64_t pending_ticket = 0;
  CardCheckResult pending;
  std::int64_t ticket_counter = 0;
  std::size_t keys_added = 0;  // card lag keys ever added: the next new one goes to this slot mod 16
  // Automatic card sync's follow state.
  bool lag_known = false;
  double lag = 0, reference_delay = 0;
  std::string lag_key;
  ChangeHistory history;
  std::int64_t check_deadline_ns = 0;
  std::shared_ptr<CheckRecording> recording;  // the running check's buffers
  bool cancel_sent = false;
  std::int64_t use_chosen_at = 0;
  // The check's sound mix (`check_mix`) is in place / being put back.
  bool mix_in_place = false, mix_restoring = false;
  GameSound game;
};

// What card mode needs from the rest of the plug-in; the tests give their own.
struct CardEnv {
  std::string config_dir;                          // card.json's folder
  std::string rx_block_name;                       // the receiver's feed block (its sound delay)
  const kvos::Clock* clock = nullptr;              // the system clock when null
  std::function<kvplugin::OnAirSnapshot()> on_air;  // refreshed on-air state; nothing on air when unset
  std::function<void(std::uint32_t ms)> sleep_ms;  // the pause between the sound passes (a real sleep when unset)
};

class CardMode;

// The check's own steps (starting, finishing, its sound mix, the game sound tick) come with Check sync; until then each answers as if no check ever ran.
struct CheckParts {
  std::string (*start)(CardMode& mode, const std::string& request) = nullptr;   // null: refused
  std::string (*finish)(CardMode& mode, const std::string& request) = nullptr;  // null: no check running
  void (*sound_restore)(CardMode& mode, int sound_mode) = [](CardMode&, int) {};
  // The sound setup of a check that did not end (the lost-mix record) put back.
  void (*lost_mix_restore)(CardMode& mode) = [](CardMode&) {};
  void (*game_sound_tick)(CardMode& mode, std::uint64_t tick) = [](CardMode&, std::uint64_t) {};
};

// The process's card mode.
class CardMode {
 public:
  std::mutex mutex;
  CardModeState state;  // under `mutex`
  CardEnv env;
  WriteGate write_gate;  // the delay write path's counters, under its own mutex
  CheckParts check;
  // Outside the card mutex: OBS is closing, the follow task's pause marks (paused on air; the
  // foreign filter it is paused for, UI thread only) and the queued words of the UI tasks.
  std::atomic<bool> closing{false};
  std::atomic<bool> paused_on_air{false};
  std::string paused_for_filter;
  std::atomic<std::uint32_t> follow_queued{0}, onair_cancel_queued{0}, timeout_queued{0};
  std::atomic<std::uint32_t> mix_apply_queued{0}, mix_task_queued{0}, taps_queued{0};
  // Level envelopes of the Gaming PC source (0) and the card's sound source (1), under `mutex`.
  LevelEnvelope envelopes[2];
  // Set whenever something card.json holds changed outside the paths that save at once.
  std::atomic<std::uint32_t> dirty{0};

  bool save();   // writes card.json
  void load();   // reads card.json (OBS's FINISHED_LOADING)
  void reset();  // empty state (module load)
  std::string json_path() const;

  // One card request (kind "card.list" ...) on OBS's UI thread: exactly one JSON reply.
  std::string command(std::string_view kind, const std::string& request);
  std::string state_report();

  const kvos::Clock& clock() const { return env.clock ? *env.clock : kvos::system_clock(); }
  kvplugin::OnAirSnapshot on_air_now() const { return on_air(); }
  void sleep_ms(std::uint32_t ms) const;
  std::int64_t now_s() const;
  // The receiver's Gaming PC sound delay now.
  SoundDelaySnapshot sound_delay() const;
  // Card lag table lookup under `mutex` (held by the caller): arms the re-apply when found.
  bool lag_lookup_locked(const std::string& key);
  // Stores (key, lag) in the lag table under `mutex` (held by the caller).
  void lag_store_locked(const std::string& key, double lag);
  // Keeps a Check sync result for Apply, bound to the present card (its uuid and identity key) and
  // to now; its ticket (the next number, never reused), 0 without a card.
  std::int64_t check_result_store(CardCheckResult result);
  // The watchdog's 2 s work: queues the UI tasks that are due.
  void watchdog_tick(std::uint64_t tick);

  // Shared lookups: new references or null.
  obs_source_t* card_source_get();
  obs_source_t* card_audio_source_get();

 private:
  kvplugin::OnAirSnapshot on_air() const { return env.on_air ? env.on_air() : kvplugin::OnAirSnapshot{}; }
  std::string list();
  std::string set(const std::string& request);
  std::string clear();
  std::string enable(const std::string& request);
  std::string audio(const std::string& request);
  std::string buffering();
  std::string precheck();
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
