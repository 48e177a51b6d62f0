/*
 * Runs the lip-sync test from control messages to the delay filter. A start checks OBS's state,
 * picks the webcam and sizes the buffers; sound blocks and the brightness probe then fill them
 * until the finish detects beeps and flashes, matches them and sets the filter. All of this shares
 * one capture guarded by its mutex, while source references taken out of it are released after
 * unlocking. Attach has to come before a start, and detach ends whatever is still recording.
 */
#include "plugin/card/lip_sync.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "plugin/card/json_text.h"
#include "plugin/card/luma_probe.h"
#include "plugin/card/onsets.h"
#include "plugin/core/obs_boundary.h"
#include "plugin/core/plugin_log.h"

namespace kvcard {
namespace {

constexpr std::int64_t kSecond = 1'000'000'000ll;
constexpr int kMinSecs = 3, kMaxSecs = 30, kTracks = 6, kSyncFilterMaxMs = 500;
constexpr char kAsyncKind[] = "async_delay_filter", kRenderKind[] = "gpu_delay";

const char* tf(bool b) { return b ? "true" : "false"; }

// The one capture; every field under `mutex`. `active` is also read without it, to let sound
// blocks of an idle plug-in pass at once.
struct LipCapture {
  std::mutex mutex;
  std::atomic<bool> active{false};
  int track = 0;
  int rate = kLipRate;
  std::vector<float> samples;  // capacity = size
  // first_ns is the stamp of sample 0, and 0 means that no block has arrived yet. end is one past
  // the highest sample position seen and may lie beyond the buffer.
  std::int64_t first_ns = 0, end = 0;
  // These two vectors own the memory that `luma` points into, so they must not be resized while
  // `luma` is in use.
  std::vector<std::int64_t> luma_times;
  std::vector<double> luma_values;
  LumaSeries luma;
  obs_source_t* camera = nullptr;  // strong reference
  std::string name;
  // Between module load and unload: a control-path message still in flight at unload starts nothing.
  bool attached = false;
};

LipCapture& capture() {
  static LipCapture c;
  return c;
}

// Made by lip_sync_attach; lip_sync_detach destroys it before it ends the capture.
std::unique_ptr<LumaProbe> g_probe;

// Ends the capture (under the mutex): buffers freed, the camera reference handed to the caller.
obs_source_t* capture_end(LipCapture& c) {
  // The callers release the returned reference after unlocking, since dropping the last one can
  // destroy the source. It is null when no test was running.
  c.active.store(false);
  // Swapping with an empty vector gives the memory back; clear() would keep the capacity.
  std::vector<float>().swap(c.samples);
  std::vector<std::int64_t>().swap(c.luma_times);
  std::vector<double>().swap(c.luma_values);
  // Reset along with the vectors, or its pointers would dangle.
  c.luma = LumaSeries{};
  c.first_ns = c.end = 0;
  obs_source_t* camera = c.camera;
  c.camera = nullptr;
  return camera;
}

// Calling an empty std::function throws, so a state that was not set counts as false.
bool env_true(const std::function<bool()>& f) { return f && f(); }

std::string error(const char* code, const char* why) {
  std::string out = "{\"t\":\"lip.error\",\"code\":";
  json_quote(&out, code);
  out += ",\"why\":";
  json_quote(&out, why);
  return out + "}";
}

// The option's base-10 integer behind "name":, `fallback` when the option is missing; `number`
// (when given) says whether digits were there at all.
long long option(std::string_view message, const char* name, long long fallback, bool* number = nullptr) {
  // This is a text search, not a JSON parse: the first match of the quoted name and colon counts,
  // with no space allowed before the colon. The copy gives strtoll the terminator a string_view
  // lacks. A value that is no number yields 0 rather than the fallback: "track":"2" returns 0 with
  // `number` false.
  const std::string text(message);
  const std::string key = std::string("\"") + name + "\":";
  const std::size_t at = text.find(key);
  if (number) *number = false;
  if (at == std::string::npos) return fallback;
  const char* from = text.c_str() + at + key.size();
  char* end = nullptr;
  errno = 0;
  const long long v = std::strtoll(from, &end, 10);
  if (number) *number = end != from && errno != ERANGE;
  return v;
}

// The first showing webcam, else the first webcam; a new reference or null. The capture card of
// card mode is a device of the same kind but never the webcam: a delay put on it would move the game.
obs_source_t* webcam_find() {
  struct Scan {
    obs_source_t* found = nullptr;
    obs_source_t* card = nullptr;
  } scan;
  const LipSyncEnv& env = lip_sync_env();
  // The reference is held through the listing, so the card's address cannot pass to another source
  // while it is being compared.
  scan.card = env.card_source ? env.card_source() : nullptr;
  obs_enum_sources(
      [](void* param, obs_source_t* source) {
        return kvplugin::from_obs_or<bool>(false, "listing the sources", [&]() -> bool {
          auto* s = static_cast<Scan*>(param);
          const char* id = obs_source_get_unversioned_id(source);
          // Returning true keeps the enumeration going, so the whole list is looked at.
          if (!id || std::strcmp(id, lip_webcam_kind()) != 0 || source == s->card) return true;
          if (s->found == nullptr) {
            s->found = obs_source_get_ref(source);
          } else if (!obs_source_showing(s->found) && obs_source_showing(source)) {
            obs_source_release(s->found);
            s->found = obs_source_get_ref(source);
          }
          return true;
        });
      },
      &scan);
  obs_source_release(scan.card);
  return scan.found;
}

std::string name_of(obs_source_t* source) {
  const char* n = source ? obs_source_get_name(source) : nullptr;
  return n ? n : "";
}

bool asynchronous(obs_source_t* camera) { return (obs_source_get_output_flags(camera) & OBS_SOURCE_ASYNC) != 0; }

// Puts `delay` on the webcam's lip-sync filter: an existing one keeps its kind; false when a new
// one could not be made.
bool filter_apply(obs_source_t* camera, int delay) {
  obs_data_t* settings = obs_data_create();
  // The settings carry delay_ms alone, so an update leaves an existing filter's other settings as
  // they were.
  obs_data_set_int(settings, "delay_ms", delay);
  bool ok = true;
  if (obs_source_t* filter = obs_source_get_filter_by_name(camera, kLipFilterName)) {
    obs_source_update(filter, settings);
    obs_source_release(filter);
  } else if (obs_source_t* made = obs_source_create_private(asynchronous(camera) ? kAsyncKind : kRenderKind,
                                                            kLipFilterName, settings)) {
    obs_source_filter_add(camera, made);
    // The webcam holds its own reference once the filter is added; this drops the one from
    // creation.
    obs_source_release(made);
  } else {
    ok = false;
  }
  obs_data_release(settings);
  return ok;
}

// Returns -1 without the filter, which keeps that case apart from a filter set to 0 ms.
int filter_delay(obs_source_t* camera) {
  obs_source_t* filter = obs_source_get_filter_by_name(camera, kLipFilterName);
  if (!filter) return -1;
  obs_data_t* settings = obs_source_get_settings(filter);
  const int ms = static_cast<int>(obs_data_get_int(settings, "delay_ms"));
  obs_data_release(settings);
  obs_source_release(filter);
  return ms;
}

// Output beyond 511 characters is cut, so callers pass numbers and fixed words here and append
// names and reasons through json_quote.
template <typename... Args>
std::string format(const char* f, Args... args) {
  char buf[512];
  std::snprintf(buf, sizeof buf, f, args...);
  return buf;
}

// Neither this nor probe_source takes the mutex: lip_sync_attach hands it to the probe as the
// owner's lock, to be held for the whole callback. Locking here as well would lock a std::mutex
// twice on one thread.
LumaSeries* probe_recording() {
  LipCapture& c = capture();
  return c.active.load() && !c.luma_times.empty() ? &c.luma : nullptr;
}

obs_source_t* probe_source() {
  LipCapture& c = capture();
  return c.camera ? obs_source_get_ref(c.camera) : nullptr;
}

}  // namespace

bool lip_delay_apply(obs_source_t* camera, double offset_ms, const char* name) {
  const bool async_cam = asynchronous(camera);
  int delay = static_cast<int>(std::lround(offset_ms));
  // The cap comes after rounding: 620.5 becomes 621 and then 500 on a webcam that is not
  // asynchronous, while an asynchronous one gets 621.
  if (!async_cam) delay = std::min(delay, kSyncFilterMaxMs);
  if (!filter_apply(camera, delay)) return false;
  kvplugin::plugin_log_at(LOG_INFO, "lip sync: \"%s\" camera delay set to %d ms (%s)", name, delay,
                          async_cam ? "Video Delay (Async)" : "Render Delay");
  return true;
}

LipSyncEnv& lip_sync_env() {
  static LipSyncEnv env;
  return env;
}

const char* lip_webcam_kind() {
#if defined(_WIN32)
  return "dshow_input";
#else
  return "v4l2_input";
#endif
}

// The refusals come in a fixed order: live output, virtual camera, track, webcam, closing. Nothing
// of a running test is touched until all have passed; after that the new test replaces it.
std::string lip_start(std::string_view message) {
  const LipSyncEnv& env = lip_sync_env();
  bool track_given = false;
  const long long track = option(message, "track", -1, &track_given);
  long long secs = option(message, "secs", kLipDefaultSecs);
  // Out-of-range lengths fall back to the default instead of the nearest limit: 31 gives 15 s, not
  // 30.
  if (secs < kMinSecs || secs > kMaxSecs) secs = kLipDefaultSecs;
  const long long force = option(message, "force", 0);
  if (env_true(env.streaming) || env_true(env.recording))
    return error("live",
                 "OBS on the streaming PC is streaming or recording. Stop it first: the test beeps must never reach "
                 "your audience.");
  // `force` lifts this refusal only; the one for streaming and recording above has no override.
  if (env_true(env.virtualcam) && force == 0)
    return error("vcam", "The OBS Virtual Camera is on. Make sure LIVE Studio is not live, then run the test again.");
  // A value that is no number ("track":"2") names no track, rather than track 0.
  if (!track_given || track < 0 || track >= kTracks) return error("track", "No mic track.");
  obs_source_t* camera = webcam_find();
  if (!camera)
    return error("nocam", "No camera in OBS on the streaming PC. Add your webcam (Video Capture Device) to the scene.");
  const std::string name = name_of(camera).substr(0, 127);
  obs_source_t* old = nullptr;
  {
    LipCapture& c = capture();
    std::lock_guard<std::mutex> lock(c.mutex);
    // Checked under the same mutex that lip_sync_detach clears it under, so a start either sees
    // the unload or is ended by it.
    if (!c.attached) {
      obs_source_release(camera);
      return error("closing", "OBS is closing: the test did not start.");
    }
    old = capture_end(c);
    c.track = static_cast<int>(track);
    c.rate = kLipRate;
    // The full length is allocated now, 720000 floats for 15 s, so the sound thread only writes
    // into it. The zeros make stretches without a block read as silence.
    c.samples.assign(static_cast<std::size_t>(secs) * kLipRate, 0.0f);
    c.luma_times.assign(kLumaCapacity, 0);
    c.luma_values.assign(kLumaCapacity, 0.0);
    // Taken after both vectors have their final size, since assigning could move their memory.
    c.luma = LumaSeries{c.luma_times.data(), c.luma_values.data(), 0};
    c.first_ns = c.end = 0;
    c.camera = camera;
    c.name = name;
    c.active.store(true);
  }
  obs_source_release(old);
  kvplugin::plugin_log_at(LOG_INFO, "lip sync: recording track %d + camera \"%s\" for up to %d s",
                          static_cast<int>(track) + 1, name.c_str(), static_cast<int>(secs));
  std::string out = "{\"t\":\"lip.started\",\"camera\":";
  json_quote(&out, name.c_str());
  return out + "}";
}

// Detection and matching run on the buffers under the mutex; the filter, the log and the answer
// are handled after unlocking. Once a test was running, the capture is gone afterwards whatever
// the outcome, so a second finish gets the idle error.
std::string lip_finish(std::string_view message) {
  const double extra_ms = static_cast<double>(option(message, "extra_ms", 55));
  const double tol_ms = static_cast<double>(option(message, "tol_ms", 40));
  const int min_pairs = static_cast<int>(option(message, "min", 3));
  const bool apply = option(message, "apply", 1) != 0;
  int beeps = 0, flashes = 0, frames = 0;
  BeepFlashMatch result;
  std::string name;
  obs_source_t* camera = nullptr;
  obs_source_t* held = nullptr;
  {
    LipCapture& c = capture();
    std::lock_guard<std::mutex> lock(c.mutex);
    if (!c.active.load()) return error("idle", "No test running.");
    c.active.store(false);
    std::int64_t beep_at[kOnsetMax], flash_at[kOnsetMax];
    // `end` also counts samples that fell past the buffer, so it is cut to the buffer's size
    // before reading.
    const std::int64_t count = std::min<std::int64_t>(c.end, static_cast<std::int64_t>(c.samples.size()));
    beeps = count > 0 ? detect_beep_edges(c.samples.data(), count, c.rate, c.first_ns, beep_at, kOnsetMax) : 0;
    flashes = detect_flash_onsets(c.luma.times, c.luma.values, c.luma.count, flash_at, kOnsetMax);
    result = match_beeps_to_flashes(beep_at, beeps, flash_at, flashes, extra_ms, tol_ms, min_pairs);
    // A reference of its own, because capture_end takes away the capture's and the webcam is still
    // needed for the filter.
    camera = c.camera ? obs_source_get_ref(c.camera) : nullptr;
    name = c.name;
    frames = c.luma.count;
    held = capture_end(c);
  }
  obs_source_release(held);
  std::string why = result.ok ? "" : result.why;
  // The user's reasons are longer than the matcher's own reason buffer.
  if (!result.ok && beeps == 0)
    why = "no test beep came through the mic track (is the mic track on, and the gaming PC sending?)";
  else if (!result.ok && flashes == 0)
    why = "the camera never got brighter (point the light at your face, or try the screen flash)";
  const LipSyncEnv& env = lip_sync_env();
  bool ok = result.ok != 0;
  // Asked again because the outputs may have started since lip_start; a new delay would then shift
  // a picture already being sent.
  if (ok && (env_true(env.streaming) || env_true(env.recording))) {
    ok = false;
    why = "OBS went live during the test, so nothing was changed. Run it again after the stream.";
  }
  // The filter is touched only if everything before it holds, so a finish with "apply":0 can
  // answer ok true and applied false.
  const bool applied = ok && apply && camera && lip_delay_apply(camera, result.offset_ms, name.c_str());
  obs_source_release(camera);
  kvplugin::plugin_log_at(LOG_INFO,
                          "lip sync: %d beeps, %d flashes over %d camera frames -> %s %.1f ms (%d of %d pairs, "
                          "spread %.1f ms)%s",
                          beeps, flashes, frames, ok ? "camera delay" : "FAILED:", result.offset_ms, result.used,
                          result.pairs, result.spread_ms, ok ? "" : why.c_str());
  // The object is left open here; the two free texts follow, quoted, and then the closing brace.
  std::string out = format(
      "{\"t\":\"lip.result\",\"ok\":%s,\"applied\":%s,\"delay_ms\":%.1f,\"used\":%d,\"pairs\":%d,\"spread_ms\":%.1f,"
      "\"beeps\":%d,\"flashes\":%d,\"frames\":%d",
      tf(ok), tf(applied), result.offset_ms, result.used, result.pairs, result.spread_ms, beeps, flashes, frames);
  out += ",\"camera\":";
  json_quote(&out, name.c_str());
  out += ",\"why\":";
  json_quote(&out, why.c_str());
  return out + "}";
}

std::string lip_cams_reply(std::string_view) {
  const LipSyncEnv& env = lip_sync_env();
  std::string out = "{\"t\":\"cams\"";
  // Without a webcam the camera, showing and delay_ms members are left out altogether.
  if (obs_source_t* camera = webcam_find()) {
    out += ",\"camera\":";
    json_quote(&out, name_of(camera).substr(0, 127).c_str());
    out += format(",\"showing\":%s,\"delay_ms\":%d", tf(obs_source_showing(camera)), filter_delay(camera));
    obs_source_release(camera);
  }
  out += format(",\"streaming\":%s,\"recording\":%s,\"vcam\":%s}", tf(env_true(env.streaming)),
                tf(env_true(env.recording)), tf(env_true(env.virtualcam)));
  return out;
}

std::string lip_command(std::string_view kind, std::string_view message) {
  if (kind == "lip.start") return lip_start(message);
  if (kind == "lip.finish") return lip_finish(message);
  if (kind == "cams") return lip_cams_reply(message);
  return {};
}

void lip_record_audio(int track, const float* const* planes, int frames, int rate, std::int64_t time_ns) {
  LipCapture& c = capture();
  // This unlocked look spares an idle plug-in the mutex on each sound block. It decides nothing
  // final: the flag is read again under the lock, since a finish may come in between.
  if (!c.active.load(std::memory_order_relaxed)) return;
  if (planes == nullptr || planes[0] == nullptr || frames <= 0) return;
  std::lock_guard<std::mutex> lock(c.mutex);
  if (!c.active.load() || track != c.track || c.samples.empty()) return;
  // The first block on the chosen track sets time zero and the rate for the whole recording.
  if (c.first_ns == 0) {
    c.first_ns = time_ns;
    if (rate > 0) c.rate = rate;
  }
  // Blocks stamped before the first one land before the buffer and are dropped.
  const std::int64_t position = (time_ns - c.first_ns) * c.rate / kSecond;
  const auto capacity = static_cast<std::int64_t>(c.samples.size());
  for (int i = 0; i < frames; ++i) {
    const std::int64_t at = position + i;
    // Tested for each sample, so a block across either edge keeps the part that fits.
    if (at >= 0 && at < capacity) c.samples[static_cast<std::size_t>(at)] = planes[0][i];
  }
  c.end = std::max(c.end, position + frames);
}

void lip_sync_attach() {
  {
    LipCapture& c = capture();
    std::lock_guard<std::mutex> lock(c.mutex);
    c.attached = true;
  }
  // A second attach finds the probe in place and keeps it.
  if (g_probe) return;
  LumaProbe::Owner owner;
  owner.lock = &capture().mutex;
  owner.hold = LumaProbe::LockHold::kWholeCallback;
  owner.recording = probe_recording;
  owner.source = probe_source;
  g_probe = std::make_unique<LumaProbe>(std::move(owner));
  g_probe->attach();
}

void lip_sync_detach() {
  // The probe goes first, so it no longer records into the buffers that capture_end frees below.
  if (g_probe) g_probe->detach();
  g_probe.reset();
  obs_source_t* held = nullptr;
  {
    LipCapture& c = capture();
    std::lock_guard<std::mutex> lock(c.mutex);
    c.attached = false;
    held = capture_end(c);
  }
  obs_source_release(held);
}

bool lip_sync_recording() { return capture().active.load(); }

int lip_sync_capacity_s() {
  LipCapture& c = capture();
  std::lock_guard<std::mutex> lock(c.mutex);
  // Divides by the allocation rate, not the recorded one; 0 when no test holds a buffer.
  return static_cast<int>(c.samples.size() / kLipRate);
}

std::int64_t lip_sync_end() {
  LipCapture& c = capture();
  std::lock_guard<std::mutex> lock(c.mutex);
  return c.end;
}

bool lip_sync_holds_buffers() {
  LipCapture& c = capture();
  std::lock_guard<std::mutex> lock(c.mutex);
  return !c.samples.empty() || !c.luma_times.empty() || c.camera != nullptr;
}

}  // namespace kvcard
