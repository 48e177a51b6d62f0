#pragma once
// The editor host's life inside the plug-in, above the host interface: the edit block and wake
// event, the supervisor's poll and wait, the UI tick, OBS's frontend events and the intake of each
// edit request (checked, routed, answered in its slot). OBS's UI thread runs everything but
// `poll` and `wait_wake`, which the supervisor thread runs; they share only atomics.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "plugin/editor/edit_channel.h"
#include "plugin/editor/editor.h"
#include "plugin/editor/meters.h"
#include "plugin/editor/soundcheck.h"

namespace kvedit {

// OBS's frontend event numbers the host follows.
namespace fe {
inline constexpr int streaming_starting = 0, streaming_started = 1, streaming_stopping = 2, streaming_stopped = 3,
                     recording_starting = 4, recording_started = 5, recording_stopping = 6, recording_stopped = 7,
                     scene_changed = 8, scene_list_changed = 9, transition_changed = 10, transition_stopped = 11,
                     scene_collection_changed = 13, profile_changed = 15, exit = 17, replay_starting = 18,
                     replay_started = 19, replay_stopping = 20, replay_stopped = 21, collection_cleanup = 25,
                     finished_loading = 26, vcam_started = 31, vcam_stopped = 32, collection_changing = 34,
                     profile_changing = 35, scripting_shutdown = 36, profile_renamed = 37,
                     collection_renamed = 38;
}  // namespace fe

inline constexpr std::uint32_t kWaitMs = 250;
inline constexpr std::int64_t kPollEveryNs = 1'000'000'000;
inline constexpr std::int64_t kRequestAheadNs = 1'000'000'000;
inline constexpr std::int64_t kRequestPastNs = 2'000'000'000;

struct EditorEnv {
  const kvos::Clock* clock = nullptr;  // the system clock when null
  std::string block_name = kEditBlockName;
  std::string wake_name = kEditWakeName;
  // Queues fn(param) on OBS's UI thread without waiting; null: nothing is queued.
  void (*queue_ui)(void (*fn)(void*), void* param) = nullptr;
  // Connects (true) or disconnects OBS's global signals the editor follows; null: none.
  void (*hook_global_signals)(class EditorCore& core, bool on) = nullptr;
  // The supervisor's latest receiver session and generation words; null: those of the clip's start.
  const std::atomic<std::uint32_t>* rx_session = nullptr;
  const std::atomic<std::uint32_t>* rx_generation = nullptr;
  // Tests only: shown, read-only, the whole request copy of a links or paste request once it has
  // been zeroed (the pasted link is private).
  void (*request_copy_wiped)(const char* copy, std::size_t size, void* param) = nullptr;
  void* request_copy_param = nullptr;
};

// The request channel's words that came with one kind-13 request.
struct EditTicket {
  std::uint32_t session = 0, request = 0, generation = 0;
};

class EditorCore {
 public:
  EditorCore(EditHost& host, EditorEnv env);
  EditorCore(const EditorCore&) = delete;
  EditorCore& operator=(const EditorCore&) = delete;

  // Module load: the host id, the block and the event, the log line "scene editor: ...".
  void start();
  // Module unload: nothing is answered, polled or published afterwards.
  void stop();
  void frontend_event(int event);
  // Supervisor thread.
  void poll();
  bool wait_wake(std::uint32_t ms);
  // One kind-13 request (UI thread). `ticket` null: the core had none.
  void request(const EditTicket* ticket, std::int64_t time_ns, const char* tag, std::uint32_t session,
               std::uint32_t generation, bool core_busy, bool core_closing);
  void ui_tick();
  // The edit media tidy, at most once in ten minutes and never while an editor works.
  void media_tidy_timer();
  void publish_state(bool forced);

  std::int64_t now_ns() const { return static_cast<std::int64_t>(clock_.mono_ns()); }
  const std::string& host_id() const { return host_id_; }
  EditChannel& channel() { return channel_; }
  Editor& editor() { return editor_; }
  bool started() const { return started_; }
  // An OBS signal of the collection (0..11 as the editor numbers them): raises the sound check's
  // route counter where the signal may change what is heard (`audible`: for "source_update", the
  // source can be heard) and, while an editor is attached, queues one re-check on the UI thread.
  // Any thread; atomics only.
  void signal(int number, bool audible);
  // Ticks queued so far (tests watch that nothing is queued while nobody watches).
  std::uint64_t ticks_queued() const { return ticks_queued_.load(); }

  // The host record the OBS host reads (Part of the host's state).
  std::atomic<bool> closing{false};
  std::atomic<bool> busy{false};
  std::atomic<bool> loaded{false};
  bool recheck_owed = false;
  std::uint64_t last_tidy_ms = 0;  // 0: never
  bool collection_changing = false;
  bool stream_starting = false, record_starting = false, replay_starting = false;
  std::uint64_t record_asked_ms = 0, replay_asked_ms = 0, vcam_asked_ms = 0;
  bool vcam_start_failed = false;
  std::uint64_t collection_epoch = 0;
  std::atomic<bool> attached_mirror{false}, frame_mirror{false}, meters_active{false}, soundcheck_active{false};
  std::atomic<std::uint32_t> tick_queued{0};
  std::atomic<std::int64_t> next_poll_ns{0};
  std::atomic<std::uint64_t> route_changes{0};
  std::atomic<std::uint32_t> change_task_queued{0};
  std::atomic<std::int32_t> watched_track{0};
  bool signals_connected = false;
  std::uint64_t change_tasks_run = 0;  // UI thread

  // The meters: what the last sampling found and the grant the gaming PC renews by asking.
  struct MetersGrant {
    std::uint64_t expires_at = 0;  // 0: no grant
    std::uint32_t ggen = 0, gen = 0, ticket_session = 0;
  };
  const MeterSnapshot& meters() const { return meters_; }
  const MetersGrant& meters_grant() const { return meters_grant_; }
  // Meters, callbacks and grant gone, the slot emptied.
  void meters_clear();
  // The levels forgotten and the slot emptied; the grant and the meters stay.
  void meters_forget();

  // The sound check: its clip, the conditions of a step now, its part of the UI tick, its end
  // (clip discarded, route watch let go, slot emptied).
  const SoundCheck& sound_check() const { return sound_; }
  SoundCheckContext soundcheck_context(std::uint32_t session, std::uint32_t gen, std::uint32_t ggen,
                                       std::uint64_t sound_conn);
  void soundcheck_tick(std::int64_t now);
  void soundcheck_end();

 private:
  void drop(const char* word);
  void sync_attach();
  void session_recheck();
  std::string general_route(const RequestEnvelope& env, std::string_view body, const std::string& kind,
                            bool closing_now);
  std::string meters_route(const RequestEnvelope& env, std::string_view body, char letter, const std::string& kind,
                           std::uint32_t generation, std::uint32_t ticket_session, bool closing_now);
  void meters_reset();
  bool meters_grant_lapsed(std::uint64_t now) const;
  std::string soundcheck_route(const RequestEnvelope& env, std::string_view body, char letter,
                               std::uint32_t session, std::uint32_t generation, bool closing_now, std::int64_t now);
  void soundcheck_slot_clear();
  static void tick_task(void* param);
  static void change_task(void* param);

  EditHost& host_;
  EditorEnv env_;
  const kvos::Clock& clock_;
  Editor editor_;
  EditChannel channel_;
  std::string host_id_;
  bool started_ = false;
  std::atomic<std::uint64_t> ticks_queued_{0};
  MeterSnapshot meters_;
  MetersGrant meters_grant_;
  SoundCheck sound_;
  bool sound_slot_text_ = false;  // the sound-check slot holds an answer written at `sound_slot_at_`
  std::int64_t sound_slot_at_ = 0;
};

}  // namespace kvedit
