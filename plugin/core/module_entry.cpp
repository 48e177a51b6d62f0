/*
 * Loads and unloads the plug-in, and routes OBS's frontend events to its parts. `module_load`
 * fills the one `Module` object, sets up the receiver bridge around the live-state block and
 * registers the event handlers; FINISHED_LOADING then starts the receiver and the supervisor. EXIT
 * or `module_unload` stops them again, and both may run in one session, so the stopping steps can
 * be repeated. The `Module` survives an unload, so a load has to reset its flags. Optional parts
 * hang on hook pointers that may be null and are checked before use.
 */
#include "plugin/core/module_entry.h"
#include "plugin/core/stream_settings.h"

#include <util/bmem.h>
#include <util/platform.h>

#include <chrono>
#include <cstdlib>

#include "platform/dynamic_library.h"
#include "platform/program.h"
#include "plugin/core/ctl_listener.h"
#include "plugin/core/import_apply.h"
#include "plugin/core/obs_boundary.h"
#include "plugin/core/obs_compat.h"
#include "plugin/core/output_events.h"
#include "plugin/core/platforms.h"
#include "plugin/core/plugin_log.h"
#include "plugin/core/receiver_supervisor.h"
#include "plugin/core/report_text.h"
#include "plugin/core/request_handler.h"
#include "plugin/core/thumbnail.h"

namespace kvplugin {
namespace {

// Read once when the module file is loaded; a later change of the variable waits for the next load.
const bool show_all_video_at_load = std::getenv("KORVANEL_SHOW_ALL_VIDEO") != nullptr;

// A clock given in the options wins over the system clock; the module's times go through here, so
// a test can control them.
const kvos::Clock& clock_of(const Module& m) {
  return m.options.clock ? *m.options.clock : kvos::system_clock();
}

std::int64_t now_ns(const Module& m) { return static_cast<std::int64_t>(clock_of(m).mono_ns()); }

// Without a module handle, as in a test host, there is no folder to make. OBS allocates the path,
// so it is freed with `bfree`, which accepts null.
void make_config_folder(const Module& m) {
  if (!m.handle) return;
  char* path = obs_module_get_config_path(m.handle, "");
  if (path) os_mkdirs(path);
  bfree(path);
}

// A folder named in the options wins; without one and without a handle the result is empty.
// Closing slashes are cut, so "/a/b//" becomes "/a/b", while a lone "/" stays as it is.
std::string config_dir_of(const Module& m) {
  if (!m.options.config_dir.empty() || !m.handle) return m.options.config_dir;
  char* path = obs_module_get_config_path(m.handle, "");
  std::string dir = path ? path : "";
  bfree(path);
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

void panel_menu(void* param) {
  kvplugin::from_obs("the Tools menu item \"Korvanel: Gaming PC panel (pairing, link)\"", [&] {
    const Module& m = *static_cast<Module*>(param);
    open_receiver_panel(m.options.data_dir.empty() ? plugin_data_dir() : m.options.data_dir, m.options.receiver_name);
  });
}

// The receiver bridge. Without a live-state block the receiver is never started in this session,
// so nothing after the block is set up either.
void local_delay_save_hook(obs_data_t* save_data, bool saving, void* param) {
  // The hooks are read at each save, so a card part that is absent, or has no save function,
  // leaves the collection's data untouched.
  kvplugin::from_obs("the scene collection's save callback", [&] {
    const CardHooks* card = static_cast<Module*>(param)->card_hooks.load();
    if (card && card->local_save && save_data) card->local_save(save_data, saving);
  });
}

// The save callback and the fonts come before the block, as they are needed even when the block is
// refused. In that case `live` goes back to null, which is how the later event and unload steps
// know that the bridge is off.
void module_load_bridge(Module& m) {
  m.frontend->add_save_callback(local_delay_save_hook, &m);
  load_applied_import_fonts(m.options.data_dir.empty() ? plugin_data_dir() : m.options.data_dir);
  // These point into the `Module`, which is not destroyed, so they stay valid for as long as the
  // `LiveState` uses them.
  LiveState::Context context{&m.obs_closing, &m.changing_bits, &m.eligible};
  m.live = std::make_unique<LiveState>(*m.frontend, clock_of(m), context, m.options.obs_block_name,
                                       m.options.rx_block_name);
  if (!m.live->create()) {
    m.live.reset();
    return;
  }
  // `module_load` registers the main handler only after this function, so the bridge sees each
  // event first.
  m.frontend->add_event_callback(frontend_event_receiver, &m);
  m.receiver_events = true;
  request_handler_install(m);
  m.frontend->add_tools_menu_item(kPanelMenuText, panel_menu, &m);
}

// Keeps the module's code in memory after OBS unloads it: callbacks that arrive late must still
// find it.
void pin_module(const Module& m) {
  if (!m.handle) return;
  const char* path = obs_get_module_binary_path(m.handle);
  if (path && *path) {
    kvos::DynamicLibrary pinned = kvos::DynamicLibrary::open(path);
    (void)pinned;  // never closed
  }
}

// The program thumbnail for the receiver's preview. A module given a live-state block of its own
// (a test host beside a real OBS) keeps its thumbnail beside it unless it names one.
void thumbnail_open(Module& m) {
  // With a block named "X" and the thumbnail left at its default name, the thumbnail becomes
  // "X-Thumb"; a name chosen in the options is kept.
  std::string name = m.options.thumb_block_name;
  if (m.options.obs_block_name != kvbridge::kObsStateBlockName && name == kvbridge::kThumbBlockName)
    name = m.options.obs_block_name + "-Thumb";
  if (!m.thumb) m.thumb = new ThumbPublisher(clock_of(m));  // outlives unload, as the module does
  m.thumb->open(name, clock_of(m));  // this load's clock: the one it was made with may be gone
}

// The order matters: first mark OBS as closing and take away the callbacks, then leave a last
// state for readers, stop the threads and the receiver, and only then close the block they work
// with.
void module_unload_bridge(Module& m) {
  m.obs_closing.exchange(1);
  m.frontend->remove_save_callback(local_delay_save_hook, &m);
  if (const CardHooks* card = m.card_hooks.load(); card && card->local_unhook) card->local_unhook();
  unload_import_fonts();
  if (m.receiver_events) {
    m.frontend->remove_event_callback(frontend_event_receiver, &m);
    m.receiver_events = false;
  }
  m.eligible.store(false);
  if (m.live) {
    // Generation 0 means nothing is bound, so a receiver cannot go on with its old binding; the
    // state still says "starting" if an output was on its way up.
    m.live->write_state_words(m.starting_bits.load() ? kvbridge::kObsStateStarting : kvbridge::kObsStateNotEligible,
                              0);
  }
  // Set before the stops below, so that `receiver_start` and `receiver_check` can no longer bring
  // the receiver back.
  m.restart_blocked.store(1);
  supervisor_stop_join(m);
  out_summary_stop();
  receiver_stop(m);
  request_handler_uninstall(m);
  if (m.live) {
    // The publish time has to be cleared while the block is still mapped. Readers that keep it
    // open then see at once that OBS has stopped answering and need not wait for the time to grow
    // old.
    m.live->clear_publish_time();
    m.live->close();
    m.live.reset();
  }
  pin_module(m);
}

}  // namespace

Module& module() {
  static Module* m = new Module;  // outlives unload on purpose
  return *m;
}

std::string module_config_dir(const Module& m) { return config_dir_of(m); }

bool show_all_video() { return show_all_video_at_load; }

// The frontend is kept as a pointer and must live until `module_unload`; the options are copied.
// The load reports success even when the bridge stays off.
bool module_load(Frontend& frontend, const ModuleOptions& options) {
  Module& m = module();
  m.side_text = kSideText;
  m.frontend = &frontend;
  m.options = options;
  // An unload leaves `obs_closing` and `restart_blocked` at 1 in the surviving `Module`. Without
  // this reset, `receiver_start` would return at once after a second load.
  m.obs_closing.store(0);
  m.restart_blocked.store(0);
  m.eligible.store(false);
  m.changing_bits.store(0);
  // No output is starting or stopping as a load begins; bits left by an earlier load would hold
  // the state at "starting" with no event to ever clear them.
  m.starting_bits.store(0);
  m.unknown_until_ms.store(0);

  make_config_folder(m);
  report_set_side_text(m.side_text);
  if (m.handle) {
    char* path = obs_module_get_config_path(m.handle, "");
    report_set_obs_config_path(path ? path : "");
    bfree(path);
  }
  if (auto dongle = m.dongle_load.load()) {
    // Without a handle the hook is called with a null path.
    char* path = m.handle ? obs_module_get_config_path(m.handle, "dongle.txt") : nullptr;
    dongle(path);
    bfree(path);
  }
  // The pairing hint, status and test report items come with the windows' library (UiHooks).
  m.frontend->add_tools_menu_item(kAddGamingPcMenuText, add_gaming_pc_menu, &m);
  // The preview object is made once and reused by later loads, so `open` is given this load's
  // clock each time.
  if (!m.panel_preview) m.panel_preview = new PanelPreview(clock_of(m));
  m.panel_preview->open(clock_of(m));
  if (const CardHooks* card = m.card_hooks.load()) card->load(m, config_dir_of(m));
  if (const LiveStudioHooks* ls = m.live_studio.load()) ls->load(m, config_dir_of(m));
  module_load_bridge(m);
  if (const EditorHooks* editor = m.editor.load()) editor->start(m);
  // Registered last of the two handlers; the flag lets unload remove exactly what was added.
  m.frontend->add_event_callback(frontend_event_main, &m);
  m.main_events = true;
  const bool paired = ctl_path_load(config_dir_of(m), m.options.control_port);
  m.control_path = true;
  thumbnail_open(m);
  if (const AudioHooks* audio = m.audio.load()) audio->load();
  if (const UiHooks* ui = m.ui.load()) ui->load(m);

  plugin_log_at(LOG_INFO, "receiver %s loaded (protocol %s, drift lock on, control port %d, %s)", kPluginVersion,
             kProtocolVersion, kControlPort, paired ? "paired" : "not paired yet");
  return true;
}

void module_post_load() {
  Module& m = module();
  // Without a successful earlier load, or after an unload, there is no frontend and no dock is
  // made.
  if (!m.frontend) return;
  dock_create(m.dock, m.options.data_dir.empty() ? dock_folder() : m.options.data_dir);
}

void module_unload() {
  Module& m = module();
  // A null frontend means not loaded, so a second unload does nothing.
  if (!m.frontend) return;
  auto started = std::chrono::steady_clock::now();
  if (const UiHooks* ui = m.ui.load()) ui->unload(m);
  if (const LiveStudioHooks* ls = m.live_studio.load()) ls->unload();
  if (auto dongle = m.dongle_unload.load()) dongle();
  if (const CardHooks* card = m.card_hooks.load()) card->unload(m);
  if (const MusicHooks* music = m.music.load()) music->unload(m);
  if (m.thumb) m.thumb->close();
  dock_forget(m.dock);
  // The bridge goes while the frontend pointer is still set, as it needs it to remove its
  // callbacks.
  module_unload_bridge(m);
  if (const EditorHooks* editor = m.editor.load()) editor->stop(m);
  if (m.main_events) {
    m.frontend->remove_event_callback(frontend_event_main, &m);
    m.main_events = false;
  }
  if (m.control_path) {
    ctl_path_unload();
    m.control_path = false;
  }
  if (m.panel_preview) m.panel_preview->close();
  if (const AudioHooks* audio = m.audio.load()) audio->unload();
  kvcompat::forget_uuids();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  plugin_log_at(LOG_INFO, "receiver unloaded in %d ms", static_cast<int>(ms.count()));
  // Cleared last: the steps above still use it, and from here on the module counts as unloaded.
  m.frontend = nullptr;
}

// Handles what does not depend on the live-state block, so it is registered even when the bridge
// is off. After the switch, each event is also passed on to the stream settings and the optional
// parts.
void frontend_event_main(enum obs_frontend_event event, void* param) {
  kvplugin::from_obs("a frontend event", [&] {
    auto& m = *static_cast<Module*>(param);
    switch (event) {
      case OBS_FRONTEND_EVENT_STREAMING_STARTING:
      case OBS_FRONTEND_EVENT_STREAMING_STOPPING:
        // A deadline in clock ticks, not a flag: if no STARTED or STOPPED follows, the unknown
        // period runs out by itself.
        m.unknown_until_ms.store(clock_of(m).tick_ms() + kUnknownUntilMs);
        break;
      case OBS_FRONTEND_EVENT_STREAMING_STARTED:
      case OBS_FRONTEND_EVENT_STREAMING_STOPPED:
        m.unknown_until_ms.store(0);
        break;
      // The profile and collection switch bits are kept by the output-event tracker, beside their
      // only readers (the receiver bridge).
      case OBS_FRONTEND_EVENT_FINISHED_LOADING:
        dock_first_show(m.dock, config_dir_of(m), obs_frontend_get_main_window());
        break;
      case OBS_FRONTEND_EVENT_SCENE_COLLECTION_CHANGED:
      case OBS_FRONTEND_EVENT_SCENE_CHANGED:
        // Scene changes still arrive while OBS shuts down; the closing flag keeps new work from
        // being queued then.
        if (auto queue = m.queue_app_sources.load(); queue && !m.obs_closing.load()) queue(m);
        break;
      default:
        break;
    }
    stream_settings_event(m, event);
    if (const EditorHooks* editor = m.editor.load()) editor->event(m, static_cast<int>(event));
    if (const CardHooks* card = m.card_hooks.load()) card->event(m, static_cast<int>(event));
    if (const LiveStudioHooks* ls = m.live_studio.load()) ls->event(static_cast<int>(event));
  });
}

// Registered only when the block exists, yet `live` is still checked before use. The tracker runs
// first, so the steps after it find its bits already up to date.
void frontend_event_receiver(enum obs_frontend_event event, void* param) {
  kvplugin::from_obs("a frontend event (the receiver bridge)", [&] {
    auto& m = *static_cast<Module*>(param);
    output_event_tracker(m, event);
    if (const CardHooks* card = m.card_hooks.load(); card && card->local_event)
      card->local_event(m, static_cast<int>(event));
    LiveState* live = m.live.get();
    if (live) {
      switch (event) {
        case OBS_FRONTEND_EVENT_STREAMING_STARTING:
        case OBS_FRONTEND_EVENT_STREAMING_STOPPING:
          // The end is an absolute time, now plus `kTransitionNs`. STARTED has no case here, so
          // after a start the window runs to its end, while STOPPED cuts it to 0.
          live->set_stream_transition_end(now_ns(m) + kTransitionNs);
          break;
        case OBS_FRONTEND_EVENT_STREAMING_STOPPED:
          live->set_stream_transition_end(0);
          break;
        case OBS_FRONTEND_EVENT_RECORDING_STARTING:
        case OBS_FRONTEND_EVENT_RECORDING_STOPPING:
          live->set_recording_transition_end(now_ns(m) + kTransitionNs);
          break;
        case OBS_FRONTEND_EVENT_RECORDING_STOPPED:
          live->set_recording_transition_end(0);
          break;
        default:
          break;
      }
    }
    if (event == OBS_FRONTEND_EVENT_EXIT || event == OBS_FRONTEND_EVENT_SCRIPTING_SHUTDOWN) {
      // The flag goes up before the join, so that a publish already queued finds OBS closing. Only
      // after the supervisor has ended is the publish time cleared; otherwise a new publish could
      // set it again.
      m.obs_closing.exchange(1);
      m.restart_blocked.store(1);
      supervisor_stop_join(m);
      if (live) live->clear_publish_time();
      // A scripting shutdown closes the bridge only; the receiver goes at OBS's exit or unload.
      if (event == OBS_FRONTEND_EVENT_EXIT) receiver_stop(m);
    }
    if (event == OBS_FRONTEND_EVENT_EXIT) {
      if (const UiHooks* ui = m.ui.load()) ui->exit(m);
    }
    request_handler_event(m, event);
    if (event == OBS_FRONTEND_EVENT_FINISHED_LOADING) {
      // The check on the running flag keeps a repeated FINISHED_LOADING from starting a second
      // supervisor.
      if (live && !m.supervisor_running.load()) {
        receiver_start(m);
        bool ok = supervisor_start(m);
        plugin_log_at(LOG_INFO, "live state for the Korvanel Receiver: %s", ok ? "publishing" : "thread failed");
      }
    }
  });
}

// The launcher is built on the first start and kept until `receiver_stop`, so later starts reuse
// its settings. After EXIT, a scripting shutdown or an unload, the blocked flag makes this do
// nothing until the next load.
void receiver_start(Module& m) {
  if (m.restart_blocked.load()) return;
  if (!m.launcher) {
    LaunchConfig c;
    c.receiver_path = m.options.receiver_path;
    // A path in the options wins; otherwise the program is looked for among the module's own
    // files, and the path stays empty if it is not found there.
    if (c.receiver_path.empty() && m.handle) {
      const std::string file = "bin/" + kvos::program_file_name("kv_receiver");
      char* path = obs_find_module_file(m.handle, file.c_str());
      if (path) c.receiver_path = path;
      bfree(path);
    }
    c.ffmpeg_dir = ffmpeg_dir_beside(kvos::folder_of_path(kvos::current_program_path()));
    // The data folder is made only for a receiver that can run.
    if (!c.receiver_path.empty()) c.data_dir = m.options.data_dir.empty() ? plugin_data_dir() : m.options.data_dir;
    c.receiver_name = m.options.receiver_name;
    c.extra_args = m.options.receiver_args;
    c.clock = m.options.clock;
    // Capturing the module by reference works because it outlives the launcher. The closing check
    // keeps a receiver that ends during shutdown from raising a failure message.
    c.on_failure = [&m](const std::string& last_line) {
      if (const UiHooks* ui = m.ui.load(); ui && ui->receiver_failed && !m.obs_closing.load())
        ui->receiver_failed(last_line);
    };
    m.launcher = std::make_unique<ReceiverLauncher>(std::move(c));
  }
  m.launcher->start();
}

void receiver_check(Module& m) {
  // Does nothing before the first start and after a stop, so it can be called at any point in the
  // module's life.
  if (m.launcher && !m.restart_blocked.load()) m.launcher->check();
}

// Called at EXIT and again at unload; the second call finds no launcher and returns. Dropping the
// launcher makes the next load build one from its own options.
void receiver_stop(Module& m) {
  if (!m.launcher) return;
  m.launcher->stop();
  m.launcher.reset();
}

}  // namespace kvplugin

// Gives libobs's module functions the handle kept in the `Module`, which is null in a host that
// did not set one; C linkage matches the name libobs declares.
extern "C" obs_module_t* obs_current_module(void) { return kvplugin::module().handle; }
