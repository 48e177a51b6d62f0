/*
 * Runs one sync check at a time on a single record guarded by one mutex. Commands enter through
 * self_command: start fills the record and taps the source's sound, after which the sound callback
 * and the luma probe append to it from their own calls. Finish takes the buffers out under the
 * mutex, then finds and pairs the onsets without it and builds the JSON answer, while cancel and
 * detach throw the recording away. The probe must be attached beforehand, or a check gathers sound
 * but no brightness.
 */
#include "plugin/card/self_sync.h"

#include <util/platform.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "plugin/card/card_mode.h"
#include "plugin/card/check_verdict.h"
#include "plugin/card/json_text.h"
#include "plugin/card/luma_probe.h"
#include "plugin/card/onsets.h"
#include "plugin/core/live_state.h"
#include "plugin/core/obs_boundary.h"
#include "plugin/core/plugin_log.h"

namespace kvcard {
namespace {

constexpr std::int64_t kSecond = 1'000'000'000ll;
// A length outside 5 to 30 is replaced by 15, not clamped. The extra 10 s leave time for a finish:
// a 15 s check has its lease end 25 s after the start.
constexpr int kDefaultSecs = 15, kMinSecs = 5, kMaxSecs = 30, kLeaseExtraS = 10;

const char* tf(bool b) { return b ? "true" : "false"; }

// The one capture; every field under `mutex`.
struct SelfCapture {
  std::mutex mutex;
  bool active = false;
  int rate = 0;
  // Mono, first channel only. Allocated in full and zeroed at the start, so the sound callback
  // never allocates, and stretches with no block read as silence.
  std::vector<float> samples;  // capacity = size
  // first_ns is the time of sample 0 with the sync offset already added; 0 means no sound has come
  // yet. end is one past the furthest sample seen and can exceed samples.size().
  std::int64_t first_ns = 0, end = 0, sync_offset_ns = 0;
  // Blocks stamped kSelfFarNs (2 s) or more away from the clock; a single one makes the finish
  // fail the measurement.
  int far_blocks = 0;
  std::vector<std::int64_t> luma_times;
  std::vector<double> luma_values;
  // Points into the two vectors above, so it has to be reset whenever they are swapped out or
  // freed.
  LumaSeries luma;
  obs_source_t* source = nullptr;  // strong reference
  bool tapped = false, showing_at_start = false;
  std::int64_t lease_end_ns = 0;
  std::string name;
  FrameCount frames_at_start;  // OBS's frame counters when the check began
};

SelfCapture& capture() {
  static SelfCapture c;
  return c;
}

std::unique_ptr<LumaProbe> g_probe;

// Has to be the clock that OBS stamps sound with, because the callback compares the two. The hook
// lets another time source stand in.
std::int64_t now_ns() {
  const SelfSyncEnv& env = self_sync_env();
  return env.now_ns ? env.now_ns() : static_cast<std::int64_t>(os_gettime_ns());
}

std::string error(const char* code, const char* why) {
  std::string out = "{\"t\":\"self.error\",\"code\":";
  json_quote(&out, code);
  out += ",\"why\":";
  json_quote(&out, why);
  return out + "}";
}

// Cuts the result at 511 characters, which is why the JSON answers append names and reasons
// through json_quote and don't pass them in here.
template <typename... Args>
std::string format(const char* f, Args... args) {
  char buf[512];
  std::snprintf(buf, sizeof buf, f, args...);
  return buf;
}

// Frees the buffers and clears the record; the source and its tap go to the caller (under the mutex).
void capture_clear(SelfCapture& c, obs_source_t** source, bool* tapped) {
  c.active = false;
  // Swapping with a temporary gives the memory back; clear() would keep the capacity allocated.
  std::vector<float>().swap(c.samples);
  std::vector<std::int64_t>().swap(c.luma_times);
  std::vector<double>().swap(c.luma_values);
  c.luma = LumaSeries{};
  *source = c.source;
  *tapped = c.tapped;
  // Ownership moves to the caller, who must pass both values to source_let_go once the mutex is
  // free, or the reference leaks.
  c.source = nullptr;
  c.tapped = false;
}

// Outside the mutex: the sound callback off the source, and the reference given back.
void source_let_go(obs_source_t* source, bool tapped) {
  // libobs calls the sound callback while holding the lock that removal needs, and the callback
  // takes the capture mutex. Removing it with that mutex held could therefore deadlock.
  if (source == nullptr) return;
  // Comes before the release, since ours may be the last reference keeping the source alive.
  if (tapped) obs_source_remove_audio_capture_callback(source, self_sync_beep_capture, nullptr);
  obs_source_release(source);
}

void hold_back_on() {
  // The exchange makes repeats harmless: the line is logged only when the hold really was off.
  if (kvplugin::cue_guard().picture_hold_off.exchange(0) != 0)
    kvplugin::plugin_log_at(LOG_INFO, "self sync: game picture hold back ON after the A/B check");
}

// Preflight: a new reference to the Gaming PC source, or null with `answer` set to the refusal.
obs_source_t* preflight(bool force, std::string* answer) {
  const SelfSyncEnv& env = self_sync_env();
  bool running = false;
  {
    // The flag is copied in its own scope so that the mutex is free again before the environment
    // hooks run.
    SelfCapture& c = capture();
    std::lock_guard<std::mutex> lock(c.mutex);
    running = c.active;
  }
  if (running || (env.card_check_running && env.card_check_running())) {
    *answer = error("running", "A sync check is already running. Wait for it to finish.");
    return nullptr;
  }
  if (env.live && env.live()) {
    *answer = error("live", "OBS is streaming or recording. Stop it first: the test beeps must never reach your audience.");
    return nullptr;
  }
  const kvplugin::OnAirSnapshot air = env.on_air ? env.on_air() : kvplugin::OnAirSnapshot{};
  // force lifts this refusal alone; the any() test below still applies.
  if (air.virtualcam && !force) {
    *answer = error("vcam", "The OBS Virtual Camera is on. Make sure LIVE Studio is not live, then run the check again.");
    return nullptr;
  }
  if (air.any()) {
    *answer = error("onair",
                    "OBS is on air. Close the Korvanel projector and stop active outputs before running the self sync "
                    "check.");
    return nullptr;
  }
  obs_source_t* source = dorezo_source_get();
  if (source == nullptr)
    *answer = error("nokv", "Korvanel Gaming PC isn't in OBS yet: use Tools > Korvanel: Add Gaming PC to my scene.");
  return source;
}

std::string name_of(obs_source_t* source) {
  const char* n = obs_source_get_name(source);
  return n ? n : "";
}

bool unbuffered(obs_source_t* source) { return source && obs_source_async_unbuffered(source); }

// Runs the preflight without starting anything. It passes force, so the "vcam" refusal is left for
// start to give. The reference is needed just for the queries and is given back here.
bool self_check(std::string* answer) {
  obs_source_t* source = preflight(true, answer);
  if (!source) return false;
  std::string out = format("{\"t\":\"self.ready\",\"showing\":%s,\"unbuffered\":%s,\"source\":",
                           tf(obs_source_showing(source)), tf(unbuffered(source)));
  json_quote(&out, name_of(source).c_str());
  *answer = out + "}";
  obs_source_release(source);
  return true;
}

bool self_start(int secs, bool force, bool nohold, std::string* answer) {
  // A missing or non-numeric length arrives as 0, so "start" and "start 45" both record for 15 s.
  if (secs < kMinSecs || secs > kMaxSecs) secs = kDefaultSecs;
  obs_source_t* source = preflight(force, answer);
  if (!source) return false;
  // Written on a normal start too, so that a 1 left from an earlier A/B check can't carry over.
  kvplugin::cue_guard().picture_hold_off.exchange(nohold ? 1 : 0);
  if (nohold)
    kvplugin::plugin_log_at(LOG_INFO,
                            "self sync: game picture hold OFF for this A/B check (pictures go to OBS at once, as before "
                            "T100)");
  obs_audio_info ai{};
  const int rate = obs_get_audio_info(&ai) && ai.samples_per_sec > 0 ? static_cast<int>(ai.samples_per_sec) : 48000;
  const bool showing = obs_source_showing(source);
  const std::string name = name_of(source);
  // A check whose lease ran out is no longer active and passes the preflight, yet it still holds
  // its source, tap and buffers. They are collected here and let go below.
  obs_source_t* old = nullptr;
  bool old_tapped = false;
  {
    SelfCapture& c = capture();
    std::lock_guard<std::mutex> lock(c.mutex);
    capture_clear(c, &old, &old_tapped);
    c.rate = rate;
    // 15 s at 48000 Hz makes 720,000 floats, about 2.9 MB.
    c.samples.assign(static_cast<std::size_t>(secs) * static_cast<std::size_t>(rate), 0.0f);
    c.luma_times.assign(kLumaCapacity, 0);
    c.luma_values.assign(kLumaCapacity, 0.0);
    c.luma = LumaSeries{c.luma_times.data(), c.luma_values.data(), 0};
    c.first_ns = c.end = 0;
    c.sync_offset_ns = obs_source_get_sync_offset(source);
    c.far_blocks = 0;
    // The reference obtained by the preflight now belongs to the record; finish, cancel, detach or
    // the next start gives it back.
    c.source = source;
    c.tapped = true;
    c.showing_at_start = showing;
    c.name = name;
    c.lease_end_ns = now_ns() + static_cast<std::int64_t>(secs + kLeaseExtraS) * kSecond;
    c.frames_at_start = frames_now();
    c.active = true;
  }
  source_let_go(old, old_tapped);
  // Added after the record is filled, as earlier blocks would be dropped, and outside the mutex
  // for the same lock order reason as in source_let_go.
  obs_source_add_audio_capture_callback(source, self_sync_beep_capture, nullptr);
  kvplugin::plugin_log_at(LOG_INFO,
                          "self sync: recording \"%s\" (picture as OBS renders it%s) + its own sound for up to %d s",
                          name.c_str(), showing ? "" : ", hidden in the scene", secs);
  std::string out = format("{\"t\":\"self.started\",\"secs\":%d,\"showing\":%s,\"hold\":%s,\"source\":", secs,
                           tf(showing), tf(!nohold));
  json_quote(&out, name.c_str());
  *answer = out + "}";
  return true;
}

// Writes milliseconds after `base`: with base at 5 s, a time of 6.25 s becomes "1250.0". A flash
// seen before the first sound comes out negative.
void ms_list(std::string* out, const std::vector<std::int64_t>& times, std::int64_t base) {
  for (std::size_t i = 0; i < times.size(); ++i)
    *out += format("%s%.1f", i ? "," : "", static_cast<double>(times[i] - base) / 1e6);
}

// Returns false only when there is nothing to finish. A failed measurement still returns true,
// with "ok":false and the reason in the answer.
bool self_finish(std::string* answer) {
  std::vector<float> samples;
  std::vector<std::int64_t> luma_times;
  std::vector<double> luma_values;
  int luma_count = 0, rate = 0, far_blocks = 0;
  std::int64_t first_ns = 0, end = 0, sync_offset_ns = 0;
  bool showing = false, tapped = false;
  obs_source_t* source = nullptr;
  FrameCount frames_at_start;
  {
    SelfCapture& c = capture();
    std::lock_guard<std::mutex> lock(c.mutex);
    // Tests the source and not `active`, so a check stopped by its lease can still be finished
    // with what it recorded.
    if (c.source == nullptr) {
      *answer = error("idle", "No self sync check running.");
      return false;
    }
    // Swapping costs the same for any buffer size, so the sound callback and the probe aren't kept
    // waiting during the analysis.
    samples.swap(c.samples);
    luma_times.swap(c.luma_times);
    luma_values.swap(c.luma_values);
    luma_count = c.luma.count;
    c.luma = LumaSeries{};
    first_ns = c.first_ns;
    rate = c.rate;
    end = c.end;
    sync_offset_ns = c.sync_offset_ns;
    far_blocks = c.far_blocks;
    showing = c.showing_at_start;
    frames_at_start = c.frames_at_start;
    c.active = false;
    source = c.source;
    tapped = c.tapped;
    c.source = nullptr;
    c.tapped = false;
  }
  // Must be asked before the next line gives up the reference.
  const bool paced_by_kv = unbuffered(source);
  source_let_go(source, tapped);
  // One exchange reads and clears the flag; a previous value of 0 means the hold was in force when
  // the finish came.
  const bool hold = kvplugin::cue_guard().picture_hold_off.exchange(0) == 0;
  if (!hold) kvplugin::plugin_log_at(LOG_INFO, "self sync: game picture hold back ON after the A/B check");

  std::vector<std::int64_t> beeps, flashes;
  // end also counts samples that fell beyond the buffer, so it is cut to what was really stored.
  const std::int64_t count = std::min<std::int64_t>(end, static_cast<std::int64_t>(samples.size()));
  std::int64_t found[kOnsetMax];
  if (!samples.empty() && count > 0 && first_ns != 0) {
    const int n = beep_onsets(samples.data(), count, rate, first_ns, found, kOnsetMax);
    beeps.assign(found, found + n);
  }
  if (luma_count > 0) {
    const int n = detect_flash_onsets(luma_times.data(), luma_values.data(), luma_count, found, kOnsetMax);
    flashes.assign(found, found + n);
  }
  // Neighbouring entries with the same time count as one frame: times 10, 10, 20 give 2.
  int frames = 0;
  for (int i = 0; i < luma_count; ++i)
    if (i == 0 || luma_times[i] != luma_times[i - 1]) ++frames;
  const double frames_s = luma_count >= 2 ? static_cast<double>(luma_times[luma_count - 1] - luma_times[0]) / 1e9 : 0;
  // Zero point for the diagnostic lists: the first sound, or the first brightness sample if no
  // sound came.
  const std::int64_t base = first_ns != 0 ? first_ns : luma_count > 0 ? luma_times[0] : 0;

  const double share = rendered_share(frames_at_start, frames_now());
  CuePairResult r = cue_pairs_measure(beeps, flashes, 0, 1700, 15, 6, 17);
  std::string why = r.ok ? "" : r.why;
  // The first two cases overrule even a successful measurement, because its times or its frames
  // can't be relied on. The last two merely replace the reason of a failed one; with neither beeps
  // nor flashes, the beeps are reported.
  if (far_blocks > 0) {
    r.ok = false;
    why = "Korvanel's sound timing could not be read (its stamps are not near this PC's clock), so it could not be "
          "lined up.";
  } else if (share < kRenderedShareMin) {
    // Whatever else went wrong, a measurement OBS fell behind in says nothing.
    r.ok = false;
    why = rendered_short_text(share);
  } else if (!r.ok && beeps.empty()) {
    why = "no beeps came through the Korvanel sound: is the gaming PC sending, with its volume up?";
  } else if (!r.ok && flashes.empty()) {
    why = "the Korvanel picture never flashed: is the gaming PC showing its screen to Korvanel?";
  }
  const SelfVerdict v = self_sync_verdict(r.ok, r.d_ms, why);
  kvplugin::plugin_log_at(LOG_INFO,
                          "self sync: %d beeps, %d flashes over %d frames -> %s d %+.1f ms (%d of %d pairs, spread "
                          "%.1f; source %s, %s)%s%s",
                          static_cast<int>(beeps.size()), static_cast<int>(flashes.size()), frames,
                          r.ok ? "" : "FAILED:", r.d_ms, r.used, r.pairs, r.spread_ms, showing ? "shown" : "hidden",
                          paced_by_kv ? "paced by Korvanel" : "paced by OBS", r.ok ? "" : " ", r.ok ? "" : why.c_str());
  // "tap_indirect" carries far_blocks. The object is left open here for the free text and the
  // lists that follow.
  std::string out = format(
      "{\"t\":\"self.result\",\"ok\":%s,\"d_ms\":%.1f,\"used\":%d,\"pairs\":%d,\"spread_ms\":%.1f,\"beeps\":%d,"
      "\"flashes\":%d,\"frames\":%d,\"verdict\":\"%s\",\"showing\":%s,\"unbuffered\":%s,\"hold\":%s,"
      "\"kv_sync_ms\":%.1f,\"tap_indirect\":%d",
      tf(r.ok), r.d_ms, r.used, r.pairs, r.spread_ms, static_cast<int>(beeps.size()),
      static_cast<int>(flashes.size()), frames, v.verdict, tf(showing), tf(paced_by_kv), tf(hold),
      static_cast<double>(sync_offset_ns) / 1e6, far_blocks);
  out += ",\"why\":";
  json_quote(&out, why.c_str());
  out += ",\"line\":";
  json_quote(&out, v.line.c_str());
  out += format(",\"diag\":{\"beeps_kept\":%d,\"flashes_kept\":%d,\"frames_s\":%.2f,\"beep_ms\":[", r.beeps_kept,
                r.flashes_kept, frames_s);
  ms_list(&out, beeps, base);
  out += "],\"flash_ms\":[";
  ms_list(&out, flashes, base);
  *answer = out + "]}}";
  return true;
}

// Succeeds with nothing to cancel as well; "was" tells whether a source was still held, which
// includes a check whose lease had run out.
bool self_cancel(std::string* answer) {
  obs_source_t* source = nullptr;
  bool tapped = false;
  {
    SelfCapture& c = capture();
    std::lock_guard<std::mutex> lock(c.mutex);
    capture_clear(c, &source, &tapped);
  }
  const bool was = source != nullptr;
  source_let_go(source, tapped);
  hold_back_on();
  if (was) kvplugin::plugin_log_at(LOG_INFO, "self sync: check cancelled");
  *answer = format("{\"t\":\"self.cancelled\",\"was\":%s}", tf(was));
  return true;
}

// The probe's view of the capture, called with the mutex held. The lease ends here, on the
// first frame after it: the check stops recording but keeps what it has for a finish.
LumaSeries* probe_recording() {
  // Must not lock: the mutex is already held and std::mutex isn't recursive. Null means there is
  // nothing to record into.
  SelfCapture& c = capture();
  return c.active && !c.luma_times.empty() ? &c.luma : nullptr;
}

obs_source_t* probe_source() {
  SelfCapture& c = capture();
  if (!c.active || c.source == nullptr) return nullptr;
  // The lease is tested on probe calls, not by a timer. Without it, a start that is never finished
  // or cancelled would keep refusing new checks as "running".
  if (now_ns() > c.lease_end_ns) {
    c.active = false;
    if (kvplugin::cue_guard().picture_hold_off.exchange(0) != 0)
      kvplugin::plugin_log_at(LOG_INFO, "self sync: game picture hold back ON after the A/B check");
    kvplugin::plugin_log_at(LOG_INFO, "self sync: check ended without a finish (lease over)");
    return nullptr;
  }
  // A new reference, separate from the record's own, so the source outlives a finish that comes
  // while the probe is using it.
  return obs_source_get_ref(c.source);
}

}  // namespace

SelfSyncEnv& self_sync_env() {
  static SelfSyncEnv env;
  return env;
}

// Positive d means the beep came after its flash: a flash at 1000 ms with its beep at 1080 ms
// gives +80, "picture_early". Exactly 25.0 either way still counts as in sync. A failed
// measurement is answered first, since its d means nothing.
SelfVerdict self_sync_verdict(bool ok, double d_ms, const std::string& why) {
  if (!ok) return {"unclear", format("Couldn't tell: %s", why.c_str())};
  if (std::fabs(d_ms) <= kSelfSyncToleranceMs)
    return {"in_sync", format("Korvanel's picture and sound are in sync (%+.0f ms).", d_ms)};
  if (d_ms > 0) return {"picture_early", format("Korvanel's picture is %.0f ms ahead of its sound.", d_ms)};
  return {"picture_late", format("Korvanel's picture is %.0f ms behind its sound.", -d_ms)};
}

bool self_command(std::string_view text, std::string* answer) {
  // Up to four words of at most 15 characters each.
  std::string words[4];
  int n = 0;
  std::size_t i = 0;
  while (n < 4 && i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    if (i >= text.size()) break;
    std::size_t j = i;
    while (j < text.size() && text[j] != ' ' && text[j] != '\t') ++j;
    // The rest of an overlong word is skipped, not taken as the next word. Unused slots stay
    // empty, so empty text ends in the "cmd" error.
    words[n++] = std::string(text.substr(i, std::min<std::size_t>(j - i, 15)));
    i = j;
  }
  bool force = false, nohold = false;
  // Flags count in any place after the command, even where the length belongs: "start force" sets
  // force and runs the default 15 s. Other words are ignored.
  for (int k = 1; k < 4; ++k) {
    force = force || words[k] == "force";
    nohold = nohold || words[k] == "nohold";
  }
  const std::string& cmd = words[0];
  if (cmd == "check") return self_check(answer);
  if (cmd == "start") return self_start(std::atoi(words[1].c_str()), force, nohold, answer);
  if (cmd == "finish") return self_finish(answer);
  if (cmd == "cancel") return self_cancel(answer);
  *answer = error("cmd", "Unknown self sync command");
  return false;
}

kvplugin::FeatureAnswer self_sync_feature(std::string_view rest) {
  kvplugin::FeatureAnswer a;
  a.ok = self_command(rest, &a.json);
  return a;
}

// The muted flag is ignored, so a muted source is recorded like an unmuted one.
void self_sync_beep_capture(void*, obs_source_t* source, const audio_data* data, bool) {
  kvplugin::from_obs("the self sync check's beep capture", [&] {
    if (data == nullptr || data->data[0] == nullptr) return;
    const std::int64_t offset = obs_source_get_sync_offset(source);
    // Read before the lock, so that waiting for the mutex doesn't add to the block's apparent
    // distance from the clock.
    const std::int64_t now = now_ns();
    const auto stamp = static_cast<std::int64_t>(data->timestamp);
    SelfCapture& c = capture();
    std::lock_guard<std::mutex> lock(c.mutex);
    // Blocks keep arriving after the lease ends, because the tap stays on until the source is let
    // go.
    if (!c.active || c.samples.empty() || c.rate <= 0) return;
    c.sync_offset_ns = offset;
    if (std::llabs(stamp - now) >= kSelfFarNs) ++c.far_blocks;
    // OBS shifts a source's sound by its sync offset on output; adding it here places the samples
    // where they will be heard.
    const std::int64_t t = stamp + offset;
    if (c.first_ns == 0) c.first_ns = t;
    // Placed by time stamp, not by a running count, so a lost block leaves a silent gap and
    // doesn't shift later beeps. A block 0.5 s after the first lands at 24000 at 48000 Hz.
    const std::int64_t position = (t - c.first_ns) * c.rate / kSecond;
    const auto capacity = static_cast<std::int64_t>(c.samples.size());
    const auto* in = reinterpret_cast<const float*>(data->data[0]);
    for (std::uint32_t k = 0; k < data->frames; ++k) {
      const std::int64_t at = position + k;
      // A block stamped before the first one gives negative positions, and a long recording runs
      // past the buffer; such samples are dropped.
      if (at >= 0 && at < capacity) c.samples[static_cast<std::size_t>(at)] = in[k];
    }
    c.end = std::max(c.end, position + static_cast<std::int64_t>(data->frames));
  });
}

void self_sync_attach() {
  // A second call changes nothing while a probe exists.
  if (g_probe) return;
  LumaProbe::Owner owner;
  // The probe shares the capture's mutex, which is why the two functions handed over below don't
  // lock it.
  owner.lock = &capture().mutex;
  owner.hold = LumaProbe::LockHold::kAppendOnly;
  owner.recording = probe_recording;
  owner.source = probe_source;
  g_probe = std::make_unique<LumaProbe>(std::move(owner));
  g_probe->attach();
}

void self_sync_detach() {
  // The probe goes first, so that it is no longer reading the record when its buffers are freed.
  if (g_probe) g_probe->detach();
  g_probe.reset();
  obs_source_t* source = nullptr;
  bool tapped = false;
  {
    SelfCapture& c = capture();
    std::lock_guard<std::mutex> lock(c.mutex);
    capture_clear(c, &source, &tapped);
  }
  source_let_go(source, tapped);
  kvplugin::cue_guard().picture_hold_off.exchange(0);
}

bool self_sync_recording() {
  SelfCapture& c = capture();
  std::lock_guard<std::mutex> lock(c.mutex);
  return c.active;
}

// Can be true while self_sync_recording() is false: after the lease ends, buffers and source wait
// for a finish, a cancel or the next start.
bool self_sync_holds_buffers() {
  SelfCapture& c = capture();
  std::lock_guard<std::mutex> lock(c.mutex);
  return !c.samples.empty() || !c.luma_times.empty() || c.source != nullptr;
}

}  // namespace kvcard
