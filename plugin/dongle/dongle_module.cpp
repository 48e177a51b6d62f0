/*
 * Registers the dongle as an OBS input source and connects each source to one shared capture
 * engine, made on first use. The engine's sinks hand JPEGs to the sources, and each source has a
 * decoder thread. On the CPU path that thread pushes frames to OBS as asynchronous video; on the
 * GPU path it keeps decoded pictures, the source's tick runs the engine's output step, and the
 * draw shows the due picture. Sinks lock sources_mutex first and then the source's own mutex;
 * engine_mutex guards the engine pointer. Load must settle the path before the source type is
 * registered.
 */
#include "plugin/dongle/dongle_module.h"

#include <obs-module.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/thread_name.h"
#include "platform/video_capture.h"
#include "plugin/core/frontend.h"
#include "plugin/core/module_entry.h"
#include "plugin/core/obs_boundary.h"
#include "plugin/dongle/devices.h"
#include "plugin/dongle/dongle_brb.h"
#include "plugin/dongle/dongle_draw.h"
#include "plugin/dongle/dongle_gpu_choice.h"
#include "plugin/dongle/dongle_commands.h"
#include "plugin/dongle/dongle_nvdec.h"
#include "plugin/dongle/dongle_source.h"
#include "plugin/dongle/dongle_util.h"

namespace kvdongle {
namespace {

struct DongleModule {
  std::string config_path;
  // These two hooks come from the load; a load that passes null for one leaves the earlier value
  // in place.
  DongleIsLive is_live = nullptr;
  DongleAddToScene add_to_scene = nullptr;
  bool loaded = false;
  // The thread that stands for the system's capture apartment between load and unload.
  std::thread mta;
  // Guards mta_stop and mta_started, the two flags that load, unload and the waiting thread
  // exchange through mta_cond.
  std::mutex mta_mutex;
  std::condition_variable mta_cond;
  bool mta_stop = false;
  bool mta_started = false;
  bool mf_ready = false;
  bool gpu_path = false;
  bool nvdec = false;
  std::string decode_reason;
  std::unique_ptr<kvos::DeviceWatch> watch;
  // Set by a device notification and taken back by the next dongle_get_engine call that asks for a
  // rescan; atomic because the notification sets it before it takes a lock.
  std::atomic<bool> rescan_requested{false};
  // Guards the engine pointer and the clock. dongle_get_engine may take the engine's state_mutex
  // while it holds this one, so nobody may take this one while holding state_mutex.
  std::mutex engine_mutex;
  std::shared_ptr<KvdEngine> engine;
  // The module's clock, which times the re-reading of the device list; given by each load.
  const kvos::Clock* clock = nullptr;
  // When the device list was last read, on the module's clock; a rescan within three seconds of it
  // reuses the list unless a device notification came.
  std::int64_t list_ns = 0;
  // Guards the list and keeps the sources in it alive: the sinks hold it for their whole walk, and
  // a source leaves the list before it is deleted.
  std::mutex sources_mutex;
  std::vector<KvdSource*> sources;
  // Read during load only, so tests have to set it before they load the module.
  bool drawing_for_tests = false;
  // Made once; OBS frees every effect with its graphics at shutdown, which comes before modules
  // unload, so the module never destroys it itself.
  gs_effect_t* nv12 = nullptr;
  // OBS's Direct3D 11 device (ID3D11Device*) when OBS draws with Direct3D 11: NVDEC decodes on its
  // adapter and the drawing fills its textures through it. Null on OpenGL.
  void* d3d11 = nullptr;
};

DongleModule& mod() {
  static DongleModule* m = new DongleModule;  // outlives unload: late callbacks still find it
  return *m;
}

void devices_changed_cb(bool arrived, void*) { dongle_devices_changed(arrived); }

// dongle_get_engine comes here with engine_mutex held, which matters because unload clears the
// clock under that mutex. Without a clock the system's is read.
std::int64_t list_clock_ns(const DongleModule& m) {
  return static_cast<std::int64_t>((m.clock ? *m.clock : kvos::system_clock()).mono_ns());
}

// Reports that it runs and then only waits for unload. The wait lets go of mta_mutex, so load can
// see mta_started; the predicate also covers a stop that was set before the wait began.
void mta_thread() {
  DongleModule& m = mod();
  std::unique_lock<std::mutex> lock(m.mta_mutex);
  m.mta_started = true;
  m.mta_cond.notify_all();
  m.mta_cond.wait(lock, [&] { return m.mta_stop; });
}

// OBS's calls into the dongle source, behind the boundary guard under the dongle's log prefix.
constexpr char kDongleLogPrefix[] = "[Korvanel Dongle] ";

// OBS calls through C function pointers, and noexcept turns an exception that got out of here into
// std::terminate: a callback's body has to run inside the guard.
template <class Body>
void from_obs(const char* where, Body&& body) noexcept {
  kvplugin::at_obs_boundary(kDongleLogPrefix, where, std::forward<Body>(body));
}

// The same guard for callbacks that return something. source_create counts on the null fallback to
// recognise a create that failed.
template <class T, class Body>
T from_obs_or(T fallback, const char* where, Body&& body) noexcept {
  return kvplugin::at_obs_boundary_or(fallback, kDongleLogPrefix, where, std::forward<Body>(body));
}

const char* source_get_name(void*) { return kDongleSourceName; }

// Looks for the exact nine characters of "ok":true anywhere in the reply, without parsing it: a
// space after the colon would make a good reply count as refused.
bool reply_ok(const std::string& reply) { return reply.size() >= 9 && reply.find("\"ok\":true") != std::string::npos; }

// Every line a source sends goes through the dispatcher, so a set sees whether OBS is on air.
std::string source_send(KvdEngine& e, const std::string& line) {
  return dongle_dispatch(e, line, nullptr, mod().is_live);
}

// Brings the engine in line with the source's settings. A device that has to be opened comes first
// and ends the update; otherwise only values that differ from the ones remembered in the source
// are sent, so an update that changes nothing sends nothing.
void source_update(void* data, obs_data_t* settings) {
  from_obs("updating the dongle source's settings", [&] {
    auto* s = static_cast<KvdSource*>(data);
    std::shared_ptr<KvdEngine> e = dongle_get_engine(false);
    std::string wanted = obs_data_get_string(settings, "device");
    // The device is the source's own, else the one the engine has selected, else the first in the
    // list. With none of them the settings below are still sent.
    if (wanted.empty()) wanted = dongle_selected_id(*e);
    if (wanted.empty()) {
      const auto devices = e->devices_copy();
      if (!devices.empty()) wanted = devices.front().id;
    }
    // Also true for the device already selected when the engine isn't running: this is how a new
    // source starts the capture again after the last one stopped it.
    if (!wanted.empty() && (wanted != dongle_selected_id(*e) || !e->running.load())) {
      const std::string reply = source_send(*e, "{\"t\":\"dongle.set\",\"sel\":" + kvd_quote(wanted) + "}");
      if (!reply_ok(reply)) blog(LOG_WARNING, "[Korvanel Dongle] couldn't open %s: %s", wanted.c_str(), reply.c_str());
      // The device's saved settings are loaded now; they win over the source's.
      dongle_pull_settings(s, settings);
      return;
    }
    const std::string range = obs_data_get_string(settings, "range");
    if (range != s->range_text) {
      source_send(*e, "{\"t\":\"dongle.set\",\"range\":" + kvd_quote(range) + "}");
      s->range_text = range;
    }
    // With 1 in force and 2 chosen in the dialog, buffer 2 is sent. If the reply refuses it, the
    // setting goes back to 1 and the remembered value stays 1, so the next update doesn't send it
    // again.
    const long long buffer = obs_data_get_int(settings, "buffer");
    if (buffer != s->buffer_value) {
      const std::string reply = source_send(*e, "{\"t\":\"dongle.set\",\"buffer\":" + std::to_string(buffer) + "}");
      if (!reply_ok(reply)) {
        // Refused (on air, or out of range): the dialog goes back to what is in force.
        if (s->buffer_value != kKvdUnknown) obs_data_set_int(settings, "buffer", s->buffer_value);
      } else {
        s->buffer_value = buffer;
      }
    }
    const long long offset = obs_data_get_int(settings, "offset_ms");
    if (offset != s->offset_value) {
      source_send(*e, "{\"t\":\"dongle.set\",\"offset_ms\":" + std::to_string(offset) + "}");
      s->offset_value = offset;
    }
  });
}

void source_destroy(void* data);

void* source_create_body(obs_data_t* settings, obs_source_t* source, KvdSource** made) {
  // Handed out through `made` right away, so that source_create can destroy the source when one of
  // the later steps throws.
  auto* s = new KvdSource;
  *made = s;
  // Set before the thread starts, because the decoder reads it without a lock.
  s->source = source;
  try {
    // The two threads read different inputs: dongle_picture_thread takes from `queue`, which
    // dongle_sink_jpeg fills, and dongle_decoder_thread from `pending`, which dongle_sink_frame
    // fills. The choice must match the sinks set in dongle_make_engine.
    s->decoder = std::thread(mod().gpu_path ? dongle_picture_thread : dongle_decoder_thread, s);
  } catch (...) {
    // The source is still created; its thread is not joinable then, which source_destroy checks
    // before it joins.
    blog(LOG_WARNING, "[Korvanel Dongle] couldn't start a decoder thread: this source shows nothing");
  }
  {
    // The source is listed before source_update may start the capture, so the first frames already
    // find it.
    std::lock_guard<std::mutex> lock(mod().sources_mutex);
    mod().sources.push_back(s);
  }
  std::shared_ptr<KvdEngine> e = dongle_get_engine(true);
  // The source's video ticks run the engine's output step from now on.
  if (mod().gpu_path) e->tick_driven = true;
  // A new source without its own device takes over the capture that already runs.
  if (e->running.load() && std::string(obs_data_get_string(settings, "device")).empty())
    dongle_pull_settings(s, settings);
  source_update(s, settings);
  // Still unknown when no step so far has stored a buffer value, for example because no device was
  // there and the set was refused.
  if (s->buffer_value == kKvdUnknown) dongle_pull_settings(s, settings);
  return s;
}

// A create that throws is undone before OBS refuses the source: its decoder thread must not outlive it.
void* source_create(obs_data_t* settings, obs_source_t* source) {
  KvdSource* made = nullptr;
  void* created = from_obs_or<void*>(nullptr, "creating the dongle source",
                                     [&]() -> void* { return source_create_body(settings, source, &made); });
  if (!created && made) source_destroy(made);
  return created;
}

void source_defaults(obs_data_t* settings) {
  from_obs("the dongle source's defaults", [&] {
    // Empty means no device of its own: source_create_body then takes over a running capture, and
    // source_update falls back to the selected or the first device.
    obs_data_set_default_string(settings, "device", "");
    obs_data_set_default_string(settings, "range", "auto");
    obs_data_set_default_int(settings, "buffer", 1);
    obs_data_set_default_int(settings, "offset_ms", 0);
  });
}

bool dongle_sync_button(obs_properties_t*, obs_property_t*, void*) {
  return from_obs_or<bool>(false, "the dongle source's \"Run the sync test\" button", [&]() -> bool {
    std::shared_ptr<KvdEngine> e = dongle_get_engine(false);
    const std::string reply = source_send(*e, "{\"t\":\"dongle.sync\",\"sync\":\"start\"}");
    blog(LOG_INFO, "[Korvanel Dongle] sync test: %s", reply.c_str());
    // False tells OBS that the dialog needn't be rebuilt; the outcome of the press is only in the
    // log.
    return false;
  });
}

obs_properties_t* source_properties(void* data) {
  return from_obs_or<obs_properties_t*>(nullptr, "the dongle source's properties", [&]() -> obs_properties_t* {
    auto* s = static_cast<KvdSource*>(data);
    // OBS can ask for the properties of the source type without an instance, and then data is
    // null.
    if (s) {
      // Getting the settings adds a reference, released below. The pull in between makes the
      // dialog open with the values in force and not with those last saved in the source.
      obs_data_t* settings = obs_source_get_settings(s->source);
      dongle_pull_settings(s, settings);
      obs_data_release(settings);
    }
    obs_properties_t* props = obs_properties_create();
    obs_property_t* list =
        obs_properties_add_list(props, "device", "Dongle", OBS_COMBO_TYPE_LIST, OBS_COMBO_FORMAT_STRING);
    // Asks for a rescan, so a dongle plugged in just before shows up when the dialog is reopened.
    // Without a chosen device the call may return a new engine, so the list is read from this
    // pointer.
    std::shared_ptr<KvdEngine> e = dongle_get_engine(true);
    const auto devices = e->devices_copy();
    for (const KvdDeviceSpec& d : devices) {
      std::string name = d.display_name;
      if (name.empty() && d.info) name = d.info().name;
      obs_property_list_add_string(list, name.c_str(), d.id.c_str());
    }
    // The entry's value is the empty string, the same as the default: choosing it leaves the
    // source without a device of its own.
    if (devices.empty()) obs_property_list_add_string(list, "No dongle found: plug it in, then reopen this", "");
    obs_property_t* range =
        obs_properties_add_list(props, "range", "Colour range", OBS_COMBO_TYPE_LIST, OBS_COMBO_FORMAT_STRING);
    obs_property_list_add_string(range, "Automatic (fixes washed-out colours)", "auto");
    obs_property_list_add_string(range, "Full (0-255)", "full");
    obs_property_list_add_string(range, "Limited (16-235)", "limited");
    obs_property_t* buffer =
        obs_properties_add_list(props, "buffer", "Smoothing", OBS_COMBO_TYPE_LIST, OBS_COMBO_FORMAT_INT);
    obs_property_list_add_int(buffer, "1 frame (lowest delay)", 1);
    obs_property_list_add_int(buffer, "2 frames (for a busy USB port)", 2);
    obs_properties_add_int_slider(props, "offset_ms", "Sound delay (ms; the sync test sets it)", -500, 500, 1);
    obs_properties_add_button(props, "sync", "Run the sync test (then play the sync clip)", dongle_sync_button);
    obs_properties_add_text(props, "hint", "Step-by-step setup: Korvanel panel, Capture dongle.", OBS_TEXT_INFO);
    return props;
  });
}

// Takes the source apart in a fixed order: out of the list, thread told to stop, textures out of
// CUDA, thread joined, textures freed, capture stopped if nobody is left, memory freed. It also
// undoes a half-made source, so each step copes with a part that was never made.
void source_destroy(void* data) {
  from_obs("destroying the dongle source", [&] {
    auto* s = static_cast<KvdSource*>(data);
    bool last;
    {
      // Once this lock is released no sink can reach the source any more: they hold the same mutex
      // for as long as they use a source. A source that never got into the list is simply not
      // found.
      std::lock_guard<std::mutex> lock(mod().sources_mutex);
      auto& v = mod().sources;
      v.erase(std::remove(v.begin(), v.end(), s), v.end());
      last = v.empty();
    }
    {
      // Set under the mutex the decoder waits with. Without it the thread could test the flag,
      // miss the notification and sleep on, and the join below would never return.
      std::lock_guard<std::mutex> lock(s->mutex);
      s->stop = true;
    }
    s->cond.notify_all();
    // The textures leave CUDA while the decoder thread still holds the context they were
    // registered in: its NVDEC decoder releases that context when the thread ends.
    if (s->interop.registered || s->interop.luma_resource || s->interop.chroma_resource) {
      // Graphics first, then the source's mutex. OBS draws with its graphics already entered, so
      // the opposite order could deadlock against a draw that takes this mutex.
      obs_enter_graphics();
      {
        std::lock_guard<std::mutex> lock(s->mutex);
        kvd_interop_release(s->interop, kvd_cuda());
      }
      obs_leave_graphics();
    }
    // The source's mutex must be free here: the decoder needs it to see `stop`, and the picture
    // thread takes it once more on its way out to clear its pictures.
    if (s->decoder.joinable()) s->decoder.join();
    // Only after the join, and with graphics entered, as OBS requires for freeing textures.
    if (s->luma || s->chroma || s->brb_luma || s->brb_chroma) {
      obs_enter_graphics();
      dongle_source_free_textures(*s);
      obs_leave_graphics();
    }
    blog(LOG_INFO,
         "[Korvanel Dongle] source closed: %lld frames out, %lld undecodable, %lld dropped, cleared %lld times",
         static_cast<long long>(s->frames_out), static_cast<long long>(s->undecodable),
         static_cast<long long>(s->dropped), static_cast<long long>(s->cleared));
    // The last source's going stops the capture (the engine mutex only after the sources mutex).
    if (last) {
      // sources_mutex was let go long before this, so a sink that is waiting for it can finish
      // while the engine stops.
      std::lock_guard<std::mutex> lock(mod().engine_mutex);
      if (mod().engine) {
        // The engine object itself stays. The next source finds it, and its update sends the
        // device choice again if the engine isn't running.
        mod().engine->tick_driven = false;
        mod().engine->stop();
      }
    }
    delete s;
  });
}

// Lives on the stack of dongle_host_add_to_scene, which waits until the task has run. `name`
// receives the scene's name, not the source's.
struct AddTask {
  char name[256] = {};
  bool ok = false;
};

// Runs on the UI thread. Repeating it changes nothing: a scene that already holds the source
// counts as success, and a source that exists elsewhere is added by reference instead of made a
// second time.
void dongle_add_to_scene_task(void* param) {
  from_obs("adding the dongle source to the scene", [&] {
    auto* t = static_cast<AddTask*>(param);
    kvplugin::Frontend* f = kvplugin::module().frontend;
    obs_source_t* scene_source = f ? f->current_scene() : nullptr;
    if (!scene_source) return;
    // Cut to 255 characters and a terminating zero when the scene's name is longer.
    std::snprintf(t->name, sizeof t->name, "%s", obs_source_get_name(scene_source));
    obs_scene_t* scene = obs_scene_from_source(scene_source);
    obs_sceneitem_t* item = scene ? obs_scene_find_source(scene, kDongleSourceName) : nullptr;
    if (scene && !item) {
      obs_source_t* source = obs_get_source_by_name(kDongleSourceName);
      if (!source) source = obs_source_create(kDongleSourceId, kDongleSourceName, nullptr, nullptr);
      if (source) {
        item = obs_scene_add(scene, source);
        obs_video_info ovi;
        if (item && obs_get_video_info(&ovi)) {
          // Fits the picture into the canvas with its proportions kept: a 1280x720 picture on a
          // 1920x1080 canvas is scaled by 1.5. Only an item added just now gets this, so a layout
          // the user made stays as it is.
          obs_sceneitem_set_bounds_type(item, OBS_BOUNDS_SCALE_INNER);
          vec2 bounds;
          vec2_set(&bounds, static_cast<float>(ovi.base_width), static_cast<float>(ovi.base_height));
          obs_sceneitem_set_bounds(item, &bounds);
        }
        // Gives back the reference from the lookup or the create; the scene item holds its own.
        obs_source_release(source);
      }
    }
    t->ok = item != nullptr;
    obs_source_release(scene_source);
  });
}

}  // namespace

// The line is passed as an argument and not as the format, so a percent sign in it is printed as
// it stands.
void dongle_obs_log_sink(const char* line) { blog(LOG_INFO, "[Korvanel Dongle] %s", line); }

// Recording counts as live, just as streaming does; without a frontend the answer is no.
bool dongle_host_is_live() {
  kvplugin::Frontend* f = kvplugin::module().frontend;
  return f && (f->streaming_active() || f->recording_active());
}

bool dongle_host_add_to_scene(char* buffer, std::size_t size) {
  AddTask task;
  // True makes the call wait for the UI thread, which keeps `task` alive long enough. The caller
  // must hold neither engine_mutex nor sources_mutex: creating the source on the UI thread takes
  // both, and the two threads would wait for each other.
  obs_queue_task(OBS_TASK_UI, dongle_add_to_scene_task, &task, true);
  if (!task.ok) return false;
  // The name is optional: a null buffer or a size of 0 still gives true when the source was added.
  if (buffer && size) std::snprintf(buffer, size, "%s", task.name);
  return true;
}

std::string dongle_add_to_scene() {
  DongleAddToScene add = mod().add_to_scene;
  char name[256] = {};
  // An empty result means failure, so a success whose scene has no name must return some other
  // text.
  if (!add || !add(name, sizeof name)) return {};
  return name[0] ? name : "your scene";
}

// Takes no module mutex of its own, because dongle_get_engine calls it with engine_mutex held and
// locking that again would deadlock.
std::shared_ptr<KvdEngine> dongle_make_engine() {
  DongleModule& m = mod();
  set_dongle_log_sink(dongle_obs_log_sink);
  auto engine = std::make_shared<KvdEngine>();
  engine->settings_path = m.config_path;
  engine->set_devices(kvd_list_mf_devices());
  engine->on_frame = dongle_sink_frame;
  engine->on_sound = dongle_sink_sound;
  engine->on_state = dongle_sink_state;
  // The GPU path replaces the timed frame with two calls: on_jpeg delivers a JPEG with its frame
  // id ahead of time, and on_frame_due later names the id to show. JPEG 42 can so be decoded
  // before 42 falls due. on_frame must be null here, as the picture thread never reads what it
  // fills.
  if (m.gpu_path) {
    engine->on_frame = nullptr;
    engine->on_jpeg = dongle_sink_jpeg;
    engine->max_sound_lead_ms = 150;
    engine->on_frame_due = dongle_sink_frame_due;
  }
  engine->decode_text = kvd_decode_text({m.gpu_path, m.nvdec, m.decode_reason}, kvd_ffmpeg().ready);
  engine->add_to_scene = dongle_add_to_scene;
  engine->list_devices = kvd_list_mf_devices;
  m.list_ns = list_clock_ns(m);
  return engine;
}

// Makes the engine on the first call. With `rescan` an old device list is read again: an engine
// with a chosen device keeps running and gets the new list, one without is replaced as a whole.
// Callers should use the returned pointer and not keep one from an earlier call; that one stays
// valid but may no longer be the module's.
std::shared_ptr<KvdEngine> dongle_get_engine(bool rescan) {
  DongleModule& m = mod();
  std::lock_guard<std::mutex> lock(m.engine_mutex);
  if (!m.engine) {
    m.engine = dongle_make_engine();
  } else if (rescan) {
    const bool requested = m.rescan_requested.exchange(false);
    // With the list read at 10.0 s, a call at 12.9 s keeps it and one at 13.1 s reads it again. A
    // notification skips the waiting time.
    if (requested || list_clock_ns(m) - m.list_ns > 3'000'000'000ll) {
      std::string chosen;
      {
        // Copied out under the engine's state mutex, which is released before the device list is
        // read.
        std::lock_guard<std::mutex> state(m.engine->state_mutex);
        chosen = m.engine->device_id;
      }
      if (!chosen.empty()) {
        m.engine->set_devices(m.engine->list_devices ? m.engine->list_devices() : kvd_list_mf_devices());
        m.list_ns = list_clock_ns(m);
      } else {
        m.engine = dongle_make_engine();
      }
    }
  }
  return m.engine;
}

// Arrival and removal are treated alike. The flag makes the next rescan read the list at once, and
// a running engine is told directly; before the first engine exists only the flag remains.
void dongle_devices_changed(bool) {
  DongleModule& m = mod();
  m.rescan_requested = true;
  std::lock_guard<std::mutex> lock(m.engine_mutex);
  if (m.engine) m.engine->devices_changed = true;
}

// Each source has a single waiting slot. A frame that arrives before the decoder took the last one
// replaces it and counts as dropped, so a slow decoder skips frames instead of falling behind.
void dongle_sink_frame(std::int64_t time_ns, const std::uint8_t* bytes, std::uint64_t size) {
  std::lock_guard<std::mutex> lock(mod().sources_mutex);
  for (KvdSource* s : mod().sources) {
    std::lock_guard<std::mutex> one(s->mutex);
    if (s->pending_set) ++s->dropped;
    // Copies into the buffer the decoder swapped back, so its memory is used again once it is
    // large enough.
    s->pending.assign(bytes, bytes + size);
    s->pending_ns = time_ns;
    s->pending_set = true;
    s->cond.notify_all();
  }
}

void dongle_sink_jpeg(std::int64_t frame_id, const std::uint8_t* bytes, std::uint64_t size) {
  std::lock_guard<std::mutex> lock(mod().sources_mutex);
  for (KvdSource* s : mod().sources) {
    std::lock_guard<std::mutex> one(s->mutex);
    s->queue.emplace_back(frame_id, std::vector<std::uint8_t>(bytes, bytes + size));
    // At most four JPEGs wait: with ids 1 to 4 queued, id 5 pushes out 1 and adds one to the
    // dropped count. The newest always stays.
    while (s->queue.size() > 4) {
      s->queue.pop_front();
      ++s->dropped;
    }
    s->cond.notify_all();
  }
}

void dongle_sink_frame_due(std::int64_t, std::int64_t frame_id) {
  std::lock_guard<std::mutex> lock(mod().sources_mutex);
  for (KvdSource* s : mod().sources) {
    std::lock_guard<std::mutex> one(s->mutex);
    // Only notes which picture is due; the draw looks for it among the decoded ones. A due frame
    // also ends the Be Right Back slate.
    s->due_id = frame_id;
    s->waiting = false;
    s->brb_shown = s->brb_wanted = false;
  }
}

void dongle_sink_sound(std::int64_t time_ns, const std::int16_t* samples, std::int32_t frames) {
  std::lock_guard<std::mutex> lock(mod().sources_mutex);
  for (KvdSource* s : mod().sources) {
    obs_source_audio audio{};
    // One interleaved buffer holds both channels, and `frames` counts left and right pairs: 480
    // frames are 960 samples. The source's own mutex isn't needed, since only its OBS pointer is
    // read and sources_mutex keeps it alive.
    audio.data[0] = reinterpret_cast<const std::uint8_t*>(samples);
    audio.frames = static_cast<std::uint32_t>(frames);
    audio.speakers = SPEAKERS_STEREO;
    audio.format = AUDIO_FORMAT_16BIT;
    audio.samples_per_sec = static_cast<std::uint32_t>(dongle_sound_rate().load());
    audio.timestamp = static_cast<std::uint64_t>(time_ns);
    obs_source_output_audio(s->source, &audio);
  }
}

namespace {

// OBS shows an asynchronous source's last frame until the next: the slate replaces the frozen
// picture at once, at the size the source had (so the scene keeps its layout).
void output_brb_frame(KvdSource& s) {
  // Until a first picture has been decoded there is no size to keep, and 1920x1080 stands in.
  const int w = s.last_width > 0 ? s.last_width : 1920;
  const int h = s.last_height > 0 ? s.last_height : 1080;
  const std::shared_ptr<const std::vector<std::uint8_t>> bgra = dongle_brb_frame(w, h);
  // The shared pointer holds the pixels until the end of the function, past the output call that
  // reads them.
  if (!bgra || !s.source) return;
  obs_source_frame frame = {};
  frame.data[0] = const_cast<std::uint8_t*>(bgra->data());
  // Four bytes for each BGRA pixel without padding: 1920 wide gives 7680 bytes a row.
  frame.linesize[0] = static_cast<std::uint32_t>(w) * 4;
  frame.width = static_cast<std::uint32_t>(w);
  frame.height = static_cast<std::uint32_t>(h);
  frame.format = VIDEO_FORMAT_BGRA;
  frame.full_range = true;
  frame.timestamp = static_cast<std::uint64_t>(KvdEngine::now_ns());
  obs_source_output_video(s.source, &frame);
}

}  // namespace

void dongle_sink_state(const std::string& state) {
  const char* line = state == "ok"          ? "picture back"
                     : state == "no_signal"  ? "no signal (console off?): showing Be Right Back"
                     : state == "no_picture" ? "black or frozen picture and no sound for 3 s (console off behind the "
                                               "dongle's own screen? HDCP?)"
                                             : "dongle unplugged, waiting for it: showing Be Right Back";
  blog(LOG_INFO, "[Korvanel Dongle] %s", line);
  // The slate is for these two states only. "no_picture" is logged and the source goes on showing
  // what arrives, and "ok" leaves it to the next frame to end the slate.
  if (state != "no_signal" && state != "unplugged") return;
  std::lock_guard<std::mutex> lock(mod().sources_mutex);
  for (KvdSource* s : mod().sources) {
    std::lock_guard<std::mutex> one(s->mutex);
    s->pending_set = false;
    // Makes a decode in progress void. A thread that took its JPEG at generation 4 finds 5 when it
    // is done and throws the picture away, so an old picture can't replace the slate.
    ++s->brb_generation;
    ++s->cleared;
    s->brb_shown = s->brb_wanted = true;
    s->waiting = true;
    // Sent while the source's mutex is held. dongle_decode_step compares the generation and
    // outputs under the same mutex, so no earlier picture can slip in behind the slate.
    if (!mod().gpu_path) output_brb_frame(*s);
  }
}


std::string kvd_quote(std::string_view text) { return "\"" + dongle_json_escape(text) + "\""; }

// Copies the values in force into the source's memory and, when given, into its OBS settings. Both
// must change together: source_update compares the two, and equal values are not sent back to the
// engine.
void dongle_pull_settings(KvdSource* s, obs_data_t* settings) {
  std::shared_ptr<KvdEngine> e = dongle_get_engine(false);
  const std::string reply = dongle_command(*e, "{\"t\":\"dongle.get\"}", nullptr);
  // The search begins at the state object, so a key of the same name earlier in the reply isn't
  // taken. A reply without it changes nothing.
  const std::size_t at = reply.find("\"state\":");
  if (at == std::string::npos) return;
  const std::string_view rest = std::string_view(reply).substr(at);
  double v = 0;
  if (kvd_json_number(rest, "buffer", v)) {
    s->buffer_value = static_cast<std::int64_t>(v);
    if (settings) obs_data_set_int(settings, "buffer", s->buffer_value);
  }
  if (kvd_json_number(rest, "offset_ms", v)) {
    s->offset_value = static_cast<std::int64_t>(std::llround(v));
    if (settings) obs_data_set_int(settings, "offset_ms", s->offset_value);
  }
  std::string mode;
  if (kvd_json_text(rest, "mode", 15, &mode)) {
    s->range_text = mode;
    if (settings) obs_data_set_string(settings, "range", mode.c_str());
  }
  s->device_text = dongle_selected_id(*e);
  // With no device selected the saved one is left alone.
  if (settings && !s->device_text.empty()) obs_data_set_string(settings, "device", s->device_text.c_str());
}

void dongle_decode_step(KvdSource& s, KvdCpuDecoder& decoder, const std::vector<std::uint8_t>& jpeg,
                        std::int64_t time_ns, std::uint64_t generation, bool limited) {
  // Decoding and filling in the frame happen without the source's mutex, so the sinks aren't held
  // up by a slow picture.
  const AVFrame* f = decoder.decode(jpeg.data(), jpeg.size());
  const video_format format = f ? kvd_obs_format(f->format) : VIDEO_FORMAT_NONE;
  // Covers both a JPEG that failed to decode and a pixel format without an OBS counterpart; OBS
  // then keeps the picture before it.
  if (format == VIDEO_FORMAT_NONE) {
    std::lock_guard<std::mutex> lock(s.mutex);
    ++s.undecodable;
    return;
  }
  obs_source_frame2 out = {};
  // The planes are pointers into the decoder's frame, not copies: the output call below has to
  // come before the decoder is used again.
  for (int i = 0; i < 3; ++i) {
    out.data[i] = f->data[i];
    out.linesize[i] = static_cast<std::uint32_t>(f->linesize[i]);
  }
  out.width = static_cast<std::uint32_t>(f->width);
  out.height = static_cast<std::uint32_t>(f->height);
  out.timestamp = static_cast<std::uint64_t>(time_ns);
  out.format = format;
  out.range = limited ? VIDEO_RANGE_PARTIAL : VIDEO_RANGE_FULL;
  // Fills in the BT.601 matrix and limits for the chosen range, so `range` and `format` must be
  // settled first.
  video_format_get_parameters_for_format(VIDEO_CS_601, out.range, format, out.color_matrix, out.color_range_min,
                                         out.color_range_max);
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.brb_generation != generation) return;  // Be Right Back came meanwhile: not shown, not counted
  s.last_width = f->width;
  s.last_height = f->height;
  s.brb_shown = false;
  if (s.source) obs_source_output_video2(s.source, &out);
  ++s.frames_out;
}

// The handler round the whole body is needed because an exception leaving a thread's function ends
// the process. Here only this source stops, and source_destroy can still join the thread.
void dongle_decoder_thread(KvdSource* s) try {
  KvdCpuDecoder decoder;
  std::vector<std::uint8_t> jpeg;
  for (;;) {
    std::int64_t time_ns = 0;
    std::uint64_t generation = 0;
    {
      std::unique_lock<std::mutex> lock(s->mutex);
      // `stop` wins over a waiting frame, which is then left undecoded.
      s->cond.wait(lock, [&] { return s->pending_set || s->stop; });
      if (s->stop) return;
      // Swapping keeps the time under the lock short and gives the sink the old buffer to fill.
      // The generation is read under the same lock, so it belongs to exactly this JPEG.
      jpeg.swap(s->pending);
      time_ns = s->pending_ns;
      generation = s->brb_generation;
      s->pending_set = false;
    }
    bool limited = false;
    // The engine as it is (none after unload): a decoder never makes one.
    std::shared_ptr<KvdEngine> e;
    {
      std::lock_guard<std::mutex> lock(mod().engine_mutex);
      e = mod().engine;
    }
    if (e) {
      std::lock_guard<std::mutex> lock(e->state_mutex);
      // Read anew for each picture, so a change of range shows from the next one on.
      limited = e->range.limited != 0;
    }
    dongle_decode_step(*s, decoder, jpeg, time_ns, generation, limited);
  }
} catch (...) {
  blog(LOG_WARNING, "[Korvanel Dongle] a decoder thread stopped on an error: this source shows nothing more");
}

// The GPU path's decoder: takes the queued JPEGs in order, decodes each with NVDEC or the CPU and
// keeps the pictures for the draw to choose from. It never outputs to OBS itself.
void dongle_picture_thread(KvdSource* s) try {
  kvos::hurry_this_thread();
  // NVDEC only when the module chose it; a decoder that does not open leaves this thread on the CPU.
  KvdNvdec nvdec;
  bool with_nvdec = false;
  if (mod().nvdec) {
    nvdec.open(mod().d3d11);
    with_nvdec = nvdec.opened();
    if (!with_nvdec) {
      blog(LOG_WARNING, kNvdecStartFailedLine, nvdec.reason.c_str());
      nvdec.close();
    }
  }
  KvdCpuDecoder cpu;
  KvdNvdecRefusals refusals;
  {
    std::lock_guard<std::mutex> lock(s->mutex);
    // Stays null until this thread has kept its first NVDEC picture; until then the draw has no
    // CUDA context to register its textures in.
    s->interop.cuda_context = nullptr;
  }
  // Declared after the decoders, because locals are destroyed in reverse order: the pictures are
  // cleared while `nvdec` is still open, on a stop as well as on an exception.
  struct Leave {
    KvdSource* s;
    // Every NVDEC picture goes before the decoder that made them (and its CUDA context).
    ~Leave() {
      std::lock_guard<std::mutex> lock(s->mutex);
      s->pictures.clear();
    }
  } leave{s};
  for (;;) {
    std::pair<std::int64_t, std::vector<std::uint8_t>> jpeg;
    std::uint64_t generation = 0;
    {
      std::unique_lock<std::mutex> lock(s->mutex);
      s->cond.wait(lock, [&] { return !s->queue.empty() || s->stop; });
      if (s->stop) return;
      jpeg = std::move(s->queue.front());
      s->queue.pop_front();
      generation = s->brb_generation;
    }
    KvdPicture p;
    p.frame_id = jpeg.first;
    bool turned_off = false;
    // NVDEC is passed only if it opened. `refusals` lives as long as the thread and carries the
    // count of refused pictures from one JPEG to the next.
    const bool ok = dongle_gpu_decode(with_nvdec ? &nvdec : nullptr, refusals, cpu, kvd_ffmpeg(), jpeg.second, p,
                                      &turned_off);
    if (turned_off) {
      blog(LOG_WARNING, "%s", kNvdecRefusedLine);
      std::shared_ptr<KvdEngine> e;
      {
        // The two mutexes are taken one after the other and not nested; the shared pointer keeps
        // the engine alive between them.
        std::lock_guard<std::mutex> lock(mod().engine_mutex);
        e = mod().engine;
      }
      if (e) {
        std::lock_guard<std::mutex> lock(e->state_mutex);
        e->decode_text = kNvdecRefusedText;
      }
    }
    std::lock_guard<std::mutex> lock(s->mutex);
    if (!ok) {
      ++s->undecodable;
      continue;
    }
    if (s->brb_generation != generation) continue;  // Be Right Back came meanwhile
    s->last_width = p.width;
    s->last_height = p.height;
    // Asked before the picture is moved into the list below, after which `p` may no longer be
    // read.
    const bool gpu_picture = p.hw_frame != nullptr;
    if (!gpu_picture) ++s->cpu_decoded;
    dongle_keep_picture(s->pictures, std::move(p));
    // From here on the draw knows a context. Textures made before it aren't registered, so
    // kvd_textures_fit turns them down for the next NVDEC picture and they are remade.
    if (gpu_picture && !s->interop.cuda_context) s->interop.cuda_context = nvdec.cuda_context;
  }
} catch (...) {
  blog(LOG_WARNING, "[Korvanel Dongle] a decoder thread stopped on an error: this source shows nothing more");
}

namespace {

// Copies the range out under the locks and draws without them. Without an engine the range counts
// as full. The effect OBS passes is ignored, since the source draws with its own.
void source_render(void* data, gs_effect_t*) {
  from_obs("drawing the dongle source", [&] {
    auto* s = static_cast<KvdSource*>(data);
    float lim = 0.0f;
    std::shared_ptr<KvdEngine> e;
    {
      std::lock_guard<std::mutex> lock(mod().engine_mutex);
      e = mod().engine;
    }
    if (e) {
      std::lock_guard<std::mutex> lock(e->state_mutex);
      lim = e->range.limited ? 1.0f : 0.0f;
    }
    dongle_source_render(*s, mod().nv12, lim, KvdDrawDevice{mod().d3d11, &kvd_cuda()});
  });
}

std::uint32_t source_width(void* data) {
  return from_obs_or<std::uint32_t>(0, "the dongle source's width", [&]() -> std::uint32_t {
    return dongle_source_width(*static_cast<KvdSource*>(data));
  });
}
std::uint32_t source_height(void* data) {
  return from_obs_or<std::uint32_t>(0, "the dongle source's height", [&]() -> std::uint32_t {
    return dongle_source_height(*static_cast<KvdSource*>(data));
  });
}

void source_tick(void*, float) {
  from_obs("the dongle source's tick", [&] {
    std::shared_ptr<KvdEngine> e;
    {
      std::lock_guard<std::mutex> lock(mod().engine_mutex);
      e = mod().engine;
    }
    // The step runs without engine_mutex, and the pointer keeps the engine alive even if unload
    // drops it meanwhile. A stopped engine, or one not driven by ticks, is left alone.
    if (e && e->tick_driven && e->running) e->output_step(KvdEngine::now_ns());
  });
}

}  // namespace

void dongle_set_drawing_path_for_tests(bool on) { mod().drawing_for_tests = on; }

std::string dongle_link_command(std::string_view line, std::string* bytes) {
  // Emptied before anything can return early, so the caller never finds the picture of an earlier
  // command.
  if (bytes) bytes->clear();
  if (!dongle_module_loaded()) return kDongleNotHereReply;
  // Only a line that contains dongle.get asks for a rescan; the others use the engine as it
  // stands, so a set doesn't swap it for a new one.
  std::shared_ptr<KvdEngine> e = dongle_get_engine(line.find("dongle.get") != std::string_view::npos);
  std::vector<std::uint8_t> picture;
  std::string reply = dongle_dispatch(*e, line, bytes ? &picture : nullptr, dongle_module_is_live());
  if (bytes) bytes->assign(picture.begin(), picture.end());
  return reply;
}

// Settles the drawing path, the decoder and the reason texts, and registers the source type last.
// A second load on a type OBS already knows changes the clock and nothing else.
void dongle_module_load(const char* config_path, DongleIsLive is_live, DongleAddToScene add_to_scene,
                        const kvos::Clock* clock) {
  DongleModule& m = mod();
  // Every load brings its own clock, also one that finds the source type registered already: the
  // clock of an earlier load may be gone.
  {
    std::lock_guard<std::mutex> lock(m.engine_mutex);
    m.clock = clock ? clock : &kvos::system_clock();
  }
  if (obs_source_get_display_name(kDongleSourceId)) return;
  m.config_path = config_path ? config_path : "";
  if (is_live) m.is_live = is_live;
  if (add_to_scene) m.add_to_scene = add_to_scene;

  {
    std::lock_guard<std::mutex> lock(m.mta_mutex);
    m.mta_stop = false;
    m.mta_started = false;
  }
  try {
    m.mta = std::thread(mta_thread);
    std::unique_lock<std::mutex> lock(m.mta_mutex);
    // Waits at most five seconds for the thread to report; after that the load goes on without it.
    m.mta_cond.wait_for(lock, std::chrono::milliseconds(5000), [&] { return m.mta_started; });
  } catch (...) {
    blog(LOG_WARNING, "[Korvanel Dongle] couldn't start its capture thread: dongles may not open");
  }
  // V4L2 is part of the kernel: there is nothing to start, only to use.
  m.mf_ready = true;
  // The GPU path needs OBS on Direct3D 11: NVDEC decodes on OBS's adapter (probed here, used only
  // when asked for) and the source draws itself with the NV12 effect. Tests switch the drawing on
  // OBS's OpenGL on, where NVDEC never runs.
  KvdGpuAnswers answers;
  // OBS names its renderer's module in the video settings; its graphics are entered only where the
  // renderer may be Direct3D 11 (or the tests draw), and the device itself has the last word.
  obs_video_info ovi = {};
  // Tested by name first, so that an ordinary load on another renderer doesn't enter the graphics
  // at all.
  const bool named_d3d11 =
      obs_get_video_info(&ovi) && ovi.graphics_module && std::strstr(ovi.graphics_module, "d3d11") != nullptr;
  m.d3d11 = nullptr;
  if (named_d3d11 || m.drawing_for_tests) {
    obs_enter_graphics();
    answers.d3d11 = named_d3d11 && gs_get_device_type() == GS_DEVICE_DIRECT3D_11;
    m.d3d11 = answers.d3d11 ? gs_get_device_obj() : nullptr;
    if (answers.d3d11) {
      // Opened only to learn the reason and closed again at once; each picture thread opens an
      // NVDEC of its own. It is probed even when NVDEC wasn't asked for.
      KvdNvdec probe;
      probe.open(m.d3d11);
      answers.probe_reason = probe.reason;
      probe.close();
      // Being set is enough: the value isn't looked at, so 0 asks for NVDEC too.
      answers.nvdec_asked = std::getenv("KORVANEL_DONGLE_NVDEC") != nullptr;
    }
    if (answers.d3d11 || m.drawing_for_tests) {
      if (!m.nv12) m.nv12 = dongle_nv12_effect_create(&answers.effect_error);
      answers.effect_made = m.nv12 != nullptr;
    }
    obs_leave_graphics();
  }
  KvdGpuChoice choice = kvd_choose_gpu(answers);
  // The choice was made for a renderer that isn't Direct3D 11, so the path and its reason are set
  // here for the test drawing. NVDEC stays off.
  if (!answers.d3d11 && m.drawing_for_tests) {
    choice.gpu_path = answers.effect_made;
    choice.decode_reason =
        choice.gpu_path ? "test switch on OBS's OpenGL" : "the shader didn't compile: " + answers.effect_error;
  }
  m.gpu_path = choice.gpu_path;
  m.nvdec = choice.nvdec;
  m.decode_reason = choice.decode_reason;

  m.watch = kvos::watch_video_nodes(devices_changed_cb, nullptr);
  if (!m.watch) blog(LOG_INFO, "[Korvanel Dongle] no device notifications: the list is re-read every 3 s instead");

  const std::string mode = kvd_mode_line({m.gpu_path, m.nvdec, m.decode_reason}, answers.d3d11);
  blog(LOG_INFO, "[Korvanel Dongle] %s", mode.c_str());

  obs_source_info info = {};
  info.id = kDongleSourceId;
  info.type = OBS_SOURCE_TYPE_INPUT;
  // On the CPU path OBS_SOURCE_ASYNC lets the source push frames at its own times; the GPU path
  // leaves it out, because OBS then calls video_render for each draw.
  info.output_flags = OBS_SOURCE_VIDEO | OBS_SOURCE_AUDIO | OBS_SOURCE_DO_NOT_DUPLICATE | (m.gpu_path ? 0 : OBS_SOURCE_ASYNC);
  info.icon_type = OBS_ICON_TYPE_CAMERA;
  info.get_name = source_get_name;
  info.create = source_create;
  info.destroy = source_destroy;
  info.get_defaults = source_defaults;
  info.get_properties = source_properties;
  info.update = source_update;
  if (m.gpu_path) {
    // The source runs its own effect: OBS must not wrap its draw in the default one (an effect
    // loop inside another draws nothing).
    info.output_flags |= OBS_SOURCE_CUSTOM_DRAW;
    info.get_width = source_width;
    info.get_height = source_height;
    info.video_tick = source_tick;
    info.video_render = source_render;
  }
  // From here on OBS can create sources, and source_create_body reads gpu_path at once, so the
  // fields above must be final by now. OBS copies the structure, which may therefore live on the
  // stack.
  obs_register_source(&info);
  m.loaded = true;
}

void dongle_module_unload() {
  DongleModule& m = mod();
  // Ends the device notifications before the engine they would touch is taken down.
  m.watch.reset();
  {
    std::lock_guard<std::mutex> lock(m.engine_mutex);
    if (m.engine) {
      // Stopped explicitly, since a thread or a command may still hold the shared pointer and
      // resetting it here need not destroy the engine.
      m.engine->stop();
      m.engine.reset();
    }
    m.clock = nullptr;  // this load's clock may go with it; a late caller takes the system's
  }
  if (m.mta.joinable()) {
    {
      std::lock_guard<std::mutex> lock(m.mta_mutex);
      // Changed under the mutex for the same reason as a source's stop flag: otherwise the wake-up
      // could be missed and the join would hang.
      m.mta_stop = true;
    }
    m.mta_cond.notify_all();
    m.mta.join();
  }
  m.mf_ready = false;
  m.loaded = false;
}

bool dongle_module_loaded() { return mod().loaded; }

DongleIsLive dongle_module_is_live() { return mod().is_live; }

DongleModuleInfo dongle_module_info() {
  DongleModule& m = mod();
  return {m.mf_ready, m.gpu_path, m.nvdec, m.watch != nullptr, m.decode_reason, m.config_path};
}

}  // namespace kvdongle
