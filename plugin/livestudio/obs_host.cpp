/*
 * Answers the engine through libobs, the frontend and the platform layer, keeping only the
 * frontend, the folder and the attached meters between calls. Device ids have two spellings: where
 * OBS names a sink's monitor source, the feature names the sink, so the suffix is cut on the way
 * out and OBS's spelling looked up on the way in. Source references taken in a call are released
 * before it returns, while meters live from meters_attach to meters_detach. Before attach, calls
 * that need the frontend or the folder give empty or false answers or do nothing.
 */
#include "plugin/livestudio/obs_host.h"

#include <obs-module.h>
#include <obs.h>
#include <util/config-file.h>
#include <util/platform.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

#include "platform/clock.h"
#include "platform/playback_device.h"
#include "platform/screen.h"
#include "platform/sound_capture.h"
#include "platform/unicode.h"
#include "plugin/core/obs_boundary.h"
#include "plugin/core/obs_compat.h"
#include "plugin/livestudio/restore.h"

namespace kvls_obs {
namespace {

constexpr char kCouldntTell[] = "Korvanel couldn't tell whether the picture is being sent";

// Changes ASCII capitals only, so the bytes of longer UTF-8 characters pass through untouched and
// the length stays the same.
std::string lower_ascii(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// Writes `device_id` for a desktop capture only. The strings read here belong to `settings`, so
// they are copied or judged before its release.
std::int32_t kind_of(obs_source_t* source, std::string* device_id) {
  const char* id = obs_source_get_id(source);
  if (!id) return kvls::kKindOther;
  obs_data_t* settings = obs_source_get_settings(source);
  const std::string type = id;
  const long long track = type == "korvanel_source" ? obs_data_get_int(settings, "track") : 0;
  const char* window = obs_data_get_string(settings, "window");
  const std::int32_t kind = source_kind(type, track, window ? window : "");
  if (kind == kvls::kKindDesktop) {
    const char* device = obs_data_get_string(settings, "device_id");
    *device_id = capture_device_id(device ? device : "");
  }
  obs_data_release(settings);
  return kind;
}

struct Gathered {
  std::vector<obs_source_t*> refs;
};

// The enumeration only lends each source; the reference taken here keeps it alive until
// list_sources releases it. A source already being destroyed gives null and is left out, and true
// asks OBS for the next one.
bool gather_one(void* param, obs_source_t* source) {
  return kvplugin::from_obs_or<bool>(false, "listing the sources", [&]() -> bool {
    if (obs_source_t* ref = obs_source_get_ref(source)) static_cast<Gathered*>(param)->refs.push_back(ref);
    return true;
  });
}

// OBS's monitoring devices as it names them: on Linux each is a sink's monitor source.
bool device_of(void* param, const char* name, const char* id) {
  // The "default" entry is left out, so the list holds real devices; set_monitoring_device handles
  // "default" without looking here.
  return kvplugin::from_obs_or<bool>(false, "listing the monitoring devices", [&]() -> bool {
    auto* out = static_cast<std::vector<kvls::Device>*>(param);
    if (name && id && *id && std::string(id) != "default") out->push_back({id, name});
    return true;
  });
}

std::vector<kvls::Device> obs_devices() {
  std::vector<kvls::Device> out;
  obs_enum_audio_monitoring_devices(device_of, &out);
  return out;
}

// OBS's own id for a device the feature names by its sink; the id itself when OBS lists no such.
std::string obs_device_id(const std::string& id) {
  // Compares sink with sink: "kv_a" matches OBS's "kv_a.monitor", and OBS's full spelling is what
  // goes back.
  for (const kvls::Device& d : obs_devices())
    if (capture_device_id(d.id) == id) return d.id;
  return id;
}

// OBS's audio thread: raises the check's source peak to the louder of the first two channels.
void atomic_peak_max(void* param, const float[MAX_AUDIO_CHANNELS], const float peak[MAX_AUDIO_CHANNELS],
                     const float[MAX_AUDIO_CHANNELS]) {
  kvplugin::from_obs("the LIVE Studio sound check's meter", [&] {
    auto* stored = static_cast<std::atomic<float>*>(param);
    const float m = std::max(peak[0], peak[1]);
    // Levels arrive in dB, where silence is minus infinity; it must not reach the stored peak.
    if (!std::isfinite(m)) return;
    float now = stored->load();
    // Several meters may share this value. A failed exchange reloads `now`: with -30 stored and
    // -20 to store, another meter's -15 in between ends the loop and stays.
    while (now < m && !stored->compare_exchange_weak(now, m)) {
    }
  });
}

struct UiTask {
  std::function<void()> run;
};

void run_ui_task(void* param) {
  // Owns the task from here on, so it is freed even when it throws; the catch keeps the exception
  // from unwinding into OBS's C code.
  std::unique_ptr<UiTask> task(static_cast<UiTask*>(param));
  try {
    task->run();
  } catch (...) {
    blog(LOG_WARNING, "[korvanel] LIVE Studio sound: a re-check failed");
  }
}

// The loudest sample of one block in the capture's own format, at most 1.
float block_peak(const kvos::SoundFormat& f, const kvos::SoundBlock& b) {
  // Takes every sample alike, whatever its channel, and ignores a partial one at the end. Whatever
  // is neither float nor 32-bit is read as 16-bit, so peak_probe must check the format first. In
  // 16-bit, 16384 gives 0.5 and -32768 gives 1.
  float peak = 0.0f;
  const auto raise = [&peak](float v) {
    v = std::fabs(v);
    if (std::isfinite(v)) peak = std::max(peak, std::min(v, 1.0f));
  };
  if (f.is_float) {
    for (std::size_t at = 0; at + 4 <= b.size; at += 4) {
      float v;
      std::memcpy(&v, b.data + at, 4);
      raise(v);
    }
  } else if (f.bits == 32) {
    for (std::size_t at = 0; at + 4 <= b.size; at += 4) {
      std::int32_t v;
      std::memcpy(&v, b.data + at, 4);
      // Becomes a float before its sign is dropped: -2147483648 has no positive counterpart in 32
      // bits, but -1.0 has one.
      raise(static_cast<float>(v) * (1.0f / 2147483648.0f));
    }
  } else {
    for (std::size_t at = 0; at + 2 <= b.size; at += 2) {
      std::int16_t v;
      std::memcpy(&v, b.data + at, 2);
      raise(static_cast<float>(v) * (1.0f / 32768.0f));
    }
  }
  return peak;
}

}  // namespace

std::string capture_device_id(const std::string& device_id) {
  static constexpr std::string_view kMonitor = ".monitor";
  // The strict size test leaves a bare ".monitor" as it is, so a device that has an id never ends
  // up with an empty one.
  if (device_id.size() > kMonitor.size() && device_id.ends_with(kMonitor))
    return device_id.substr(0, device_id.size() - kMonitor.size());
  return device_id;
}

std::int32_t source_kind(const std::string& id, long long track, const std::string& window) {
  if (id == "korvanel_dorezo" || id == "korvanel_dorezo_mic" || id == "korvanel_dorezo_app" ||
      id == "korvanel_audio_track" || (id == "korvanel_source" && track > 0))
    return kvls::kKindOwn;
  if (id == "wasapi_input_capture" || id == "pulse_input_capture") return kvls::kKindMic;
  if (id == "wasapi_output_capture" || id == "pulse_output_capture") return kvls::kKindDesktop;
  // The window setting holds more than the program's name, in any case of letters: "OBS
  // Studio:Qt5152QWindowIcon:OBS64.EXE" still counts as OBS itself.
  if (id == "wasapi_process_output_capture" && lower_ascii(window).find("obs64.exe") != std::string::npos)
    return kvls::kKindObsItself;
  return kvls::kKindOther;
}

void ObsHost::attach(kvplugin::Frontend* frontend, const std::string& config_dir) {
  frontend_ = frontend;
  config_dir_ = config_dir;
}

std::vector<kvls::Source> ObsHost::list_sources() {
  Gathered g;
  // Output channels come first, so their sources lead the list; channel 0, where OBS's frontend
  // puts the scene, is skipped. obs_get_output_source already returns a reference of its own.
  for (std::uint32_t channel = 1; channel <= 6; ++channel)
    if (obs_source_t* s = obs_get_output_source(channel)) g.refs.push_back(s);
  obs_enum_sources(gather_one, &g);
  std::vector<kvls::Source> out;
  for (std::size_t i = 0; i < g.refs.size(); ++i) {
    obs_source_t* s = g.refs[i];
    // Searches only the entries before this one, so the first mention wins: in mic, game, mic the
    // third is skipped.
    if (std::find(g.refs.begin(), g.refs.begin() + static_cast<std::ptrdiff_t>(i), s) !=
        g.refs.begin() + static_cast<std::ptrdiff_t>(i))
      continue;
    if (!(obs_source_get_output_flags(s) & OBS_SOURCE_AUDIO)) continue;
    kvls::Source item;
    item.uuid = kvcompat::source_uuid(s);
    // Without a uuid, set_monitoring and meters_attach could not find the source again.
    if (item.uuid.empty()) continue;
    const char* name = obs_source_get_name(s);
    item.name = name ? name : "";
    item.kind = kind_of(s, &item.device_id);
    item.monitoring = static_cast<std::int32_t>(obs_source_get_monitoring_type(s));
    item.muted = obs_source_muted(s);
    item.active = obs_source_active(s);
    out.push_back(std::move(item));
  }
  // Goes over the gathered list, not the result, because skipped and repeated entries hold a
  // reference too.
  for (obs_source_t* s : g.refs) obs_source_release(s);
  return out;
}

bool ObsHost::set_monitoring(const std::string& uuid, std::int32_t type) {
  obs_source_t* s = kvcompat::source_by_uuid(uuid.c_str());
  if (!s) return false;
  // The feature's monitoring numbers equal OBS's enum values, so a plain cast is enough; `type` is
  // not range-checked here.
  obs_source_set_monitoring_type(s, static_cast<obs_monitoring_type>(type));
  obs_source_release(s);
  return true;
}

kvls::Device ObsHost::monitoring_device() {
  const char* name = nullptr;
  const char* id = nullptr;
  obs_get_audio_monitoring_device(&name, &id);
  return {id && *id ? capture_device_id(id) : "default", name && *name ? name : "Default"};
}

bool ObsHost::set_monitoring_device(const kvls::Device& device) {
  const bool by_default = device.id.empty() || device.id == "default";
  const std::string id = by_default ? "default" : obs_device_id(device.id);
  const std::string name = by_default ? "Default" : device.name;
  // OBS is asked first, so a device it refuses never reaches the profile.
  if (!obs_set_audio_monitoring_device(name.c_str(), id.c_str())) return false;
  // OBS reads the device from the profile at its next start.
  if (config_t* profile = frontend_ ? frontend_->profile_config() : nullptr) {
    // Stores the id in OBS's own spelling, not the sink's, since OBS itself reads it back.
    config_set_string(profile, "Audio", "MonitoringDeviceId", id.c_str());
    config_set_string(profile, "Audio", "MonitoringDeviceName", name.c_str());
    config_save_safe(profile, "tmp", nullptr);
  }
  return true;
}

// The feature names each device by its sink, as desktop captures and the default output do.
std::vector<kvls::Device> ObsHost::monitoring_devices() {
  std::vector<kvls::Device> out = obs_devices();
  for (kvls::Device& d : out) d.id = capture_device_id(d.id);
  return out;
}

std::string ObsHost::default_render_endpoint() {
  std::vector<kvvc::playback::AudioEndpoint> endpoints;
  // A failed listing and a machine without a default output look the same to the caller: an empty
  // id.
  if (kvvc::playback::failed(kvvc::playback::list_audio_endpoints(endpoints))) return {};
  for (const auto& e : endpoints) {
    if (!e.is_default) continue;
    std::string id = kvos::utf8_from_utf16(e.id);
    if (id.size() > 511) id.resize(511);
    return id;
  }
  return {};
}

bool ObsHost::vcam_active() { return frontend_ && frontend_->virtualcam_active(); }

void ObsHost::vcam_set(bool on) {
  if (!frontend_) return;
  if (on) frontend_->start_virtualcam();
  else frontend_->stop_virtualcam();
}

// Gives the first reason found why the picture may be going out, or an empty string for none. An
// unreadable status counts as a reason too, so doubt is never reported as "nothing goes out".
std::string ObsHost::picture_out() {
  if (frontend_ && (frontend_->streaming_active() || frontend_->recording_active() || frontend_->replay_buffer_active()))
    return "OBS is streaming or recording";
  proc_handler_t* ph = obs_get_proc_handler();
  if (!ph) return kCouldntTell;
  calldata_t cd;
  calldata_init(&cd);
  // False when nothing has registered the procedure; that is no error, and the window titles are
  // still checked.
  const bool called = proc_handler_call(ph, "korvanel_projector_status", &cd);
  bool active = false;
  if (called) {
    // The text belongs to `cd`, so it is parsed before calldata_free.
    const char* json = calldata_string(&cd, "json");
    obs_data_t* data = json && *json ? obs_data_create_from_json(json) : nullptr;
    if (!data) {
      calldata_free(&cd);
      return kCouldntTell;
    }
    active = obs_data_get_bool(data, "active");
    obs_data_release(data);
  }
  calldata_free(&cd);
  if (active) return "Korvanel's picture window for LIVE Studio is open";
  std::vector<std::string> titles;
  kvos::top_level_window_titles(&titles);
  // Looks for the name anywhere in the first 127 bytes, in any case of letters, so "TIKTOK LIVE
  // STUDIO - test" matches.
  for (const std::string& title : titles)
    if (lower_ascii(title.substr(0, 127)).find("tiktok live studio") != std::string::npos)
      return "TikTok LIVE Studio is open on this PC and may be showing it";
  return {};
}

// A monotonic clock, good for measuring spans but not for telling the time of day.
std::int64_t ObsHost::now_ms() { return static_cast<std::int64_t>(os_gettime_ns() / 1000000); }

std::string ObsHost::current_profile() { return frontend_ ? frontend_->current_profile() : std::string(); }
std::string ObsHost::current_collection() {
  return frontend_ ? frontend_->current_scene_collection() : std::string();
}
std::vector<std::string> ObsHost::profiles() { return frontend_ ? frontend_->profiles() : std::vector<std::string>{}; }
std::vector<std::string> ObsHost::collections() {
  return frontend_ ? frontend_->scene_collections() : std::vector<std::string>{};
}

// An empty folder gives an empty path, which makes reading and writing fail and deleting do
// nothing.
std::string ObsHost::restore_path() const {
  return config_dir_.empty() ? std::string() : config_dir_ + "/" + kvls::kRestoreFileName;
}

bool ObsHost::restore_read(std::string* text) {
  const std::string path = restore_path();
  if (path.empty() || !os_file_exists(path.c_str())) return false;
  char* data = os_quick_read_utf8_file(path.c_str());
  if (!data) return false;
  *text = data;
  bfree(data);
  return true;
}

bool ObsHost::restore_write(const std::string& text) {
  const std::string path = restore_path();
  if (path.empty()) return false;
  if (os_mkdirs(config_dir_.c_str()) == MKDIR_ERROR) return false;
  // Writes a temporary file and then renames it, so a broken write leaves the old record whole.
  // The `false` leaves out the byte order mark, which would keep restore_parse from recognising
  // the header.
  return os_quick_write_utf8_file_safe(path.c_str(), text.c_str(), text.size(), false, "tmp", nullptr);
}

void ObsHost::restore_delete() {
  const std::string path = restore_path();
  if (!path.empty() && os_file_exists(path.c_str())) os_unlink(path.c_str());
}

// `peak` must outlive the meters, as OBS's audio thread writes to it until meters_detach. Unknown
// uuids are skipped, and the count covers every meter held, including those of an earlier call.
int ObsHost::meters_attach(const std::vector<std::string>& uuids, std::atomic<float>* peak) {
  for (const std::string& uuid : uuids) {
    obs_source_t* s = kvcompat::source_by_uuid(uuid.c_str());
    if (!s) continue;
    obs_volmeter_t* meter = obs_volmeter_create(OBS_FADER_LOG);
    obs_volmeter_add_callback(meter, atomic_peak_max, peak);
    if (obs_volmeter_attach_source(meter, s)) {
      meters_.push_back(meter);
    } else {
      obs_volmeter_remove_callback(meter, atomic_peak_max, peak);
      obs_volmeter_destroy(meter);
    }
    obs_source_release(s);
  }
  return static_cast<int>(meters_.size());
}

void ObsHost::meters_detach() {
  // Clearing the list afterwards makes a second call harmless and starts the next count from zero.
  for (obs_volmeter_t* meter : meters_) {
    obs_volmeter_detach_source(meter);
    obs_volmeter_destroy(meter);
  }
  meters_.clear();
}

bool ObsHost::peak_probe(const std::string& device_id, const std::atomic<bool>& cancel, int ms, float* peak) {
  *peak = 0.0f;
  // The machine's default output is whichever sink the sound server names default now.
  std::string sink = device_id.empty() || device_id == "default" ? default_render_endpoint() : device_id;
  if (sink.empty()) return false;
  // Adds the suffix capture_device_id cuts off: a sink's playback is recorded from its monitor
  // source.
  std::unique_ptr<kvos::SoundCapture> capture = kvos::sound_capture_system().open_capture(sink + ".monitor");
  if (!capture) return false;
  // The sample formats the check reads; a 24-bit device is not one of them.
  const kvos::SoundFormat& f = capture->format();
  const bool readable = f.packed_le && ((f.is_float && f.bits == 32) || (!f.is_float && (f.bits == 16 || f.bits == 32)));
  if (!readable) return false;
  const std::int64_t end = now_ms() + ms;
  // Short reads let `cancel` be noticed soon. A timeout only means no sound came, so a silent
  // device ends with true and a peak of 0; a read error gives false.
  while (now_ms() < end && !cancel.load()) {
    kvos::SoundBlock block;
    const int r = capture->read(block, 20);
    if (r == kvos::kSoundTimeout) continue;
    if (r != kvos::kSoundOk) return false;
    *peak = std::max(*peak, block_peak(f, block));
  }
  return true;
}

void ObsHost::log(kvls::LogLevel level, const std::string& text) {
  // Passed through "%s", so a percent sign in a device or source name is not taken as a format.
  blog(level == kvls::LogLevel::warning ? LOG_WARNING : LOG_INFO, "%s", text.c_str());
}

void ObsHost::queue_ui_task(std::function<void()> task) {
  // `false` means the caller does not wait; run_ui_task takes over the allocated task and frees
  // it.
  obs_queue_task(OBS_TASK_UI, run_ui_task, new UiTask{std::move(task)}, false);
}

}  // namespace kvls_obs
