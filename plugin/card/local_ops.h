#pragma once
// The local camera delay and mic offset as OBS sees them: the camera's delay filter, the "local "
// commands of the receiver's panel and their list, all on OBS's UI thread.
#include <obs.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "plugin/card/local_delay.h"

namespace kvcard {

inline constexpr int kLocalMaxMs = 500;
inline constexpr std::size_t kLocalListMax = 16;
inline constexpr char kCamFilterName[] = "Korvanel camera delay";
inline constexpr char kCamFilterMarker[] = "korvanel_local_delay";
inline constexpr std::int64_t kReplayWindowNs = 20'000'000'000ll;

// What the local delay asks of OBS and of the rest of the plug-in (set at module load).
struct LocalDelayEnv {
  const kvos::Clock* clock = nullptr;          // the system clock when null
  std::function<std::string()> collection;     // OBS's current scene collection ("" while switching)
  std::function<void()> save_collection;       // asks OBS to save the collection
  std::function<bool()> on_air;                // OBS or one of the plug-in's outputs live (go-live windows too)
  std::function<obs_source_t*()> card_source;  // card mode's capture card, a new reference or null
  std::function<std::int32_t()> sound_delay_ms;  // the receiver's published Gaming PC sound delay (0: none)
  std::function<std::string()> profile_path;   // OBS's current profile folder
  std::function<bool()> closing;               // OBS is closing
};

// The kinds the local delay keys on: cameras (asynchronous video) and mics (audio inputs).
bool local_camera_kind(const char* id);
bool local_mic_kind(const char* id);
bool is_camera_source(obs_source_t* source);
bool is_mic_source(obs_source_t* source);

// `{"t":"local.error","code":...,"why":...}`
std::string local_error_reply(const char* code, const char* why);
// "<word> <uuid> <ms>" with nothing after the number, uuid in UUID form, ms 0..500.
bool local_parse_args(std::string_view text, std::string_view word, std::string* uuid, int* ms);

// A camera's delay filters, scanned once.
struct CamScan {
  obs_source_t* ours = nullptr;  // the plug-in's filter for the pair asked about, with a reference
  bool ours_on = false;
  std::string other;  // the display name of another delay ("" when none)
  ~CamScan() { obs_source_release(ours); }
};
void cam_filters_scan(obs_source_t* camera, const std::string& source_uuid, const std::string& filter_uuid,
                      CamScan* out);
obs_source_t* find_camera(const std::string& uuid);
obs_source_t* find_mic(const std::string& uuid);
// True when `record`'s camera filter sits on `source` (card mode refuses such a card).
bool source_has_local_delay(const LocalDelayRecord& record, obs_source_t* source);

// What a new mic value means for the slot: 0 fine, 1 the value is the user's ("mic_changed"), 2
// too many earlier values ("too_many"), 3 changed after an undo ("wait_load").
struct MicPlan {
  int code = 0;
  MicSlot slot;
  bool step = false;  // the change goes through the 1 ns step
};
MicPlan mic_plan(const MicSlot& before, std::int64_t current_ns, int ms);
// The offset as a staged slot reads it: exactly 1 ns counts as 0.
inline std::int64_t effective_offset(const MicSlot& slot, std::int64_t current_ns) {
  return slot.staged && current_ns == 1 ? 0 : current_ns;
}
inline constexpr std::int64_t kMicStepTimeoutNs = 3'000'000'000ll;

// A running 1 ns step: the mic sits at 1 ns until it has sent sound, then gets its target.
struct MicStep {
  bool pending = false;
  bool undo = false;
  obs_weak_source_t* mic = nullptr;
  std::int64_t target_ns = 0;
  std::atomic<std::int64_t> started_ns{0};
  std::atomic<std::uint32_t> packets{0};
  std::atomic<std::uint32_t> commit_queued{0};
  std::atomic<std::uint32_t> timeout_queued{0};
  std::atomic<std::uint32_t> generation{0};
  LocalDelayRecord rollback;
  std::string error_text;  // why the last step ended without effect, shown once
};

// Offsets that audio_sync handlers on any thread hand to OBS's UI thread: the last 16.
struct OffsetRing {
  static constexpr std::uint32_t kSlots = 16;
  std::atomic<std::uint32_t> writes{0};
  std::atomic<std::uint32_t> seq[kSlots] = {};
  std::atomic<std::int64_t> value[kSlots] = {};
  std::uint32_t read = 0;  // UI thread only

  void push(std::int64_t offset);
  // Every value written since the last drain, `user_list_add`ed to `list` in order.
  void drain(std::vector<std::int64_t>* list);
  void skip() { read = writes.load(); }
};

// Up to 8 values the user set, the most recent last, each once.
inline constexpr std::size_t kUserValuesMax = 8;
void user_list_add(std::vector<std::int64_t>* list, std::int64_t value);

inline constexpr std::size_t kWatchMax = 32;
inline constexpr std::size_t kTrackedMax = 3;
inline constexpr std::size_t kLoadedMax = 32;

// Every mic as OBS loaded the collection, watched while the record cannot be read.
struct WatchEntry {
  std::string uuid;
  std::atomic<std::int64_t> at_load{0};
  std::atomic<std::uint32_t> changed{0};
  OffsetRing ring;
  std::vector<std::int64_t> user;
  obs_weak_source_t* weak = nullptr;
};

// The mics of the record and the last one the plug-in set: whatever anyone else sets is the user's.
struct TrackedMic {
  std::string uuid;
  std::atomic<std::uint32_t> changed{0};
  OffsetRing ring;
  std::vector<std::int64_t> user;
  std::atomic<std::uint32_t> cookie{0};
  obs_weak_source_t* weak = nullptr;
};

class LocalDelay {
 public:
  MicStep step;
  WatchEntry watch[kWatchMax];
  std::size_t watch_count = 0;
  std::size_t watch_connected = 0;
  bool snapshot_taken = false;
  TrackedMic tracked[kTrackedMax];
  std::uint32_t connect_counter = 0;
  std::string main_uuid, other_uuid, last_set_uuid;
  std::vector<std::pair<std::string, std::vector<std::int64_t>>> loaded;  // from the collection OBS loaded last
  LocalDelayStore store;
  LocalDelayEnv env;
  std::string remembered_collection;
  bool reconciled = false;
  std::int64_t replay_window_end_ns = 0;

  // Module load: the record's folder, every state back to the start.
  void reset(const std::string& config_dir);

  // One "local " command (the text after it): exactly one JSON reply; true when it succeeded.
  bool command(std::string_view text, std::string* reply);
  void list(std::string* reply);
  // The live test: nothing changes while it holds.
  bool busy();

  // OBS's frontend events, its collection saves and loads, the bring-in-line with a loaded collection.
  void frontend_event(int event);
  void save_hook(obs_data_t* save_data, bool saving);
  void reconcile(bool fresh);
  // Module unload: the audio_sync handlers disconnected.
  void unhook() {
    unhook_tracks();
    unhook_all();
  }
  void unhook_tracks();
  void unhook_all();
  void tracked_set_uuids(const LocalDelayRecord& record);
  void tracked_refresh();
  // The user owns the slot's value: its mark, or the tracked mic saw someone else change it.
  bool owned(const MicSlot& slot);
  int mic_slot_apply_loaded(MicSlot* slot, std::int64_t loaded_ns);
  bool mic_slot_reconcile(MicSlot* slot, const std::string& current, bool cut, const char* label);
  void loaded_user_values_load(obs_data_t* save_data);
  const std::vector<std::int64_t>* loaded_find(const std::string& uuid) const;

  // Camera.
  bool cam_apply(std::string* reply, LocalDelayRecord* record, const std::string& uuid, int ms);
  bool cam_remove(std::string* reply, LocalDelayRecord* record, std::string* answer);
  bool cam_reconcile(LocalDelayRecord* record, const std::string& current);
  // Mic.
  bool mic_apply(std::string* reply, LocalDelayRecord* record, const std::string& uuid, int ms);
  bool mic_undo(std::string* reply, LocalDelayRecord* record, std::string* answer, bool* step_started);
  void mic_set_offset(obs_source_t* mic, std::int64_t offset_ns);
  void mic_step_end(bool put_back, const char* text, bool no_save);
  void mic_step_check_timeout();
  void mic_step_commit(std::uint32_t generation);
  void mic_step_timeout(std::uint32_t generation);

  // Collections holding `uuid` in the profile's scenes folder; -1 when one cannot be read.
  int saved_collections_count(const std::string& uuid);

  std::int64_t now_ns() const { return static_cast<std::int64_t>((env.clock ? *env.clock : kvos::system_clock()).mono_ns()); }
  std::string current_collection() const;

 private:
  void save_collection() {
    if (env.save_collection) env.save_collection();
  }
  void rename();
  void watch_snapshot();
  void watch_hook_all();
  void watch_reset();
  std::vector<std::int64_t> watch_drain(const std::string& uuid);
  void tracked_connect(std::size_t index);
  void tracked_disconnect(std::size_t index);
  void save_user_values(obs_data_t* save_data);
  void mic_step_start(obs_source_t* mic, bool undo, std::int64_t target_ns, const LocalDelayRecord& rollback);
  std::string mic_object(const LocalDelayRecord& record, const std::string& current);
};

LocalDelay& local_delay();

}  // namespace kvcard
