/*
 * Measures the offset between the capture card's picture and the gaming PC's sound by recording
 * both and pairing beeps with flashes. A start takes off the picture delay if card sync is on and
 * puts a CheckRecording in the mode's state; audio callbacks and the luma probe fill it until the
 * finish moves it out, analyses it and answers with a JSON verdict and plan. The mode's mutex
 * guards that hand-over. Attach has to come before a start, since taps and probe serve only the
 * attached mode, and detach drops a check still running.
 */
#include "plugin/card/card_check.h"

#include <util/platform.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <memory>

#include "plugin/card/card_follow.h"
#include "plugin/card/card_mode.h"
#include "plugin/card/card_sync.h"
#include "plugin/card/check_mix.h"
#include "plugin/card/check_verdict.h"
#include "plugin/card/json_text.h"
#include "plugin/card/luma_probe.h"
#include "plugin/core/obs_boundary.h"
#include "plugin/core/obs_compat.h"
#include "plugin/core/plugin_log.h"

namespace kvcard {
namespace {

constexpr std::int64_t kSecond = 1'000'000'000ll;

std::string error(const char* code, const char* why) {
  std::string out = "{\"t\":\"card.error\",\"code\":";
  json_quote(&out, code);
  out += ",\"why\":";
  json_quote(&out, why);
  return out + "}";
}

const char* tf(bool b) { return b ? "true" : "false"; }
std::string str_of(const char* s) { return s ? s : ""; }

template <typename... Args>
std::string format(const char* f, Args... args) {
  // Text beyond 639 characters is cut, which is why the long JSON reply is put together from
  // several calls and its lists are appended item by item.
  char buf[640];
  std::snprintf(buf, sizeof buf, f, args...);
  return buf;
}

// The sources the taps listen to, as weak references (OBS's UI thread): the Gaming PC source (0)
// and the card's sound source (1).
obs_weak_source_t* g_tapped[2] = {nullptr, nullptr};
// OBS's sample rate, read on the UI thread for the audio threads.
std::atomic<int> g_rate{48000};
std::unique_ptr<LumaProbe> g_probe;
// The mode passed as parameter to every callback here. Removing a callback needs the same pointer
// it was added with, so this may be cleared only after the taps are gone.
CardMode* g_attached = nullptr;

}  // namespace

void card_mix_recorder(void* param, std::size_t, audio_data* data) {
  kvplugin::from_obs("the capture card check's mix recording", [&] {
    auto& mode = *static_cast<CardMode*>(param);
    // Held while writing samples: the finish moves the recording out under the same mutex, so no
    // block can reach the buffers once it has them.
    std::lock_guard<std::mutex> lock(mode.mutex);
    CheckRecording* r = mode.state.recording.get();
    if (!mode.state.check_running || r == nullptr || data == nullptr || data->data[0] == nullptr) return;
    record_block(r->mix, &r->mix_start, &r->mix_end, r->rate, static_cast<std::int64_t>(data->timestamp),
                 reinterpret_cast<const float*>(data->data[0]), data->frames);
  });
}

// Tap 0 serves two users: the running envelope, fed with each block whether or not a check runs,
// and the recording, which takes blocks only during a check.
void card_audio_tap(void* param, obs_source_t* source, const audio_data* data, bool muted) {
  kvplugin::from_obs("the capture card's sound tap", [&] {
    auto& mode = *static_cast<CardMode*>(param);
    card_envelope_capture(mode, 0, g_rate.load(std::memory_order_relaxed), data, muted);
    if (data == nullptr || data->data[0] == nullptr) return;
    const std::int64_t offset = obs_source_get_sync_offset(source);
    const auto stamp = static_cast<std::int64_t>(data->timestamp);
    const std::int64_t away = stamp - static_cast<std::int64_t>(os_gettime_ns());
    std::lock_guard<std::mutex> lock(mode.mutex);
    CheckRecording* r = mode.state.recording.get();
    if (!mode.state.check_running || r == nullptr) return;
    r->sync_offset_ns = offset;
    // Counts blocks stamped two seconds or more away from OBS's clock. A source on its own
    // timeline, say at 5 s while OBS's clock reads 100 s, gives times that can't be compared with
    // the flashes, so a single such block keeps the finish from measuring with the tap.
    if (away > 1'999'999'999ll || away < -1'999'999'999ll) ++r->tap_indirect;
    // The sync offset is added because the capture callback hands over stamps without it: with 50
    // ms set, a beep is recorded 50 ms later than its stamp.
    record_block(r->tap, &r->tap_start, &r->tap_end, r->rate, stamp + offset,
                 reinterpret_cast<const float*>(data->data[0]), data->frames);
  });
}

namespace {

void card_sound_tap(void* param, obs_source_t*, const audio_data* data, bool muted) {
  kvplugin::from_obs("the Gaming PC source's sound tap", [&] {
    card_envelope_capture(*static_cast<CardMode*>(param), 1, g_rate.load(std::memory_order_relaxed), data, muted);
  });
}

// Both tables are indexed like g_tapped, so a tap's callback, mute handler and weak reference have
// to stay at the same index.
constexpr obs_source_audio_capture_t kTaps[2] = {card_audio_tap, card_sound_tap};
constexpr signal_callback_t kMuteHandlers[2] = {dorezo_mute_signal, card_mute_signal};

void tap_remove(int i) {
  if (!g_tapped[i]) return;
  // A source that is already destroyed gives null here; its callbacks and signal handler went with
  // it, and only the weak reference is left to release.
  if (obs_source_t* old = obs_weak_source_get_source(g_tapped[i])) {
    obs_source_remove_audio_capture_callback(old, kTaps[i], g_attached);
    signal_handler_disconnect(obs_source_get_signal_handler(old), "mute", kMuteHandlers[i], g_attached);
    obs_source_release(old);
  }
  obs_weak_source_release(g_tapped[i]);
  g_tapped[i] = nullptr;
}

void tap_remove() {
  tap_remove(0);
  tap_remove(1);
}

// Points tap i at `source` (or nowhere); a new source starts a fresh envelope.
void tap_renew(CardMode& mode, int i, obs_source_t* source) {
  obs_source_t* old = g_tapped[i] ? obs_weak_source_get_source(g_tapped[i]) : nullptr;
  // Compared while the strong reference is still held, so a match means the same living source and
  // not a new one at a reused address. A match leaves tap and envelope untouched, which makes
  // repeated renewals harmless to the collected sound.
  const bool same = source != nullptr && source == old;
  obs_source_release(old);
  if (same) return;
  // The old tap goes before the envelope is reset, so that no late block of the old source lands
  // in the fresh one.
  tap_remove(i);
  {
    std::lock_guard<std::mutex> lock(mode.mutex);
    mode.envelopes[i].reset();
  }
  if (!source) return;
  obs_source_add_audio_capture_callback(source, kTaps[i], &mode);
  signal_handler_connect(obs_source_get_signal_handler(source), "mute", kMuteHandlers[i], &mode);
  g_tapped[i] = obs_source_get_weak_source(source);
}

// Runs one detector over the recorded part of a buffer and returns its onsets as times counted
// from start, at most kOnsetMax of them. Nothing recorded, or a negative count, gives an empty
// list.
std::vector<std::int64_t> onsets_of(int (*detector)(const float*, std::int64_t, int, std::int64_t, std::int64_t*, int),
                                    const std::vector<float>& buffer, std::int64_t written, int rate,
                                    std::int64_t start) {
  std::vector<std::int64_t> out(kOnsetMax);
  // The written end may lie past the buffer, as record_block counts a last block in full: with
  // 720000 samples of room, 1024 frames placed at 719800 give an end of 720824.
  const std::int64_t n = std::min<std::int64_t>(written, static_cast<std::int64_t>(buffer.size()));
  const int found = n > 0 ? detector(buffer.data(), n, rate, start, out.data(), kOnsetMax) : 0;
  out.resize(std::max(found, 0));
  return out;
}

// Appends times as milliseconds after base with one decimal: 1250500000 against a base of
// 1000000000 becomes 250.5. The caller writes the brackets.
void list_ms(std::string* out, const std::vector<std::int64_t>& times, std::int64_t base) {
  for (std::size_t i = 0; i < times.size(); ++i)
    *out += format("%s%.1f", i ? "," : "", static_cast<double>(times[i] - base) / 1e6);
}

}  // namespace

// Whoever drops the last shared pointer releases the source, so the code below lets recordings go
// only after unlocking the mode's mutex.
CheckRecording::~CheckRecording() { obs_source_release(source); }

// A value out of range falls back to 15 and is not clamped: 40 gives 15, not 30.
int check_seconds(long long asked) { return asked >= 5 && asked <= 30 ? static_cast<int>(asked) : 15; }

// Places a block by its time stamp and not by arrival, so a gap between blocks stays at the
// buffer's zeros. At 48000 Hz a block stamped 10 ms after the start begins at sample 480. False
// means that nothing was written.
bool record_block(std::vector<float>& buffer, std::int64_t* start, std::int64_t* end, int rate,
                  std::int64_t timestamp_ns, const float* samples, std::uint32_t frames) {
  if (samples == nullptr || rate <= 0 || buffer.empty()) return false;
  // Zero stands for no block yet; the first block's stamp becomes the time of sample 0, which the
  // detectors later get as their start.
  if (*start == 0) *start = timestamp_ns;
  const double at = static_cast<double>(timestamp_ns - *start) * rate / 1e9;
  // The bound keeps the rounding and the sums below within 64 bits, whatever stamp a source
  // delivers.
  if (!std::isfinite(at) || at > 1e15 || at < -1e15) return false;
  // Rounded: block stamps are whole ns, so a block that follows on exactly may land a hair early.
  const auto first = static_cast<std::int64_t>(std::llround(at));
  const auto capacity = static_cast<std::int64_t>(buffer.size());
  // Clips the block at both ends: 480 frames at position -100 lose their first 100 samples and
  // fill 0 to 379.
  const std::int64_t from = std::max<std::int64_t>(first, 0), to = std::min<std::int64_t>(first + frames, capacity);
  if (from >= to) return false;
  std::copy(samples + (from - first), samples + (to - first), buffer.begin() + from);
  *end = std::max(*end, first + static_cast<std::int64_t>(frames));
  return true;
}

void card_taps_renew(CardMode& mode) {
  if (g_attached != &mode) return;  // the callbacks' owner is the attached mode
  obs_audio_info ai{};
  if (obs_get_audio_info(&ai) && ai.samples_per_sec > 0) g_rate.store(static_cast<int>(ai.samples_per_sec));
  obs_source_t* kv = dorezo_source_get();
  obs_source_t* card = mode.card_audio_source_get();
  // When the card's sound source is the Gaming PC source itself, it stays on tap 0 alone and tap 1
  // is emptied.
  if (card == kv) {
    obs_source_release(card);
    card = nullptr;
  }
  // Each tap keeps only a weak reference, so both references taken above are released afterwards.
  tap_renew(mode, 0, kv);
  tap_renew(mode, 1, card);
  obs_source_release(kv);
  obs_source_release(card);
}

void card_check_attach(CardMode& mode) {
  if (g_attached) return;
  g_attached = &mode;
  // No conversion is asked for, so blocks arrive in OBS's own planar float format, which the
  // recorder's cast to float relies on; it reads the first channel of the first mix.
  obs_add_raw_audio_callback(0, nullptr, card_mix_recorder, &mode);
  LumaProbe::Owner owner;
  owner.lock = &mode.mutex;
  // The card mutex is tried only to take the source; the render itself runs unlocked.
  owner.hold = LumaProbe::LockHold::kAppendOnly;
  // Takes no lock itself, as the probe is given the mutex. The pointer leads into the recording
  // and is null when no check runs.
  owner.recording = [&mode]() -> LumaSeries* {
    CheckRecording* r = mode.state.recording.get();
    return mode.state.check_running && r ? &r->luma : nullptr;
  };
  // Hands out a reference of its own, so the source stays alive for the render even if the
  // recording is dropped meanwhile.
  owner.source = [&mode]() -> obs_source_t* {
    CheckRecording* r = mode.state.recording.get();
    return r && r->source ? obs_source_get_ref(r->source) : nullptr;
  };
  g_probe = std::make_unique<LumaProbe>(std::move(owner));
  g_probe->attach();
}

void card_check_detach(CardMode& mode) {
  if (g_attached != &mode) return;
  // Callbacks are removed without holding the mode's mutex: they lock it themselves, and OBS holds
  // its own callback lock around them, so the opposite order could deadlock.
  obs_remove_raw_audio_callback(0, card_mix_recorder, &mode);
  tap_remove();
  if (g_probe) g_probe->detach();
  g_probe.reset();
  std::shared_ptr<CheckRecording> old;
  {
    std::lock_guard<std::mutex> lock(mode.mutex);
    // Moved into a local that outlives the lock, so the buffers and the source reference are let
    // go after unlocking.
    old = std::move(mode.state.recording);
    mode.state.check_running = false;
  }
  g_attached = nullptr;
}

// Takes the card sync filter off the card for the length of a check and keeps its settings in
// check_pic for the restore. True means that no active card sync delay is left on the picture;
// false means the check must not start.
bool card_check_picture_off(CardMode& mode, obs_source_t* card) {
  const std::string uuid = kvcompat::source_uuid(card);
  {
    std::lock_guard<std::mutex> lock(mode.mutex);
    // A check started again on the same card finds the delay already off and keeps the existing
    // record.
    if (mode.state.check_pic.ms > 0 && mode.state.check_pic.uuid == uuid && mode.state.check_running) return true;
  }
  card_filter_restore(mode, true);
  {
    std::lock_guard<std::mutex> lock(mode.mutex);
    // A record that survives the restore means an earlier delay is not back yet. Going on would
    // overwrite the only note of it.
    if (mode.state.check_pic.ms > 0) return false;
  }
  if (mode.on_air_now().any()) return false;
  obs_source_t* filter = obs_source_get_filter_by_name(card, kCardSyncFilterName);
  if (filter == nullptr) return true;
  obs_data_t* settings = obs_source_get_settings(filter);
  const std::int64_t ms = obs_data_get_int(settings, "delay_ms");
  obs_data_release(settings);
  const bool enabled = obs_source_enabled(filter);
  const std::int64_t index = kvcompat::source_filter_get_index(card, filter);
  obs_source_release(filter);
  // A filter that is disabled or set to 0 ms delays nothing, so it stays and no record is made.
  if (!enabled || ms <= 0) return true;
  {
    std::lock_guard<std::mutex> lock(mode.mutex);
    PictureRecord& r = mode.state.check_pic;
    r = PictureRecord{};
    r.ms = ms;
    r.enabled = enabled;
    r.index = index;
    r.automatic = false;
    r.source = str_of(obs_source_get_name(card));
    r.uuid = uuid;
  }
  // The record is saved before the picture is touched, so the delay is on record by the time it is
  // taken off. If saving fails, the check is refused.
  if (!mode.save()) {
    card_filter_restore(mode, false);
    return false;
  }
  bool ok = false;
  const int code =
      card_picture_write(mode, card, 0, kCheckSyncWrite, "Check sync starts: take off the picture delay", nullptr, &ok);
  if (code == kWritten && ok) {
    // The write path keeps a card sync filter at 0 ms; a check measures the bare card, and the
    // restore recreates the filter at its place, so it goes.
    card_filter_set(card, kCardSyncFilterName, nullptr, 0, nullptr);
    return true;
  }
  card_filter_restore(mode, false);
  return false;
}

std::string card_check_start(CardMode& mode, const std::string& request) {
  obs_data_t* req = obs_data_create_from_json(request.c_str());
  const int secs = check_seconds(req && obs_data_has_user_value(req, "secs") ? obs_data_get_int(req, "secs") : 15);
  obs_data_release(req);
  bool card_sync_on = false;
  {
    std::lock_guard<std::mutex> lock(mode.mutex);
    // A new check voids the advice of the one before, even if this start fails further down.
    mode.state.pending_ticket = 0;
    card_sync_on = mode.state.enabled;
  }
  obs_source_t* card = mode.card_source_get();
  if (card == nullptr) return error("nocard", "Pick your capture card first.");
  // With card sync off the picture is left as it is; the finish then allows for the delay it
  // finds.
  if (card_sync_on && !card_check_picture_off(mode, card)) {
    obs_source_release(card);
    if (mode.on_air_now().any())
      return error("onair",
                   "OBS is on air. Close the Korvanel projector and stop active outputs before running Check sync.");
    return error("delay", "Could not safely turn off the existing picture delay.");
  }
  card_taps_renew(mode);
  auto rec = std::make_shared<CheckRecording>();
  // The sound delay and the card's identity are noted now, because the finish rejects a
  // measurement if either changed in between.
  rec->snapshot = mode.sound_delay();
  card_identity_key(card, &rec->identity_key);
  if (obs_source_t* kv = dorezo_source_get()) {
    rec->sync_offset_ns = obs_source_get_sync_offset(kv);
    rec->kv_active = obs_source_active(kv);
    obs_source_release(kv);
  }
  obs_audio_info ai{};
  rec->rate = obs_get_audio_info(&ai) ? static_cast<int>(ai.samples_per_sec) : 48000;
  // 15 s at 48000 Hz makes 720000 samples for each of the two buffers. They are allocated here, so
  // the audio callbacks never have to grow them.
  rec->capacity = static_cast<std::int64_t>(secs) * rec->rate;
  rec->mix.assign(static_cast<std::size_t>(rec->capacity), 0.0f);
  rec->tap.assign(static_cast<std::size_t>(rec->capacity), 0.0f);
  rec->luma_times.assign(kLumaCapacity, 0);
  rec->luma_values.assign(kLumaCapacity, 0.0);
  // Holds raw pointers into the two vectors, which therefore must not be resized while the
  // recording lives.
  rec->luma = LumaSeries{rec->luma_times.data(), rec->luma_values.data(), 0};
  rec->frames_at_start = frames_now();
  const std::string name = str_of(obs_source_get_name(card));
  // From here the card must not be released in this function; the recording's destructor does it.
  rec->source = card;  // the recording keeps the reference
  std::shared_ptr<CheckRecording> old;
  {
    std::lock_guard<std::mutex> lock(mode.mutex);
    old = std::move(mode.state.recording);
    mode.state.recording = rec;
    mode.state.check_running = true;
    // Ten seconds beyond the recorded length: a check of 15 s has its deadline 25 s from now.
    mode.state.check_deadline_ns = static_cast<std::int64_t>(mode.clock().mono_ns()) + (secs + 10ll) * kSecond;
    mode.state.cancel_sent = false;
  }
  old.reset();
  card_check_mix_begin(mode);
  kvplugin::plugin_log_at(LOG_INFO, "card sync: recording \"%s\" + Korvanel sound for up to %d s", name.c_str(), secs);
  std::string out = "{\"t\":\"card.started\",\"source\":";
  json_quote(&out, name.c_str());
  return out + "}";
}

std::string card_check_finish(CardMode& mode, const std::string& request) {
  obs_data_t* req = obs_data_create_from_json(request.c_str());
  const double extra = req && obs_data_has_user_value(req, "extra_ms") ? obs_data_get_double(req, "extra_ms") : -8.0;
  // Missing counts as true. It only decides whether an in-sync result is recorded with
  // card_lag_record.
  const bool apply = !(req && obs_data_has_user_value(req, "apply")) || obs_data_get_int(req, "apply") != 0;
  obs_data_release(req);

  std::shared_ptr<CheckRecording> rec;
  double taken_ms = 0;
  bool taken = false;
  {
    std::lock_guard<std::mutex> lock(mode.mutex);
    if (!mode.state.check_running || !mode.state.recording) return error("idle", "No check running.");
    // Once moved out, the recording belongs to this thread alone and the slow analysis below runs
    // without the lock. A second finish finds nothing and answers idle.
    rec = std::move(mode.state.recording);
    mode.state.check_running = false;
    mode.state.check_deadline_ns = 0;
    mode.state.cancel_sent = false;
    taken = mode.state.check_pic.ms > 0;
    taken_ms = static_cast<double>(mode.state.check_pic.ms);
  }
  // Beeps from both recordings, flashes from the card picture.
  const std::vector<std::int64_t> mix_beeps = onsets_of(beep_onsets, rec->mix, rec->mix_end, rec->rate, rec->mix_start);
  std::vector<std::int64_t> tap_beeps;
  if (rec->tap_start != 0 && rec->tap_end > 0)
    tap_beeps = onsets_of(beep_onsets, rec->tap, rec->tap_end, rec->rate, rec->tap_start);
  // A second detector's count, which goes into the log and the diag part only and has no say in
  // the verdict.
  const int beeps_2ms =
      static_cast<int>(onsets_of(detect_beep_edges, rec->mix, rec->mix_end, rec->rate, rec->mix_start).size());
  std::vector<std::int64_t> flashes(kOnsetMax);
  flashes.resize(std::max(0, detect_flash_onsets(rec->luma.times, rec->luma.values, rec->luma.count, flashes.data(),
                                                 kOnsetMax)));
  const LumaSeries& luma = rec->luma;
  // Zero point of the diag lists: the first mix block, or the first picture sample if no sound
  // came.
  const std::int64_t base = rec->mix_start != 0 ? rec->mix_start : (luma.count > 0 ? luma.times[0] : 0);
  // Samples sharing a time belong to one OBS frame: times 10, 10 and 26 are three samples but two
  // frames.
  int obs_frames = 0;
  for (int i = 0; i < luma.count; ++i)
    if (i == 0 || luma.times[i] != luma.times[i - 1]) ++obs_frames;
  const double frames_s =
      luma.count >= 2 ? static_cast<double>(luma.times[luma.count - 1] - luma.times[0]) / 1e9 : 0.0;
  const int frames = luma.count;
  const double sync_ms = static_cast<double>(rec->sync_offset_ns) / 1e6;
  const bool kv_active = rec->kv_active;
  const std::uint32_t indirect = rec->tap_indirect;
  const std::string key_at_start = rec->identity_key;
  const SoundDelaySnapshot start_delay = rec->snapshot;
  const double share = rendered_share(rec->frames_at_start, frames_now());
  // Taken before the recording is dropped, since its reference may be the last one.
  obs_source_t* card = obs_source_get_ref(rec->source);
  rec.reset();
  mode.check.sound_restore(mode, 0);

  CuePairResult res = cue_pairs_measure(mix_beeps, flashes, extra);
  int matched = 0;
  const double t2m = tap_minus_mix(mix_beeps, tap_beeps, &matched);
  const char* src = "mix";
  int beeps = static_cast<int>(mix_beeps.size());
  const int mix_kept = res.beeps_kept;
  // The source's own sound steps in only when the mix failed and each tapped block was stamped
  // near OBS's clock. It replaces the mix result if it succeeds or at least uses more pairs.
  if (!res.ok && !tap_beeps.empty() && indirect == 0) {
    CuePairResult res2 = cue_pairs_measure(tap_beeps, flashes, extra);
    if (res2.ok || res2.used > res.used) {
      res = res2;
      src = "kv_source";
      beeps = static_cast<int>(tap_beeps.size());
    }
  }
  if (!res.ok) {
    if (!tap_beeps.empty() && indirect > 0)
      res.why =
          "Korvanel's sound is not in your program mix, and its own timing could not be read. Show the Korvanel sound "
          "source in your program scene and try again.";
    else if (beeps == 0)
      res.why = "no beeps came through the Korvanel sound: is the gaming PC sending, with its volume up?";
    else if (flashes.empty())
      res.why = "the capture card picture never flashed: is the card showing the gaming PC's screen?";
  }
  // Whatever else went wrong, a measurement OBS fell behind in says nothing.
  if (share < kRenderedShareMin) {
    res.ok = false;
    res.why = rendered_short_text(share);
  }
  // Has to be read before the restore near the end, so that the picture delay is the one the
  // recording was made under.
  const DelayNow now = card_delay_now(card);
  const double p0 = now.picture_ms, m = now.sound_ms;
  const double t = taken ? taken_ms : p0;
  // n is the offset with no delay on either side, d what remained under the delays set before the
  // check. Measuring 20 ms with a 100 ms picture delay in place gives n = 120 and d = 20; with
  // that delay taken off, the check measures 120 and again gets n = 120, d = 20.
  const double n = res.d_ms + p0 - m;
  const double d = n - t + m;
  CheckPlan plan = check_plan(n);
  // From here each test applies only while the result still stands, so the first reason found is
  // the one reported.
  if (!plan.in_range && res.ok) {
    res.ok = false;
    res.why = format("The required %.0f ms correction exceeds this source's delay range.", n);
  }
  std::string key_now;
  card_identity_key(card, &key_now);
  if (res.ok && key_now != key_at_start) {
    res.ok = false;
    res.why = "The capture card mode changed during the check.";
  }
  const SoundDelaySnapshot delay_now = mode.sound_delay();
  const bool same_stream = delay_now.session_id == start_delay.session_id &&
                           delay_now.pc_generation == start_delay.pc_generation &&
                           delay_now.feed_round == start_delay.feed_round;
  // Both delays must be known and at most 8 ms apart: 60 and 67 pass, 60 and 70 don't.
  const bool stable = same_stream && start_delay.delay_ms > 0 && delay_now.delay_ms > 0 &&
                      std::abs(start_delay.delay_ms - delay_now.delay_ms) <= 8;
  const int sound_delay_ms = stable ? delay_now.delay_ms : 0;
  // A delay unknown at the start, 0, doesn't fail the check as long as the stream is the same; the
  // reply then carries 0 as the sound delay.
  if (res.ok && (!same_stream || (start_delay.delay_ms > 0 && !stable))) {
    res.ok = false;
    res.why = "The gaming PC sound delay changed during the check. Try again after it stabilizes.";
  }
  const kvplugin::OnAirSnapshot air = mode.on_air_now();
  bool foreign = false;
  const std::string foreign_name = card ? foreign_delay_filter(card, &foreign) : std::string();
  bool card_sync_on = false;
  {
    std::lock_guard<std::mutex> lock(mode.mutex);
    card_sync_on = mode.state.enabled;
  }
  // Another delay filter fails the check only with card sync on. With it off the measurement
  // stands, and the filter reaches the verdict through the audit below.
  if (res.ok && card_sync_on && foreign) {
    res.ok = false;
    res.why = format("This capture card already has a delay filter (%s). Remove it or let Korvanel manage the delay.",
                     foreign_name.empty() ? "no name" : foreign_name.c_str());
  }
  if (res.ok && air.any()) {
    res.ok = false;
    res.why =
        "OBS went on air during the check (stream, recording, Virtual Camera, Replay Buffer, a Korvanel output or the "
        "Korvanel projector), so nothing was changed. Run it again after.";
  }
  if (res.why.size() > 159) res.why.resize(159);
  const FilterAudit audit = card_filter_audit(card);
  VerdictFacts facts;
  facts.have_cues = beeps > 0 && !flashes.empty();
  facts.measured = res.ok;
  facts.d_ms = d;
  facts.before_picture_ms = t;
  facts.foreign = audit.foreign > 0;
  facts.foreign_ms = audit.strongest_on && audit.strongest_ms > 0 ? audit.strongest_ms : 0;
  facts.foreign_off = !audit.strongest_on;
  facts.foreign_name = audit.strongest_name;
  obs_video_info ovi{};
  if (obs_get_video_info(&ovi)) facts.fps_num = ovi.fps_num, facts.fps_den = ovi.fps_den;
  facts.sound_ms = m;
  const CardVerdict v = card_verdict(facts);

  const bool in_sync = res.ok && v.verdict == kInSync;
  std::int64_t ticket = 0;
  // Only a measured offset that needs correcting gets a ticket. Other outcomes clear the pending
  // one, so older advice can't be applied after this check.
  if (res.ok && card && (v.verdict == kSoundLate || v.verdict == kSoundEarly)) {
    CardCheckResult r;
    r.verdict = v.verdict;
    r.sound_delay_ms = sound_delay_ms;
    r.raw_ms = n;
    r.spread_ms = res.spread_ms;
    r.plan_kind = plan.kind;
    r.plan_picture_ms = plan.picture_ms;
    r.plan_filter = plan.filter;
    r.plan_sound_ms = plan.sound_ms;
    r.plan_short_ms = plan.short_ms;
    ticket = mode.check_result_store(r);
    std::lock_guard<std::mutex> lock(mode.mutex);
    mode.state.synced = false;
  } else {
    {
      std::lock_guard<std::mutex> lock(mode.mutex);
      mode.state.pending_ticket = 0;
    }
    if (in_sync && apply && card)
      card_lag_record(mode, key_now, n, std::round(t), std::round(m), res.spread_ms, sound_delay_ms, card_sync_on);
  }
  // Puts the delay taken off at the start back, whatever the outcome, now that the readings that
  // need the bare card are done.
  card_filter_restore(mode, true);
  obs_source_release(card);

  // Empty when in sync, the verdict's line when measured but off, otherwise the reason of the
  // failure.
  const std::string why_text = !res.ok ? res.why : (in_sync ? std::string() : v.line);
  kvplugin::plugin_log_at(LOG_INFO,
                          "card sync: %d beeps, %d flashes over %d frames -> %s measured %+.1f ms (raw %+.1f; %d of %d "
                          "pairs, spread %.1f)%s%s",
                          beeps, static_cast<int>(flashes.size()), frames, res.ok ? "" : "FAILED:", d, n, res.used,
                          res.pairs, res.spread_ms, res.ok ? "" : " ", res.ok ? "" : res.why.c_str());
  const char* filter_name = plan.filter == kPlanFilterAsync ? "Video Delay (Async)"
                            : plan.filter == kPlanFilterRender ? "Render Delay"
                                                               : "";
  // Here ok means in sync, while measured further down tells whether the measurement itself
  // succeeded: a sound found 40 ms late gives ok false and measured true.
  std::string out = format(
      "{\"t\":\"card.result\",\"ok\":%s,\"applied\":%s,\"d_ms\":%.1f,\"d_raw_ms\":%.1f,\"used\":%d,\"pairs\":%d,"
      "\"spread_ms\":%.1f,\"beeps\":%d,\"flashes\":%d,\"frames\":%d,\"before\":{\"picture_ms\":%.0f,\"sound_ms\":%.0f},"
      "\"plan\":{\"picture_ms\":%d,\"filter\":\"%s\",\"sound_ms\":%d,\"short_ms\":%d}",
      tf(in_sync), tf(false), d, n, res.used, res.pairs, res.spread_ms, beeps, static_cast<int>(flashes.size()),
      frames, t, m, plan.picture_ms, filter_name, plan.sound_ms, plan.short_ms);
  out += ",\"why\":";
  json_quote(&out, why_text.c_str());
  out += format(",\"sound_delay_ms\":%d", sound_delay_ms);
  out += format(
      ",\"measured\":%s,\"enabled\":%s,\"advice\":{\"verdict\":%d,\"copy_ms\":%d,\"sound_offset_ms\":%d,\"short_ms\":%d,"
      "\"can_apply\":%s,\"ticket\":%lld,\"line\":",
      tf(res.ok), tf(card_sync_on), v.verdict, res.ok ? v.copy_ms : 0, res.ok ? v.sound_offset_ms : 0,
      res.ok ? v.short_ms : 0, tf(ticket > 0 && !foreign), static_cast<long long>(ticket));
  json_quote(&out, (!res.ok ? res.why : v.line).c_str());
  out += "}";
  out += format(",\"diag\":{\"beeps_2ms\":%d,\"beeps_kept\":%d,\"flashes_kept\":%d,\"obs_frames\":%d,\"frames_s\":%.2f,"
                "\"beep_ms\":[",
                beeps_2ms, res.beeps_kept, res.flashes_kept, obs_frames, frames_s);
  list_ms(&out, mix_beeps, base);
  out += "],\"flash_ms\":[";
  list_ms(&out, flashes, base);
  out += format("],\"src\":\"%s\",\"kv_in_mix\":%s,\"kv_sync_ms\":%.1f,\"mix_beeps\":%d,\"mix_kept\":%d,\"tap_beeps\":%d,"
                "\"tap_minus_mix_ms\":%.1f,\"tap_matched\":%d,\"tap_indirect\":%u,\"tap_beep_ms\":[",
                src, tf(kv_active), sync_ms, static_cast<int>(mix_beeps.size()), mix_kept,
                static_cast<int>(tap_beeps.size()), t2m, matched, indirect);
  list_ms(&out, tap_beeps, base);
  // Closes the list, the diag object and the whole reply; advice was closed before diag began.
  out += "]}}";
  kvplugin::plugin_log_at(LOG_INFO,
                          "card sync: diag beeps %d (2 ms detector %d), kept %d beeps / %d flashes, %d OBS frames in %d "
                          "callbacks",
                          beeps, beeps_2ms, res.beeps_kept, res.flashes_kept, obs_frames, frames);
  kvplugin::plugin_log_at(LOG_INFO,
                          "card sync: paired the %s (Korvanel sound %s the program mix; mix %d beeps, Korvanel source %d "
                          "beeps, tap-mix %+.1f ms over %d)",
                          std::string(src) == "kv_source" ? "Korvanel source's own sound" : "track-1 mix",
                          kv_active ? "is in" : "is NOT in", static_cast<int>(mix_beeps.size()),
                          static_cast<int>(tap_beeps.size()), t2m, matched);
  return out;
}

}  // namespace kvcard
