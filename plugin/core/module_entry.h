#pragma once
// The plug-in's life cycle: what obs_module_load brings up and in which order, the frontend event
// handlers that run the receiver bridge, and the tear-down of obs_module_unload.
#include <obs-module.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "plugin/core/dock.h"
#include "plugin/core/command_dispatch.h"
#include "plugin/core/ctl_session.h"
#include "plugin/core/frontend.h"
#include "plugin/core/live_state.h"
#include "plugin/core/receiver_launch.h"
#include "plugin/core/rx_requests.h"
#include "plugin/core/update_offer.h"
#include "receiver/bridge/text_slot_blocks.h"
#include "receiver/bridge/thumb_block.h"

namespace kvplugin {

inline constexpr char kSideText[] = "streaming-PC";
inline constexpr char kPluginVersion[] = "1.1.0";
inline constexpr char kProtocolVersion[] = "0.6.10";
inline constexpr int kControlPort = 47801;
inline constexpr char kModuleDescription[] =
    "Korvanel receiver (streaming PC): capture card alternative over LAN (GPL)";
inline constexpr char kAddGamingPcMenuText[] = "Korvanel: Add Gaming PC to my scene";
inline constexpr char kPanelMenuText[] = "Korvanel: Gaming PC panel (pairing, link)";
// The tracks the gaming PC names by their job ("System", "Chat", "Music", "Alerts", "Aux", exact):
// each gets its app sound source in the scene without the user asking.
inline bool app_role_name(std::string_view track) {
  static constexpr std::string_view kRoles[] = {"System", "Chat", "Music", "Alerts", "Aux"};
  for (std::string_view role : kRoles)
    if (track == role) return true;
  return false;
}
inline constexpr std::uint32_t kChangingCollection = 1u << 0;
inline constexpr std::uint32_t kChangingProfile = 1u << 1;
inline constexpr std::int64_t kTransitionNs = 20'000'000'000ll;
inline constexpr std::uint64_t kUnknownUntilMs = 20000;

// Where the module's shared objects live; tests give their own names so they never meet a real OBS.
struct ModuleOptions {
  std::string obs_block_name = kvbridge::kObsStateBlockName;
  std::string rx_block_name = std::string(kvbridge::kRxBlockPrefix) + kvbridge::kDefaultReceiverName;
  std::string card_block_name = kvbridge::kCardBlockName;
  std::string proj_block_name = kvbridge::kProjBlockName;
  std::string thumb_block_name = kvbridge::kThumbBlockName;
  const kvos::Clock* clock = nullptr;  // the system clock when null
  // The receiver the plug-in starts at the end of OBS's loading.
  std::string receiver_path;  // empty: the module's own bin/kv_receiver
  std::string receiver_name = kvbridge::kDefaultReceiverName;
  std::vector<std::string> receiver_args;  // after the fixed options
  std::string data_dir;                    // empty: the plug-in's data folder
  // The control path's loopback port, and the folder of its pair.json (empty: the module's OBS
  // config folder).
  int control_port = kControlPort;
  std::string config_dir;
  std::uint32_t update_silence_ms = 15000;  // the longest pause while an update's bytes arrive
  UpdateConfig update = update_config();    // who must have signed an installer, and what runs it
};

struct Module;
class ThumbPublisher;
class PanelPreview;

// The scene editor host's five entry points. It lives in its own library, which this core cannot
// link; the module file sets them at load (null in tests that load the core alone: kind-13
// requests are then refused as not in this plug-in, and the supervisor waits its own 250 ms).
struct EditorHooks {
  void (*start)(Module& m);              // module load, after the other shared blocks
  void (*stop)(Module& m);               // module unload, after the supervisor stopped
  void (*event)(Module& m, int event);   // every frontend event, after the core's handling
  void (*poll)(Module& m);               // each supervisor cycle
  bool (*wait_wake)(Module& m, std::uint32_t ms);  // the cycle's wait; true when woken
  void (*request)(Module& m, const RxRequestRecord& request);  // kind 13, on OBS's UI thread
};

// The plug-in's own windows (dialogs, status window and tray, test report) live in a library of
// their own built with Qt, which this core cannot link; the module file sets them at load (null in
// tests that load the core alone: no such windows and no Tools items for them then).
struct UiHooks {
  void (*load)(Module& m);    // module load, after the control path: Tools items, status window
  void (*exit)(Module& m);    // OBS's exit: closes the open dialogs (at most 2 s)
  void (*unload)(Module& m);  // module unload, first: closes the dialogs (3 s), ends the status window
  void (*going_live)(const std::string& peer);  // the panel started the stream: the dialog, detached
  // A checked update arrived: asks on this PC (detached) and installs it on "Update now".
  void (*update_offer)(const std::string& path, const std::string& version, const std::string& sha256);
  // The receiver could not start or stopped with an error: tells the user once, with its last line.
  void (*receiver_failed)(const std::string& last_line);
};

// OBS's sound sources for the panels live in the audio library, which this core cannot link; the
// module file sets them at load (null in tests that load the core alone: the sound kinds of the
// control path and the "chan " commands then answer that they are not in this plug-in).
struct AudioHooks {
  // The control path's sound kinds; false when `kind` is not one of them. A stream sets
  // `reply->ended`: it ran on the connection, which is over.
  bool (*command)(CtlConn& conn, std::string_view kind, std::string_view line, CtlReply* reply);
  FeatureAnswer (*channels)(std::string_view rest);  // "chan ", on OBS's UI thread
  void (*load)();    // module load, after the control path: the default-output watch
  void (*pass)();    // the supervisor, about once a second: the meters' expiry
  void (*unload)();  // module unload, after the control listener stopped
};

// Capture card mode lives in the card library, which this core cannot link; the module file sets
// it at load (null in tests that load the core alone: the card commands then answer that they are
// not in this plug-in).
struct CardHooks {
  void (*load)(Module& m, const std::string& config_dir);  // module load, after the config folder
  void (*event)(Module& m, int event);                     // every frontend event
  // One card request on OBS's UI thread, with the request handler's on-air guard.
  std::string (*command)(OnAirGuard& guard, std::string_view kind, const std::string& request);
  void (*unload)(Module& m);  // module unload
  // The local camera delay and mic offset: every frontend event (right after the output-event
  // tracker), OBS's collection saves and loads, its "local " commands, its unhooking at unload.
  void (*local_event)(Module& m, int event) = nullptr;
  void (*local_save)(obs_data_t* save_data, bool saving) = nullptr;
  FeatureAnswer (*local_command)(std::string_view rest) = nullptr;
  void (*local_unhook)() = nullptr;
  // The self sync check's "self " commands.
  FeatureAnswer (*self_command)(std::string_view rest) = nullptr;
};

// The receiver's stream and music checks live in the music library, which this core cannot link;
// the module file sets them at load (null in tests that load the core alone: kind-14 requests and
// the "mc " commands then answer that they are not in this plug-in).
struct MusicHooks {
  void (*request)(Module& m, RxRequestRecord& request);  // kind 14, on OBS's UI thread
  void (*pass)(Module& m);                               // after each live-state publish
  // Every frontend event, from the output-event tracker, with the starting bits it set or cleared.
  void (*event)(Module& m, enum obs_frontend_event event, std::uint32_t set, std::uint32_t cleared);
  bool (*holds_replay)();  // the tracker then leaves the replay buffer's own stop and start alone
  FeatureAnswer (*fix)(long id);  // "mc fix <id>"
  FeatureAnswer (*undo)();        // "mc undo"
  std::uint32_t (*undo_mask)();
  void (*unload)(Module& m);
};

// Sending OBS's sound to LIVE Studio lives in the livestudio library, which this core cannot link;
// the module file sets it at load (null in tests that load the core alone: the "ls " commands then
// answer that the feature is not in this plug-in).
struct LiveStudioHooks {
  void (*load)(Module& m, const std::string& config_dir);  // module load, after the config folder
  void (*event)(int event);                                // every frontend event
  FeatureAnswer (*command)(std::string_view rest);         // "ls ", on OBS's UI thread
  void (*tick)();                                          // every supervisor round
  void (*unload)();                                        // module unload, first
};

// The module-wide values. The object outlives the module's unload (tasks that OBS still delivers
// late find it and see `obs_closing`).
struct Module {
  obs_module_t* handle = nullptr;
  std::string side_text;
  std::atomic<std::uint32_t> obs_closing{0};
  std::atomic<std::uint8_t> restart_blocked{0};
  std::atomic<bool> supervisor_running{false};
  std::atomic<bool> supervisor_stop{false};
  std::atomic<std::uint64_t> unknown_until_ms{0};
  std::atomic<std::uint32_t> changing_bits{0};
  // Raised by one per scene, scene collection or profile change, never 0 (after -1 comes 1).
  std::atomic<std::uint32_t> scene_change_counter{0};
  // Asks the Gaming PC source's reader to resynchronise; the epoch counts each time it is raised
  // from 0 (both from the output-event tracker, the flag taken back by the reader).
  std::atomic<std::uint32_t> republish_flag{0};
  std::atomic<std::uint32_t> republish_epoch{0};
  std::atomic<bool> eligible{false};
  std::atomic<std::uint32_t> starting_bits{0};  // kept by the output-event tracker
  // The receiver run the supervisor last saw (0 without a feed block), for the request handler.
  std::atomic<std::uint32_t> rx_session_id{0};
  std::atomic<std::uint32_t> rx_pc_generation{0};
  // What the status dialog and the tray show of the receiver, from its feed block as the supervisor
  // last read it.
  struct ReceiverView {
    bool running = false;          // its block is watched (its heartbeat is fresh)
    std::uint32_t feed_state = 0;  // 0 waiting, 1 receiving, 2 lost
    std::string peer;              // the active gaming PC; empty while none is paired
    int delay_ms = 0;              // the feed's delay; 0 while not known
  };
  std::mutex receiver_view_lock;
  ReceiverView receiver_view;
  // Runs each taken request on OBS's UI thread; requests are not taken while it is unset.
  using RequestHandler = void (*)(Module& m, RxRequestRecord& request);
  std::atomic<RequestHandler> request_handler{nullptr};

  // The app sound sources live in the sources library, which this core cannot link; the module
  // file sets these at load (null in tests that load the core alone: nothing is added then).
  using QueueAppSources = bool (*)(Module& m);
  using AddAppSources = int (*)(obs_scene_t* scene, bool roles_only);
  std::atomic<QueueAppSources> queue_app_sources{nullptr};
  std::atomic<AddAppSources> add_app_sources{nullptr};
  std::atomic<const EditorHooks*> editor{nullptr};
  // The USB dongle engine lives in its own library too: started with the path of "dongle.txt" in
  // the module's config folder right after that folder is made, stopped first at unload.
  using DongleLoad = void (*)(const char* config_path);
  using DongleUnload = void (*)();
  std::atomic<DongleLoad> dongle_load{nullptr};
  std::atomic<DongleUnload> dongle_unload{nullptr};
  // Answers one "dongle.*" line of the control path; the picture bytes that follow go to `bytes`.
  using DongleCommand = std::string (*)(std::string_view line, std::string* bytes);
  std::atomic<DongleCommand> dongle_command{nullptr};
  // The lip sync test lives in the capture card library: its control-path messages ("lip.start",
  // "lip.finish", "cams") and the SRT source's every converted sound block (planar float).
  using LipCommand = std::string (*)(std::string_view kind, std::string_view line);
  using LipRecordAudio = void (*)(int track, const float* const* planes, int frames, int rate, std::int64_t time_ns);
  std::atomic<LipCommand> lip_command{nullptr};
  std::atomic<LipRecordAudio> lip_record_audio{nullptr};
  std::atomic<const UiHooks*> ui{nullptr};
  std::atomic<const AudioHooks*> audio{nullptr};
  std::atomic<const CardHooks*> card_hooks{nullptr};
  std::atomic<const MusicHooks*> music{nullptr};
  std::atomic<const LiveStudioHooks*> live_studio{nullptr};

  Frontend* frontend = nullptr;
  ModuleOptions options;
  std::unique_ptr<LiveState> live;
  bool receiver_events = false;  // frontend_event_receiver is registered
  bool main_events = false;      // frontend_event_main is registered
  bool control_path = false;     // the control path was brought up
  std::thread supervisor;
  // Starts, restarts and stops the receiver; made at the end of OBS's loading.
  std::unique_ptr<ReceiverLauncher> launcher;
  // The program pictures drawn on OBS's graphics thread (kept allocated after unload, closed).
  ThumbPublisher* thumb = nullptr;
  PanelPreview* panel_preview = nullptr;
  Dock dock;
};

// The launcher's side of the module: start (or adopt) at the end of loading, the supervisor's
// restart check, and the stop at exit (after the supervisor was joined).
void receiver_start(Module& m);
void receiver_check(Module& m);
void receiver_stop(Module& m);

Module& module();
// The module's OBS configuration folder (a test's own when its options name one), no trailing
// slash; empty when neither is known.
std::string module_config_dir(const Module& m);

// 1 when KORVANEL_SHOW_ALL_VIDEO existed when the module file was loaded.
bool show_all_video();

bool module_load(Frontend& frontend, const ModuleOptions& options = {});
void module_post_load();
void module_unload();

// The frontend event handlers (exposed so that tests can check their order of effects).
void frontend_event_main(enum obs_frontend_event event, void* param);
void frontend_event_receiver(enum obs_frontend_event event, void* param);

}  // namespace kvplugin
