/*
 * Runs one projector session at a time: a window on its own thread, an OBS display drawing into it
 * and, unless the program is shown, a referenced source. Handler calls and the hotkey queue
 * requests in the core, which calls back through SessionHost on OBS's UI thread; the menus start
 * and stop directly. session_start checks the target, stops the old session, starts the window
 * thread and then adds the display; session_stop takes them down again. The threads share their
 * data under the core's state lock, and each session has a number by which late callbacks are
 * recognised and dropped.
 */
#include "projector/obs/projector_obs.h"

#include <obs-frontend-api.h>
#include <util/platform.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <list>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/dynamic_library.h"
#include "plugin/core/event_log.h"
#include "plugin/core/obs_boundary.h"
#include "plugin/core/obs_compat.h"
#include "plugin/core/plugin_log.h"
#include "projector/obs/obs_window.h"
#include "projector/core/placement.h"
#include "projector/core/requests.h"

namespace kvproj_obs {
namespace {

using kvproj::Size;
using Clock = std::chrono::steady_clock;

// Milliseconds of the steady clock, so the durations measured with it do not jump when the system
// time is changed.
std::uint64_t tick_ms() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count());
}

void logf(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void logf(int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  kvplugin::plugin_log_prefixed(level, kvproj::kLogPrefix, format, args);
  va_end(args);
}

// A manual-reset event.
class Event {
 public:
  // The flag stays set for good, so a thread that starts waiting later returns at once. No order
  // between setting and waiting is needed.
  void set() {
    std::lock_guard<std::mutex> lock(m_);
    set_ = true;
    cv_.notify_all();
  }
  bool is_set() {
    std::lock_guard<std::mutex> lock(m_);
    return set_;
  }
  // True when set within `ms`. The waiting thread answers nothing meanwhile: the window thread
  // never waits on the thread that waits here.
  bool wait_for(int ms) {
    std::unique_lock<std::mutex> lock(m_);
    // The predicate covers an event set before the wait as well as spurious wake-ups. With 0 ms
    // this is a plain poll, which reap_threads relies on.
    return cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return set_; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool set_ = false;
};

// One window thread's record, shared by the starter and the thread.
struct WindowRun {
  // Several fields are written by the window thread and read by the starter without the state
  // lock, dpi_mode and timer_started among them. That works because the starter reads them after
  // `ready`, whose mutex orders the two threads.
  std::uint64_t session = 0;
  std::int32_t target_kind = 0;
  Size start_size;
  std::string placement;
  // `ready` tells the starter that the attempt to make the window is over, successful or not.
  // `stop` asks the thread to leave, and `finished` is the last thing it sets, after the window
  // has been destroyed.
  Event ready, stop, finished;
  std::unique_ptr<kvos::ProjectorWindow> layer;  // made by the thread
  kvos::ProjectorWindow* window = nullptr;       // under the state lock: set while the window exists
  bool timer_started = false;
  int dpi_mode = 0;
  // window_size is what the window was asked to be and `wanted` is the size of the picture. They
  // come from window_size_for and may differ, so one is used to recognise the projector's own
  // resizes and the other to judge 1:1.
  Size window_size, wanted;
  int last_monitor = -1;
  // size_checked is false until the first measurement, so that one is not taken for a change.
  // restore_posted is true while a restore message is on its way, which keeps repeated events from
  // posting more of them.
  bool size_checked = false, exact = false, suspended = false, restore_posted = false;
};

// The core decides when something is to happen and calls the overrides for the part that touches
// OBS or the window. One object, reached through P(), holds everything for the whole process.
class Projector final : public kvproj::SessionHost {
 public:
  Projector() : core(*this) {}

  // --- SessionHost ---
  bool session_start(const char* target, const char* placement, const char* uuid, std::string* error) override;
  void session_stop() override;
  void source_check(std::uint64_t n) override;
  void reap_threads(int limit_ms) override;
  void settings_save(const char* target, const char* placement) override;
  std::string settings_placement() override;
  bool post_wake() override;
  void log_warning(const std::string& line) override { blog(LOG_WARNING, "%s", line.c_str()); }

  obs_data_t* settings_load();
  void start_now(const std::string& target, const std::string& placement);
  void draw(std::uint64_t n, std::uint32_t cx, std::uint32_t cy);
  void window_thread(std::shared_ptr<WindowRun> run);
  void client_size_watch(WindowRun& run);
  void resize(WindowRun& run);
  obs_display_t* display_acquire(std::uint64_t n);
  void display_release();
  void colorspace_update(std::uint64_t n);
  void sweep_loop();

  kvproj::ProjectorCore core;
  kvplugin::Frontend* frontend = nullptr;
  obs_module_t* module = nullptr;
  obs_hotkey_id hotkey = OBS_INVALID_HOTKEY_ID;
  bool event_callback = false;
  std::string session_id;
  WindowFactory factory;
  // Session resources, under the core's state lock.
  obs_source_t* source = nullptr;
  // True while the session holds a showing count on `source`. session_stop uses it to give back
  // exactly the count that session_start took.
  bool showing = false;
  obs_display_t* display = nullptr;
  // The session that `display` was made for. display_acquire compares it, so a thread of an older
  // session cannot get hold of a newer display.
  std::uint64_t display_session = 0;
  // The number of threads using the display outside the state lock. session_stop destroys the
  // display after this has fallen to 0.
  int display_uses = 0;
  std::shared_ptr<WindowRun> run;
  // Window threads that outlasted the stop's waiting time. The list has to agree with the core's
  // kept_threads count, and a start is refused while that is above 0.
  std::list<std::shared_ptr<WindowRun>> kept;
  // The sweep thread.
  std::thread sweeper;
  std::mutex sweep_mutex;
  std::condition_variable sweep_cv;
  bool sweep_stop = false;
};

Projector& P() {
  // Never destroyed: OBS's threads may call in after the unload, and the module stays mapped.
  static Projector* p = new Projector();
  return *p;
}

// Returns the held lock, so the result must be kept in a named variable: a discarded one would
// unlock again at once.
std::unique_lock<std::mutex> state(Projector& p) { return std::unique_lock<std::mutex>(p.core.state_lock()); }

// Spreads each input bit over the whole number. The shifts with xor and the odd multipliers can
// all be undone, so two different inputs never give the same output.
std::uint64_t splitmix(std::uint64_t z) {
  z ^= z >> 30;
  z *= 0xBF58476D1CE4E5B9ull;
  z ^= z >> 27;
  z *= 0x94D049BB133111EBull;
  z ^= z >> 31;
  return z;
}

// Its address alone is used, as one more input that varies with where the module was loaded.
int module_marker;

// Mixes the steady clock, the wall clock and a load address into the name of this module load. The
// buffer has 17 bytes for 16 digits and the terminating zero; small values are padded, so 0xab
// would print as 00000000000000ab.
std::string make_session_id() {
  const std::uint64_t counter = static_cast<std::uint64_t>(Clock::now().time_since_epoch().count());
  const std::uint64_t z = splitmix(counter + 0x9E3779B97F4A7C15ull);
  const std::uint64_t wall = static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
  const std::uint64_t s = (z ^ tick_ms() ^ wall ^ reinterpret_cast<std::uintptr_t>(&module_marker)) +
                          0x9E3779B97F4A7C15ull;
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(splitmix(s)));
  return text;
}

// --- scene checks ---

bool source_used_in_scene(obs_source_t* wanted) {
  // The list is both the queue of scenes to look through and the record of those already seen.
  // Each entry holds its own reference, so a scene deleted meanwhile stays valid until the walk
  // ends.
  struct Walk {
    std::vector<obs_source_t*> list;
    bool overflow = false;
    bool found = false;
    obs_source_t* wanted = nullptr;
    void add(obs_source_t* s) {
      for (obs_source_t* have : list)
        if (have == s) return;
      // Past 1024 entries the search is incomplete. The function then answers "used", so a source
      // is not refused or stopped merely because it was not found in time.
      if (list.size() >= 1024) {
        overflow = true;
        return;
      }
      // This may store null for a source that is just being destroyed. The loop below skips such
      // entries, and releasing null does nothing.
      list.push_back(obs_source_get_ref(s));
    }
  } walk;
  walk.wanted = wanted;
  walk.list.reserve(64);
  obs_enum_scenes(
      [](void* param, obs_source_t* s) {
        static_cast<Walk*>(param)->add(s);
        return true;
      },
      &walk);
  // Goes by index because the items' callback may append groups to the list while the loop runs,
  // which would invalidate an iterator.
  for (std::size_t i = 0; i < walk.list.size() && !walk.found; ++i) {
    obs_source_t* s = walk.list[i];
    if (!s || obs_source_removed(s)) continue;
    obs_scene_t* scene = obs_scene_from_source(s);
    if (!scene) scene = obs_group_from_source(s);
    if (!scene) continue;
    obs_scene_enum_items(
        scene,
        [](obs_scene_t*, obs_sceneitem_t* item, void* param) {
          auto* w = static_cast<Walk*>(param);
          obs_source_t* item_source = obs_sceneitem_get_source(item);
          if (item_source == w->wanted) {
            w->found = true;
            return false;
          }
          // Groups are appended so that their items are searched too. Scenes nested in scenes need
          // no such step, as obs_enum_scenes has listed them already.
          if (obs_sceneitem_is_group(item)) w->add(item_source);
          return true;
        },
        &walk);
  }
  for (obs_source_t* s : walk.list) obs_source_release(s);
  return walk.found || walk.overflow;
}

// Every call from OBS runs behind the boundary guard, under the projector's log prefix.
template <class Body>
void from_obs(const char* where, Body&& body) noexcept {
  kvplugin::at_obs_boundary(kvproj::kLogPrefix, where, std::forward<Body>(body));
}

// The pointer carries the session number and no object, so there is nothing to free and a late
// signal still names its own session. The stop is queued and not run here: it would disconnect
// this very handler and can wait for seconds.
void remove_signal(void* data, calldata_t*) {
  from_obs("the source's remove signal",
           [&] { P().core.queue_simple(kvproj::kStopSession, reinterpret_cast<std::uintptr_t>(data)); });
}

// `data` is the session number again; draw compares it with the current session before doing
// anything.
void draw_callback(void* data, std::uint32_t cx, std::uint32_t cy) {
  from_obs("drawing the projector", [&] { P().draw(reinterpret_cast<std::uintptr_t>(data), cx, cy); });
}

// --- the mailbox ---

void drain_task(void*) {
  from_obs("the request queue", [] { P().core.on_wake(); });
}

void mailbox_ready_task(void*) {
  Projector& p = P();
  auto lock = state(p);
  // The task can run after an unload, and must not open the mailbox again then. Until the flag is
  // set, the sweep thread queues nothing.
  if (!p.core.state().unloaded) p.core.state().mailbox = true;
}

}  // namespace

bool Projector::post_wake() {
  // The last argument asks OBS not to wait for the task, so the caller goes on at once, whatever
  // thread it is on.
  obs_queue_task(OBS_TASK_UI, drain_task, nullptr, false);
  return true;
}

// A second way for requests to get through: about every 250 ms it looks for waiting ones and
// queues a UI task if there are some. The sweep mutex is held while the state lock is taken, so no
// code may take the two in the opposite order.
void Projector::sweep_loop() {
  std::unique_lock<std::mutex> lock(sweep_mutex);
  while (!sweep_stop) {
    // A spurious wake-up costs no more than an early look, so no predicate is needed; the stop
    // flag is read right after.
    sweep_cv.wait_for(lock, std::chrono::milliseconds(250));
    if (sweep_stop) break;
    bool work = false;
    {
      std::lock_guard<std::mutex> s(core.state_lock());
      const kvproj::ModuleState& st = core.state();
      work = !st.unloaded && st.mailbox && (st.count > 0 || st.pending_stop != 0);
    }
    if (work)
      obs_queue_task(
          OBS_TASK_UI, [](void*) { from_obs("the request queue's sweep", [] { P().core.on_sweep(); }); }, nullptr,
          false);
  }
}

// --- settings ---

obs_data_t* Projector::settings_load() {
  obs_data_t* data = nullptr;
  char* path = module ? obs_module_get_config_path(module, "projector.json") : nullptr;
  // Falls back to the .bak copy when the main file is missing or broken. If both fail, an empty
  // object takes their place and the defaults below apply.
  if (path) data = obs_data_create_from_json_file_safe(path, "bak");
  bfree(path);
  if (!data) data = obs_data_create();
  obs_data_set_default_string(data, "target", "program");
  // Defaults fill in for missing keys but not for empty ones: a stored "" comes back as "" and is
  // read as automatic by session_start.
  obs_data_set_default_string(data, "placement", "auto");
  return data;
}

// Builds the file anew from three keys, so whatever is left out here is lost from it. That is why
// the hotkey bindings are written along with each saved target.
void Projector::settings_save(const char* target, const char* placement) {
  if (!module) return;
  char* folder = obs_module_get_config_path(module, "");
  if (folder) os_mkdirs(folder);
  bfree(folder);
  obs_data_t* data = obs_data_create();
  obs_data_set_string(data, "target", target ? target : "program");
  obs_data_set_string(data, "placement", placement ? placement : "auto");
  if (hotkey != OBS_INVALID_HOTKEY_ID) {
    obs_data_array_t* keys = obs_hotkey_save(hotkey);
    obs_data_set_array(data, "hotkey", keys);
    // The data object holds its own reference to the array, so the one from obs_hotkey_save is
    // given back here.
    obs_data_array_release(keys);
  }
  char* path = obs_module_get_config_path(module, "projector.json");
  // Written to a .tmp file first and then swapped in, with the previous file kept as .bak, which
  // settings_load falls back to.
  if (path) obs_data_save_json_safe(data, path, "tmp", "bak");
  bfree(path);
  obs_data_release(data);
}

std::string Projector::settings_placement() {
  obs_data_t* data = settings_load();
  std::string placement = obs_data_get_string(data, "placement");
  obs_data_release(data);
  // The same limit of 31 characters that session_start applies to its placement text.
  if (placement.size() > 31) placement.resize(31);
  return placement;
}

// The menus' direct way to a session, with no request number: a failure goes to the log. The
// target and placement are stored after a successful start alone, so a failed choice does not
// replace the last good one.
void Projector::start_now(const std::string& target, const std::string& placement) {
  std::string error;
  // A menu action that arrives while the session lock is already held gets "busy" instead of
  // trying to take the lock a second time.
  if (core.holds_session_lock()) {
    error = "busy";
  } else {
    core.session_lock();
    const bool ok = session_start(target.c_str(), placement.c_str(), nullptr, &error);
    core.session_unlock();
    if (ok) {
      settings_save(target.c_str(), placement.c_str());
      return;
    }
  }
  logf(LOG_WARNING, "could not send to LIVE Studio: %s", error.c_str());
}

// --- sessions ---

void Projector::reap_threads(int limit_ms) {
  // The limit covers all runs together. With 1000 ms, a first thread that needs 700 leaves 300 for
  // the second; once the time is used up, the remaining ones are merely polled.
  const auto deadline = Clock::now() + std::chrono::milliseconds(limit_ms);
  std::vector<std::shared_ptr<WindowRun>> runs;
  {
    auto lock = state(*this);
    // Works on a copy so that the waiting is done without the state lock. The window threads need
    // that lock on their way out and could not finish otherwise.
    runs.assign(kept.begin(), kept.end());
  }
  for (const auto& r : runs) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (!r->finished.wait_for(left > 0 ? static_cast<int>(left) : 0)) continue;
    {
      auto lock = state(*this);
      kept.remove(r);
      // The count goes down under the same lock as the list, so a start never sees one without the
      // other.
      --core.state().kept_threads;
    }
    logf(LOG_INFO, "a previous projector window thread has finished");
  }
}

// The caller must hold the session lock, as start_now does. All checks on the target come before
// session_stop, so a bad request leaves the running session alone. After that point a failure
// leaves no session at all.
bool Projector::session_start(const char* target_text, const char* placement_text, const char* uuid,
                              std::string* error) {
  if (!target_text) target_text = "";
  if (!placement_text) placement_text = "";
  kvproj::Target target;
  if (!kvproj::projector_target_parse(target_text, &target)) {
    *error = kvplugin::format_text("unknown target '%s'", target_text);
    return false;
  }
  // Parses without an output, purely as a check. Empty text is let through and becomes "auto"
  // further down.
  if (*placement_text && !kvproj::projector_placement_parse(placement_text, nullptr)) {
    *error = kvplugin::format_text("unknown placement '%s'", placement_text);
    return false;
  }
  // Asked twice: before the checks, and again after session_stop, which can itself leave a window
  // thread that has not finished. Polling with 0 ms first clears out threads that have ended
  // since.
  const auto closing_or_kept = [this, error]() {
    reap_threads(0);
    auto lock = state(*this);
    if (core.state().closing || core.state().unloaded) {
      *error = "OBS is closing";
      return true;
    }
    if (core.state().kept_threads > 0) {
      *error = "the last window is still closing. Try again in a moment";
      return true;
    }
    return false;
  };
  if (closing_or_kept()) return false;

  obs_source_t* src = nullptr;
  const char* name = target.name.c_str();
  switch (target.kind) {
    case kvproj::kPreview:
      // Outside studio mode there is no separate preview, so the current scene is used. As in the
      // other cases, src is a reference that every later exit must release or hand over.
      src = frontend->preview_program_mode_active() ? frontend->current_preview_scene() : frontend->current_scene();
      if (!src) {
        *error = "no preview scene";
        return false;
      }
      break;
    case kvproj::kScene:
      src = obs_get_source_by_name(name);
      if (!src) {
        *error = kvplugin::format_text("no scene named '%s'", name);
        return false;
      }
      // Groups are accepted as scenes: libobs keeps them apart, so both conversions have to fail
      // before the target is refused.
      if (!obs_scene_from_source(src) && !obs_group_from_source(src)) {
        obs_source_release(src);
        *error = kvplugin::format_text("'%s' is not a scene", name);
        return false;
      }
      break;
    case kvproj::kSource:
      src = obs_get_source_by_name(name);
      if (!src) {
        *error = kvplugin::format_text("no source named '%s'", name);
        return false;
      }
      if (!(obs_source_get_output_flags(src) & OBS_SOURCE_VIDEO)) {
        obs_source_release(src);
        *error = kvplugin::format_text("'%s' has no picture", name);
        return false;
      }
      break;
    default:
      break;
  }
  // For failures while src still belongs to this function. It must not be used once the signal is
  // connected or the source is marked as showing, unless those two have been undone first.
  const auto fail = [&](std::string text) {
    if (src) obs_source_release(src);
    *error = std::move(text);
    return false;
  };
  // Catches a source that was deleted and made again under the same name. An absent or empty uuid
  // skips the comparison, as do the menus, which pass none. The message reads the source's name
  // before `fail` releases it.
  if (uuid && *uuid && src && kvcompat::source_stored_uuid(src) != uuid)
    return fail(kvplugin::format_text("'%s' changed in OBS. Pick again.", obs_source_get_name(src)));
  Size size;
  if (target.kind == kvproj::kProgram) {
    obs_video_info ovi{};
    if (obs_get_video_info(&ovi)) size = {ovi.base_width, ovi.base_height};
  } else {
    size = {obs_source_get_width(src), obs_source_get_height(src)};
  }
  if (!kvproj::valid_size(size.w, size.h)) return fail("the target has no picture size yet");
  if (target.kind == kvproj::kSource && !source_used_in_scene(src)) return fail(kvplugin::format_text("'%s' is not used in any scene", name));

  session_stop();
  if (closing_or_kept()) {
    if (src) obs_source_release(src);
    return false;
  }
  std::uint64_t n = 0;
  {
    auto lock = state(*this);
    // Counted up before use, so the first session does not get 0, which session_stop takes to mean
    // that there is none.
    n = ++core.state().session_counter;
  }
  if (src) {
    signal_handler_connect(obs_source_get_signal_handler(src), "remove", remove_signal,
                           reinterpret_cast<void*>(static_cast<std::uintptr_t>(n)));
    // Looked at after connecting, not before: a removal between the lookup and the connection
    // would send no signal, and the session would show a source that is gone.
    if (obs_source_removed(src)) {
      signal_handler_disconnect(obs_source_get_signal_handler(src), "remove", remove_signal,
                                reinterpret_cast<void*>(static_cast<std::uintptr_t>(n)));
      return fail("the source was removed");
    }
    // Tells the source that it is on show even if no visible scene contains it. Each such call
    // needs its obs_source_dec_showing, here on failure or later in session_stop.
    obs_source_inc_showing(src);
  }
  const std::string placement = *placement_text ? std::string(placement_text).substr(0, 31) : "auto";
  std::shared_ptr<WindowRun> r;
  try {
    r = std::make_shared<WindowRun>();
  } catch (const std::bad_alloc&) {
    if (src) {
      signal_handler_disconnect(obs_source_get_signal_handler(src), "remove", remove_signal,
                                reinterpret_cast<void*>(static_cast<std::uintptr_t>(n)));
      obs_source_dec_showing(src);
    }
    return fail("out of memory");
  }
  r->session = n;
  r->target_kind = target.kind;
  r->start_size = r->wanted = size;
  r->placement = placement;
  {
    // Everything the draw callback, the window thread and session_stop look at is set in one
    // locked step, so none of them sees a new number with an old source. `active` stays false
    // until the display is drawing.
    auto lock = state(*this);
    kvproj::ModuleState& st = core.state();
    st.current = n;
    st.active = false;
    st.target = target;
    st.placement = placement;
    source = src;
    showing = src != nullptr;
    kvproj::draw_reset(st.draw, size);
    run = r;
  }
  src = nullptr;  // the session owns it now
  try {
    // The thread holds its own share of the record and is detached, because it may outlive the
    // stop's waiting time. Its end is followed through the events in the record, not by joining.
    std::thread([this, r] {
      try {
        window_thread(r);
      } catch (const std::exception& e) {
        // The starter and the stop wait on these events: they must come whatever went wrong.
        logf(LOG_WARNING, "the window thread failed: %s", e.what());
        {
          auto lock = state(*this);
          r->window = nullptr;
        }
        r->ready.set();
        r->finished.set();
      }
    }).detach();
  } catch (const std::system_error& e) {
    *error = kvplugin::format_text("Windows could not start the window (error %lu)", static_cast<unsigned long>(e.code().value()));
    {
      auto lock = state(*this);
      // No thread exists to set `finished`, so the record is dropped first; session_stop would
      // otherwise wait its full five seconds for it.
      run.reset();
    }
    session_stop();
    return false;
  }
  const bool ready = r->ready.wait_for(5000);
  bool has_window = false;
  {
    auto lock = state(*this);
    // The thread sets this pointer before it signals `ready`, so null after the signal means that
    // the window could not be made.
    has_window = r->window != nullptr;
  }
  // For failures after the source, signal and window have been handed to the session. session_stop
  // cleans up all of them, whatever had been reached.
  const auto fail_late = [&](const char* text) {
    *error = text;
    session_stop();
    return false;
  };
  if (!ready || !has_window) return fail_late("Windows could not open the window");
  if (r->dpi_mode == 2 || r->dpi_mode == 3)
    return fail_late("Windows did not give the projector window per-monitor DPI awareness; 1:1 is not possible");
  if (target.kind == kvproj::kSource && !r->timer_started) return fail_late("could not start the scene check timer");

  gs_init_data init{};
  describe_window(*r->layer, &init.window);
  // The display gets the picture's size, not a size scaled to the monitor, so that one picture
  // pixel can fall on one display pixel.
  init.cx = size.w;
  init.cy = size.h;
  init.format = GS_BGRA;
  init.zsformat = GS_ZS_NONE;
  init.num_backbuffers = 0;
  init.adapter = 0;
  obs_display_t* d = obs_display_create(&init, 0);
  if (!d) return fail_late("OBS could not draw into the window. Try again");
  {
    // Recorded before the callback is added, so a later stop finds the display and can take the
    // callback off again.
    auto lock = state(*this);
    display = d;
    display_session = n;
  }
  obs_display_add_draw_callback(d, draw_callback, reinterpret_cast<void*>(static_cast<std::uintptr_t>(n)));
  {
    // Last of all steps: a status that says active means that the window, the display and the
    // callback are all in place.
    auto lock = state(*this);
    core.state().active = true;
  }
  logf(LOG_INFO, "sending %s to LIVE Studio at %ux%u (%s), placement %s", kvproj::target_text(target).c_str(), size.w,
       size.h, kvproj::orientation_name(size.w, size.h), placement.c_str());
  return true;
}

// Ends whatever exists of a session, including one half started, and does nothing if there is
// none. The handles are taken out of the shared state first and torn down afterwards without the
// lock, because the window thread and the draw callback need that lock to come to an end.
void Projector::session_stop() {
  std::uint64_t n = 0;
  std::shared_ptr<WindowRun> r;
  obs_display_t* d = nullptr;
  obs_source_t* src = nullptr;
  bool was_showing = false, anything = false;
  {
    std::unique_lock<std::mutex> lock(core.state_lock());
    kvproj::ModuleState& st = core.state();
    n = st.current;
    r = run;
    d = display;
    src = source;
    anything = n != 0 || r || d || src || st.active;
    // From here on late draws, scene checks and window events carry a number that is no longer
    // current, and are ignored.
    st.current = 0;
    st.active = false;
    display = nullptr;
    display_session = 0;
    // The display pointer was cleared just above, so no new user can come in and the count can
    // only fall. The wait gives up the lock, which lets display_release take it.
    core.state_cv().wait(lock, [this] { return display_uses == 0; });
    was_showing = showing;
    showing = false;
    source = nullptr;
    run.reset();
    st.draw.exact = st.draw.suspended = false;
    st.draw.client = st.draw.drawn = {};
  }
  if (!anything) return;
  if (d) {
    const std::uint64_t t = tick_ms();
    logf(LOG_INFO, "stop phase: removing the draw callback (session %llu)", static_cast<unsigned long long>(n));
    obs_display_set_enabled(d, false);
    // The callback has to go before the display is destroyed, and both before the source is
    // released. The arguments must equal those given when it was added, the session number
    // included, or OBS will not find it.
    obs_display_remove_draw_callback(d, draw_callback, reinterpret_cast<void*>(static_cast<std::uintptr_t>(n)));
    logf(LOG_INFO, "stop phase: destroying the display (callback removed in %llu ms)",
         static_cast<unsigned long long>(tick_ms() - t));
    obs_display_destroy(d);
    if (tick_ms() - t > 1000) logf(LOG_WARNING, "display destroy took %llu ms", static_cast<unsigned long long>(tick_ms() - t));
  }
  if (src) {
    signal_handler_disconnect(obs_source_get_signal_handler(src), "remove", remove_signal,
                              reinterpret_cast<void*>(static_cast<std::uintptr_t>(n)));
    if (was_showing) obs_source_dec_showing(src);
    obs_source_release(src);
  }
  if (r) {
    const std::uint64_t t = tick_ms();
    logf(LOG_INFO, "stop phase: joining the window thread");
    // The flag is set before the message is posted. The other way round, the thread could wake,
    // see no stop and go back to a wait without a time limit.
    r->stop.set();
    {
      auto lock = state(*this);
      // Posted under the lock because the thread clears this pointer under the same lock before it
      // destroys the window. The message thus never goes to a window that is gone.
      if (r->window) r->window->post(kMsgStopWake, 0);
    }
    if (!r->finished.wait_for(5000)) {
      logf(LOG_WARNING, "window thread did not exit in %d s; kept until it does (no new start)", 5);
      auto lock = state(*this);
      // The record stays reachable here until reap_threads sees the thread finished. Meanwhile the
      // count makes session_start refuse, so two projector windows do not exist side by side.
      kept.push_back(r);
      ++core.state().kept_threads;
    } else if (tick_ms() - t > 1000) {
      logf(LOG_WARNING, "window thread join took %llu ms", static_cast<unsigned long long>(tick_ms() - t));
    }
  }
  logf(LOG_INFO, "stopped");
}

// The second half of the window thread's regular check, run from the request queue. The session
// may have changed while the request waited, hence the comparison of numbers.
void Projector::source_check(std::uint64_t n) {
  obs_source_t* src = nullptr;
  {
    auto lock = state(*this);
    if (n != core.state().current || !source || core.state().target.kind != kvproj::kSource) return;
    // An own reference lets the walk through the scenes run without the state lock. It is released
    // before session_stop, which drops the session's reference.
    src = obs_source_get_ref(source);
  }
  if (!src) return;
  if (!source_used_in_scene(src)) {
    logf(LOG_INFO, "'%s' is no longer used in any scene: stopping", obs_source_get_name(src));
    obs_source_release(src);
    session_stop();
    return;
  }
  obs_source_release(src);
}

// --- drawing ---

void Projector::draw(std::uint64_t n, std::uint32_t cx, std::uint32_t cy) {
  const std::int32_t cs = static_cast<std::int32_t>(gs_get_color_space());
  obs_source_t* src = nullptr;
  std::int32_t kind = 0;
  kvos::ProjectorWindow* window = nullptr;
  {
    auto lock = state(*this);
    if (n != core.state().current) return;
    src = source ? obs_source_get_ref(source) : nullptr;
    kind = core.state().target.kind;
    window = run ? run->window : nullptr;
  }
  Size size;
  if (kind == kvproj::kProgram) {
    obs_video_info ovi{};
    if (obs_get_video_info(&ovi)) size = {ovi.base_width, ovi.base_height};
  } else if (src) {
    size = {obs_source_get_width(src), obs_source_get_height(src)};
  }
  const bool valid = kvproj::valid_size(size.w, size.h);
  kvproj::DrawDecision decision;
  bool current = false;
  {
    auto lock = state(*this);
    // Compared once more, since the session may have ended while the lock was free.
    current = n == core.state().current;
    if (current) decision = kvproj::draw_decide(core.state().draw, valid, window != nullptr, size, {cx, cy}, cs);
  }
  // The window is resized by its own thread, so drawing merely asks for it. If the message could
  // not be posted, the pending mark is taken back, so that a later frame can ask again and not
  // wait for a resize that never comes.
  if (current && decision.post_resize && !(window && window->post(kMsgResize, n))) {
    auto lock = state(*this);
    if (n == core.state().current) core.state().draw.resize_pending = false;
  }
  if (current && decision.color_space_changed) {
    if (cs != 0)
      logf(LOG_WARNING,
           "projector swap chain is now %s (was %s): HDR monitor or HDR canvas; LIVE Studio may get tone-mapped "
           "colours. An SDR monitor gives the exact full-range picture.",
           kvproj::colorspace_name(cs),
           decision.old_color_space < 0 ? "none" : kvproj::colorspace_name(decision.old_color_space));
    else if (decision.old_color_space >= 0)
      logf(LOG_INFO, "projector swap chain is back to sRGB 8-bit (was %s)",
           kvproj::colorspace_name(decision.old_color_space));
  }
  // Drawing nothing leaves the display at its background, which is the black seen while the sizes
  // do not match.
  if (!current || !decision.draw) {
    obs_source_release(src);
    return;
  }
  gs_viewport_push();
  gs_projection_push();
  // The projection spans the picture and the viewport spans the display. With both at 640x360 each
  // picture pixel falls on one display pixel; any difference would scale the image.
  gs_ortho(0.0f, static_cast<float>(size.w), 0.0f, static_cast<float>(size.h), -100.0f, 100.0f);
  gs_set_viewport(0, 0, static_cast<int>(cx), static_cast<int>(cy));
  // The program is already composed in OBS's main texture, so it is copied from there; other
  // targets are rendered from their source.
  if (kind == kvproj::kProgram) obs_render_main_texture_src_color_only();
  else obs_source_video_render(src);
  gs_projection_pop();
  gs_viewport_pop();
  obs_source_release(src);
  auto lock = state(*this);
  // Records the size that reached the display, which is part of what the status reports, and does
  // so only for the session that is still current.
  if (n == core.state().current) kvproj::draw_done(core.state().draw, size, {cx, cy});
  else core.state().draw.drawn = {};
}

// Lends the display to the window thread for a call made outside the lock. A null result means
// that the session is over and must not be followed by display_release; any other result must be,
// or session_stop would wait forever.
obs_display_t* Projector::display_acquire(std::uint64_t n) {
  auto lock = state(*this);
  if (!display || display_session != n) return nullptr;
  ++display_uses;
  return display;
}

void Projector::display_release() {
  auto lock = state(*this);
  if (display_uses > 0) --display_uses;
  // Wakes session_stop, which may be waiting for the last user to let go.
  if (display_uses == 0) core.state_cv().notify_all();
}

void Projector::colorspace_update(std::uint64_t n) {
  if (obs_display_t* d = display_acquire(n)) {
    obs_display_update_color_space(d);
    display_release();
  }
}

// --- the window thread ---

void Projector::client_size_watch(WindowRun& r) {
  kvos::ProjectorWindow& w = *r.layer;
  const bool iconic = w.iconic();
  const bool visible = w.visible();
  if (r.stop.is_set()) return;
  unsigned cw = 0, ch = 0;
  w.client_size(&cw, &ch);
  const Size client{cw, ch};
  // A window that is minimised or hidden cannot be captured, so it never counts as exact, even at
  // the right size.
  const bool suspended = iconic || !visible;
  // With dpi mode 0, a visible window and a wanted size of 640x360, a client area of 640x360 is
  // exact and one of 500x400 is not.
  const bool exact = (r.dpi_mode == 0 || r.dpi_mode == 1) && !suspended && client == r.wanted;
  // Tells the projector's own resize from one made by somebody else: the client area matches what
  // was last asked for.
  const bool own = client == r.window_size;
  const int monitor = w.monitor_index();
  // The first pass has no earlier monitor to compare with, so it never counts as a move.
  const bool moved = r.size_checked && monitor != r.last_monitor;
  r.last_monitor = monitor;
  kvproj::WatchNote note = kvproj::WatchNote::none;
  bool current = false;
  {
    auto lock = state(*this);
    current = r.session == core.state().current;
    // The measurement goes into the shared draw state, where the draw callback finds it. The
    // returned note says which message to log once the lock is released.
    if (current) note = kvproj::size_watch_apply(core.state().draw, {exact, suspended, own, r.wanted});
  }
  if (note == kvproj::WatchNote::resumed)
    logf(LOG_INFO, "window client is %ux%u again: drawing resumes", r.wanted.w, r.wanted.h);
  else if (note == kvproj::WatchNote::once_more)
    logf(LOG_INFO, "window client is %ux%u; resizing the display to match once more", r.wanted.w, r.wanted.h);
  else if (note == kvproj::WatchNote::outside)
    logf(LOG_WARNING, "window client became %ldx%ld outside the projector (wanted %dx%d): black until corrected",
         static_cast<long>(cw), static_cast<long>(ch), static_cast<int>(r.window_size.w),
         static_cast<int>(r.window_size.h));
  // Another monitor may have another colour space. This has to stay outside the locked block
  // above, since display_acquire takes the state lock itself.
  if (moved) colorspace_update(r.session);
  // Logged on a change, not on each event; the first measurement is reported by window_thread
  // instead.
  if (r.size_checked && (exact != r.exact || suspended != r.suspended))
    logf(exact ? LOG_INFO : LOG_WARNING, "window now %ldx%ld client, %s, 1:1 %s", static_cast<long>(cw),
         static_cast<long>(ch), suspended ? "minimised/hidden (capture suspended)" : "visible", exact ? "yes" : "NO");
  r.size_checked = true;
  r.exact = exact;
  r.suspended = suspended;
  // Restoring goes through the window's own messages and is not done here, in the middle of a
  // measurement. If posting fails the flag stays false, and the next event tries again.
  if (iconic && !r.restore_posted) r.restore_posted = w.post(kMsgRestore, 0);
}

// Runs on the window thread after a draw has asked for it. The window is changed first and the
// display second, and the display follows only if the window really got the size, so the two do
// not drift apart.
void Projector::resize(WindowRun& r) {
  Size to;
  {
    auto lock = state(*this);
    if (r.session != core.state().current || !kvproj::resize_begin(core.state().draw, &to)) return;
  }
  const kvproj::WindowSize ws = kvproj::window_size_for(r.dpi_mode, 96, to.w, to.h);
  // Both sizes are set before the window is asked, so the measurement that follows takes the
  // change for the projector's own.
  r.window_size = {ws.width, ws.height};
  r.wanted = to;
  const bool asked = r.layer->resize(ws.width, ws.height);
  unsigned cw = 0, ch = 0;
  r.layer->client_size(&cw, &ch);
  bool applied = false;
  if (asked && Size{cw, ch} == r.window_size) {
    if (obs_display_t* d = display_acquire(r.session)) {
      obs_display_resize(d, to.w, to.h);
      display_release();
      applied = true;
    }
  }
  bool give_up = false;
  {
    auto lock = state(*this);
    // resize_end learns whether the size was applied and answers whether to stop trying, which the
    // log line below then reports.
    if (r.session == core.state().current) give_up = kvproj::resize_end(core.state().draw, to, applied);
  }
  // Measured after the attempt was recorded, so the watch judges the new state and not the one
  // from before the resize.
  client_size_watch(r);
  if (applied)
    logf(LOG_INFO, "size changed: now %ux%u (%s)", to.w, to.h, kvproj::orientation_name(to.w, to.h));
  else
    logf(give_up ? LOG_WARNING : LOG_INFO, "resize to %ux%u not applied (client %ldx%ld)%s", to.w, to.h,
         static_cast<long>(cw), static_cast<long>(ch),
         give_up ? "; showing black until the size changes again" : "; retrying");
}

void Projector::window_thread(std::shared_ptr<WindowRun> r) {
  // The window is made, run and destroyed on this one thread. A factory set from outside takes the
  // place of the platform's own window.
  r->layer = factory ? factory() : kvos::make_projector_window();
  kvos::ProjectorWindow* w = r->layer.get();
  std::string why;
  if (!w || !w->connect(&why)) {
    if (!why.empty()) logf(LOG_WARNING, "no window: %s", why.c_str());
    // Both events are set on this early way out too. The starter then finds no window and fails at
    // once instead of waiting out its five seconds.
    r->ready.set();
    r->finished.set();
    return;
  }
  r->dpi_mode = w->dpi_mode();
  std::vector<kvproj::MonitorEntry> monitors;
  for (const kvos::ScreenMonitor& m : w->monitors(kvproj::kMaxMonitors))
    monitors.push_back({m.left, m.top, m.width, m.height, m.primary, m.dpi});
  kvproj::Placement placement;
  if (!kvproj::projector_placement_parse(r->placement.c_str(), &placement)) placement = {};
  const kvproj::PlacementChoice place = kvproj::choose_place(monitors, placement, r->start_size.w, r->start_size.h);
  // With no chosen monitor (a negative index), or one that reports no DPI, 96 is used, which
  // stands for 100% scale.
  const std::uint32_t dpi =
      place.monitor >= 0 && monitors[static_cast<std::size_t>(place.monitor)].dpi ? monitors[static_cast<std::size_t>(place.monitor)].dpi : 96;
  const kvproj::WindowSize ws = kvproj::window_size_for(r->dpi_mode, dpi, r->start_size.w, r->start_size.h);
  r->window_size = {ws.width, ws.height};
  r->wanted = r->start_size;
  const bool made = w->create(kvproj::kWindowTitle, kvproj::kWindowClass, place.x, place.y, ws.width, ws.height);
  bool shown = false;
  if (made) {
    bool stopped = false;
    {
      auto lock = state(*this);
      // Looked at under the same lock in which the window is published. Either this sees the stop,
      // or session_stop sees the window and posts its wake message, so a stop cannot slip between
      // the two.
      stopped = r->stop.is_set();
      if (!stopped) {
        r->window = w;
        r->timer_started = r->target_kind == kvproj::kSource;
      }
    }
    // Set before the window is shown, so the starter goes on to create the display meanwhile. The
    // log lines about placement can therefore come after the request is reported done.
    r->ready.set();
    if (!stopped) {
      shown = true;
      w->show(place.x, place.y, ws.width, ws.height, place.behind);
      client_size_watch(*r);
      unsigned cw = 0, ch = 0;
      w->client_size(&cw, &ch);
      // Monitors are counted from 1 in the log, so an index of -1 appears as monitor 0.
      logf(LOG_INFO, "window %ldx%ld client at (%d,%d) on monitor %d (%u%% scale), %s; dpi mode %d, 1:1 %s; %s%s",
           static_cast<long>(cw), static_cast<long>(ch), place.x, place.y, place.monitor + 1,
           kvproj::scale_percent(dpi), place.description.c_str(), r->dpi_mode,
           r->exact ? "yes" : "NO (not per-monitor aware or client size differs)",
           place.fits ? "fully on screen" : "larger than the monitor", place.covers ? ", covers the monitor" : "");
      auto next_check = Clock::now() + std::chrono::milliseconds(500);
      while (!r->stop.is_set()) {
        // Without a scene check to run, the thread sleeps until an event comes, which is why a
        // stop has to post a message. For a source target it sleeps at most until the next check:
        // 120 ms ahead gives 120, a time already past gives 0.
        int timeout = -1;
        if (r->timer_started) {
          const auto left =
              std::chrono::duration_cast<std::chrono::milliseconds>(next_check - Clock::now()).count();
          timeout = left > 0 ? static_cast<int>(left) : 0;
        }
        kvos::WindowEvent e;
        if (!w->next(&e, timeout)) {
          if (r->timer_started && Clock::now() >= next_check) {
            // The next check is counted from now, so a delay does not lead to several checks in
            // quick succession.
            next_check = Clock::now() + std::chrono::milliseconds(500);
            bool queue = false;
            {
              auto lock = state(*this);
              kvproj::ModuleState& st = core.state();
              // At most one check waits in the queue at any time. While the UI thread is busy,
              // further rounds would only pile up the same question.
              queue = !st.source_check_pending && st.current == r->session;
              if (queue) st.source_check_pending = true;
            }
            if (queue && !core.queue_simple(kvproj::kSourceCheck, r->session)) {
              auto lock = state(*this);
              // The request did not get into the queue, so nobody else would clear the mark, and
              // no check would ever be queued again.
              core.state().source_check_pending = false;
            }
          }
          continue;
        }
        if (r->stop.is_set()) break;
        switch (e.kind) {
          case kvos::WindowEvent::posted:
            // A resize asked for by another session is dropped.
            if (e.message == kMsgResize && e.param == r->session) resize(*r);
            if (e.message == kMsgRestore) {
              // Cleared before restoring, so that minimising the window again can post a new
              // message.
              r->restore_posted = false;
              if (w->iconic()) w->restore();
            }
            break;
          case kvos::WindowEvent::changed:
            client_size_watch(*r);
            break;
          case kvos::WindowEvent::display_change:
            colorspace_update(r->session);
            client_size_watch(*r);
            break;
          case kvos::WindowEvent::escape:
          case kvos::WindowEvent::close:
            // Leaves the loop running. The session has to be stopped from the request queue, and
            // that stop then sets the event which ends this thread.
            core.queue_simple(kvproj::kStopSession, r->session);
            break;
        }
      }
    }
  } else {
    r->ready.set();
  }
  {
    auto lock = state(*this);
    // Taken back under the lock before the window is destroyed, so that session_stop can no longer
    // post to it.
    r->window = nullptr;
  }
  w->destroy();
  (void)shown;
  // Comes last, since whoever waits for it takes the window to be gone.
  r->finished.set();
}

// --- the module ---

namespace {

// The module stays mapped after an unload, so OBS may still call a menu item or an event callback;
// those ask here first.
bool unloaded(Projector& p) {
  auto lock = state(p);
  return p.core.state().unloaded;
}

void menu_send_body() {
  Projector& p = P();
  if (unloaded(p)) return;
  p.start_now("program", p.settings_placement());
}

// Sends the one selected item of the scene being edited, or else the whole scene. One selected
// item "Cam" gives source:Cam; none or two give scene: and the scene's name; without a scene it is
// the program.
void menu_send_selected_body() {
  Projector& p = P();
  if (unloaded(p)) return;
  obs_source_t* scene_source =
      p.frontend->preview_program_mode_active() ? p.frontend->current_preview_scene() : p.frontend->current_scene();
  std::string target = "program";
  if (obs_scene_t* scene = scene_source ? obs_scene_from_source(scene_source) : nullptr) {
    struct Pick {
      int count = 0;
      std::string name;
    } pick;
    obs_scene_enum_items(
        scene,
        [](obs_scene_t*, obs_sceneitem_t* item, void* param) {
          auto* pk = static_cast<Pick*>(param);
          if (obs_sceneitem_selected(item)) {
            // Counts all selected items but keeps just the last name, which is enough because the
            // name is used only when the count is 1.
            ++pk->count;
            const char* n = obs_source_get_name(obs_sceneitem_get_source(item));
            pk->name = n ? n : "";
          }
          return true;
        },
        &pick);
    const std::string scene_name = obs_source_get_name(scene_source) ? obs_source_get_name(scene_source) : "";
    // Names above 255 bytes are not turned into a target: an item that long falls back to its
    // scene, and a scene that long to the program.
    if (pick.count == 1 && !pick.name.empty() && pick.name.size() <= 255) target = "source:" + pick.name;
    else if (!scene_name.empty() && scene_name.size() <= 255) target = "scene:" + scene_name;
  }
  // Released after its name has been copied into the target text; start_now looks the source up
  // again by that name.
  obs_source_release(scene_source);
  p.start_now(target, p.settings_placement());
}

void menu_stop_body() {
  Projector& p = P();
  if (unloaded(p)) return;
  p.core.stop_now();
}

// Declared ahead because the body below has to name this function in order to remove it from OBS.
void frontend_event(enum obs_frontend_event event, void*);


void frontend_event_body(enum obs_frontend_event event) {
  Projector& p = P();
  if (unloaded(p)) return;
  switch (event) {
    case OBS_FRONTEND_EVENT_SCENE_COLLECTION_CHANGING:
      p.core.collection_changing();
      break;
    case OBS_FRONTEND_EVENT_SCENE_COLLECTION_CHANGED:
    // The end of OBS's start-up is handled like the end of a collection change: in both cases the
    // scenes are there to be used.
    case OBS_FRONTEND_EVENT_FINISHED_LOADING:
      p.core.collection_settled();
      break;
    case OBS_FRONTEND_EVENT_EXIT: {
      {
        auto lock = state(p);
        // Set before anything else, so no new session can start while the settings are saved and
        // the running one is closed.
        p.core.state().closing = true;
      }
      // Loads the file and saves it again with the same target and placement. The point is the
      // hotkey bindings, which settings_save takes from OBS as they are now.
      obs_data_t* data = p.settings_load();
      const std::string target = obs_data_get_string(data, "target");
      const std::string placement = obs_data_get_string(data, "placement");
      obs_data_release(data);
      p.settings_save(target.c_str(), placement.c_str());
      p.core.close_down();
      if (p.event_callback) {
        p.frontend->remove_event_callback(frontend_event, nullptr);
        p.event_callback = false;
      }
      break;
    }
    case OBS_FRONTEND_EVENT_SCRIPTING_SHUTDOWN:
      p.core.close_down();
      break;
    default:
      break;
  }
}

void proc_start_body(calldata_t* cd) {
  Projector& p = P();
  std::string error;
  // Returns as soon as the request has a number, or 0 with an error text when it is refused. How
  // the start went is found later in the status under that number.
  const std::uint64_t n = p.core.request_new(kvproj::kStart, calldata_string(cd, "target"),
                                             calldata_string(cd, "placement"), calldata_string(cd, "uuid"), &error);
  if (error.size() > 127) error.resize(kvproj::utf8_cut_length(error, 127));
  calldata_set_bool(cd, "ok", n > 0);
  calldata_set_string(cd, "error", n > 0 ? "" : error.c_str());
  calldata_set_int(cd, "request", static_cast<long long>(n));
  calldata_set_string(cd, "session", p.session_id.c_str());
}

void proc_stop_body(calldata_t* cd) {
  Projector& p = P();
  std::string error;
  // The handler's declaration has no error output, so a refused stop shows as ok = false and
  // request 0.
  const std::uint64_t n = p.core.request_new(kvproj::kStop, nullptr, nullptr, nullptr, &error);
  calldata_set_bool(cd, "ok", n > 0);
  calldata_set_int(cd, "request", static_cast<long long>(n));
  calldata_set_string(cd, "session", p.session_id.c_str());
}

void proc_status_body(calldata_t* cd) {
  Projector& p = P();
  const std::string json = p.core.status_text(p.session_id);
  calldata_set_string(cd, "json", json.c_str());
}

// What OBS calls.
void menu_send(void*) { from_obs("the Tools menu item \"Send to LIVE Studio\"", menu_send_body); }
void menu_send_selected(void*) {
  from_obs("the Tools menu item \"Send only the selected scene or source\"", menu_send_selected_body);
}
void menu_stop(void*) { from_obs("the Tools menu item \"Stop sending\"", menu_stop_body); }
// Runs on OBS's hotkey thread: it only queues the toggle for the UI thread.
void toggle_hotkey(void*, obs_hotkey_id, obs_hotkey_t*, bool pressed) {
  if (pressed) from_obs("the toggle hotkey", [] { P().core.queue_simple(kvproj::kToggle, 0); });
}
void frontend_event(enum obs_frontend_event event, void*) {
  from_obs("a frontend event", [event] { frontend_event_body(event); });
}
void proc_start(void*, calldata_t* cd) {
  from_obs("korvanel_projector_start", [cd] { proc_start_body(cd); });
}
void proc_stop(void*, calldata_t* cd) {
  from_obs("korvanel_projector_stop", [cd] { proc_stop_body(cd); });
}
void proc_status(void*, calldata_t* cd) {
  from_obs("korvanel_projector_status", [cd] { proc_status_body(cd); });
}

}  // namespace

// To be set before module_load: without the module there is no config path, so settings_load gives
// defaults and settings_save does nothing.
void set_module_pointer(obs_module_t* module) { P().module = module; }

// Has to be called before a session starts to have an effect on it. module_load fills in the
// platform's window if none was set.
void set_window_factory(WindowFactory factory) { P().factory = std::move(factory); }

// Returns true whatever happened. A missing sweep thread or hotkey is logged, and the remaining
// ways to use the projector go on working.
bool module_load(kvplugin::Frontend& frontend) {
  Projector& p = P();
  // A kept window thread or a late task must never run unmapped code.
  kvos::pin_library_of(reinterpret_cast<const void*>(&module_load));
  p.frontend = &frontend;
  p.hotkey = OBS_INVALID_HOTKEY_ID;
  {
    // The projector object outlives an unload, so the flags of an earlier one are cleared before
    // anything can call in.
    auto lock = state(p);
    p.core.state().closing = false;
    p.core.state().unloaded = false;
  }
  if (!p.factory) p.factory = [] { return kvos::make_projector_window(); };
  p.session_id = make_session_id();
  // The mailbox is OBS's UI task queue: ready once a UI task has run.
  obs_queue_task(OBS_TASK_UI, mailbox_ready_task, nullptr, false);
  {
    std::lock_guard<std::mutex> lock(p.sweep_mutex);
    // Reset before the thread starts, or a sweep thread begun after an earlier unload would end at
    // once.
    p.sweep_stop = false;
  }
  try {
    p.sweeper = std::thread([&p] { p.sweep_loop(); });
  } catch (const std::system_error& e) {
    // Queued requests still run on their own wake task.
    logf(LOG_WARNING, "could not start the mailbox sweep timer (error %lu)", static_cast<unsigned long>(e.code().value()));
  }

  proc_handler_t* ph = obs_get_proc_handler();
  // The parameter names in these declarations are the keys that the handler bodies read and write,
  // so a name has to be changed in both places.
  proc_handler_add(ph,
                   "void korvanel_projector_start(in string target, in string placement, in string uuid, out bool ok, "
                   "out string error, out int request, out string session)",
                   proc_start, nullptr);
  proc_handler_add(ph, "void korvanel_projector_stop(out bool ok, out int request, out string session)", proc_stop,
                   nullptr);
  proc_handler_add(ph, "void korvanel_projector_status(out string json)", proc_status, nullptr);

  frontend.add_tools_menu_item(kMenuSend, menu_send, nullptr);
  frontend.add_tools_menu_item(kMenuSendSelected, menu_send_selected, nullptr);
  frontend.add_tools_menu_item(kMenuStop, menu_stop, nullptr);
  frontend.add_event_callback(frontend_event, nullptr);
  // Remembered so that the exit event removes the callback once.
  p.event_callback = true;

  p.hotkey = obs_hotkey_register_frontend(kHotkeyName, kHotkeyDescription, toggle_hotkey, nullptr);
  if (p.hotkey == OBS_INVALID_HOTKEY_ID) {
    logf(LOG_WARNING, "could not register the hotkey; the Tools menu still works");
  } else {
    obs_data_t* data = p.settings_load();
    // The bindings can be loaded only after the hotkey is registered, as they are given to its id.
    // Without stored ones OBS keeps the hotkey unbound.
    if (obs_data_has_user_value(data, "hotkey")) {
      obs_data_array_t* keys = obs_data_get_array(data, "hotkey");
      obs_hotkey_load(p.hotkey, keys);
      obs_data_array_release(keys);
    }
    obs_data_release(data);
  }
  logf(LOG_INFO, "loaded (Tools > Korvanel: Send to LIVE Studio)");
  return true;
}

void module_unload() {
  Projector& p = P();
  // Ends the session while the state still counts as loaded; the unloaded flag that turns later
  // calls away is set afterwards.
  p.core.close_down();
  if (p.hotkey != OBS_INVALID_HOTKEY_ID) obs_hotkey_unregister(p.hotkey);
  p.hotkey = OBS_INVALID_HOTKEY_ID;
  bool kept_thread = false;
  long queued = 0;
  {
    auto lock = state(p);
    p.core.state().unloaded = true;
    p.core.state().mailbox = false;
    kept_thread = p.core.state().kept_threads > 0;
    queued = p.core.state().count;
  }
  {
    // Changed under the mutex the sweep thread checks it with. That thread either sees the flag or
    // is already waiting and gets the notification.
    std::lock_guard<std::mutex> lock(p.sweep_mutex);
    p.sweep_stop = true;
  }
  p.sweep_cv.notify_all();
  // Joined with no lock held, because the sweep thread may need both locks to finish its round. It
  // is not joinable when it could not be started.
  if (p.sweeper.joinable()) p.sweeper.join();
  logf(LOG_INFO, "unloaded (module kept mapped; %s, %ld queued message(s))",
       kept_thread ? "a window thread is still closing" : "no window thread", queued);
}

}  // namespace kvproj_obs
