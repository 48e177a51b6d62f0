/*
 * Keeps a capture card's picture and sound in step while the sound delay of the other PC changes.
 * card_check_apply writes a measured correction and card_lag_record turns it into a card lag;
 * card_sync_follow then adds new sound delays to that picture once sustained_change reports a
 * settled move. The cancel, watchdog and frontend event functions end a running check and put the
 * held picture filter back through card_filter_restore; what can't be put back yet stays recorded
 * for a later follow run or scene collection. Shared state sits in mode.state under mode.mutex,
 * which is not recursive, so OBS calls, delay writes, logging and functions here that lock for
 * themselves run after it is released.
 */
#include "plugin/card/card_follow.h"

#include <obs-frontend-api.h>
#include <obs.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "plugin/card/card_mode.h"
#include "plugin/card/card_sync.h"
#include "plugin/card/json_text.h"
#include "plugin/core/obs_compat.h"
#include "plugin/core/plugin_log.h"

namespace kvcard {
namespace {

// Ten minutes in nanoseconds, compared with the age of a check result on the monotonic clock.
constexpr std::int64_t kResultLifeNs = 600'000'000'000ll;
// Used twice: Apply refuses a result when the sound delay has moved by more than this since the
// check, and the follow task writes no delay for a correction smaller than this.
constexpr double kFreshDelayGapMs = 8.0;
constexpr double kFollowRangeMs = 10000.0;
constexpr double kOutlierMs = 15.0;
constexpr double kStillMs = 0.25;
// Must be at least the larger sample count in sustained_change (9 for a downward move), because
// the window is read back from the ring modulo this size.
constexpr std::uint32_t kRing = 9;

const char* tf(bool b) { return b ? "true" : "false"; }

// `code` is pasted into the JSON as it is, so it must need no escaping; `why` goes through
// json_quote and may hold any text.
std::string error(const char* code, const char* why) {
  std::string out = std::string("{\"t\":\"card.error\",\"code\":\"") + code + "\",\"why\":";
  json_quote(&out, why);
  return out + "}";
}

constexpr char kOnAirWhy[] =
    "Nothing was changed: you are live, recording or using the virtual camera. Try again when you stop.";

}  // namespace

// The negated tests also turn away NaN. From a reference of 100 ms, 115 and 70 are not enough,
// while 116 and 69 are.
bool delay_moved_enough(double reference, double present) {
  if (!(reference > 0) || !(present > 0)) return false;
  return present - reference > 15.0 || reference - present > 30.0;
}

DelaySample delay_sample(const SoundDelaySnapshot& s) {
  return DelaySample{static_cast<double>(s.delay_ms), s.session_id, s.pc_generation, s.feed_round};
}

// Call it once per new sample. `out` is written only when the result is true, and the history is
// emptied whenever a settled mean has been judged, so the next move starts from no samples. An
// upward move needs at least 7 samples and a downward one at least 11: the full window first, then
// two more that keep the mean still.
bool sustained_change(ChangeHistory& h, bool armed, double reference, double lag, const DelaySample& sample,
                      double* out) {
  const double d = sample.delay_ms;
  // One sample back within the threshold throws the whole history away, so a short spike can't add
  // up with a later one.
  if (!armed || !std::isfinite(d) || d <= 0 || reference <= 0 || !delay_moved_enough(reference, d)) {
    h = ChangeHistory{};
    return false;
  }
  const bool up = d > reference;
  // Samples count together only if they share the reference, the lag, the receiver run and the
  // direction. Any difference starts a new history, which this same sample then opens.
  if (h.count > 0 && (h.reference != reference || h.lag != lag || h.session_id != sample.session_id ||
                      h.pc_generation != sample.pc_generation || h.feed_round != sample.feed_round || h.up != up))
    h = ChangeHistory{};
  if (h.count == 0) {
    h.reference = reference;
    h.lag = lag;
    h.session_id = sample.session_id;
    h.pc_generation = sample.pc_generation;
    h.feed_round = sample.feed_round;
    h.up = up;
  }
  h.ring[h.count % kRing] = d;
  ++h.count;
  // A falling delay has to prove itself for longer: 9 samples against 5 for a rising one.
  const std::uint32_t need = up ? 5 : 9;
  if (h.count < need) return false;
  double last[kRing];
  // Copies the newest `need` samples, oldest first. With count 12 and need 5 the slots are 7, 8,
  // 0, 1 and 2.
  for (std::uint32_t i = 0; i < need; ++i) last[i] = h.ring[(h.count - need + i) % kRing];
  double sorted[kRing];
  std::copy(last, last + need, sorted);
  std::sort(sorted, sorted + need);
  const double median = sorted[need / 2];
  double sum = 0;
  // A sample more than 15 ms from the median counts as the median, so the divisor stays `need`.
  // For 120, 121, 160, 120, 119 the median is 120, the 160 counts as 120 and the mean is 120.
  for (std::uint32_t i = 0; i < need; ++i) sum += std::fabs(last[i] - median) > kOutlierMs ? median : last[i];
  const double t = sum / need;
  // The first full window has no earlier mean to compare with, so it only sets the anchor.
  if (h.count == need) {
    h.last_mean = t;
    h.settle = 0;
    return false;
  }
  // Still moving while the mean changes by more than 0.25 ms, either way: a delay that jumps
  // back and forth never counts as settled.
  const bool moving = std::fabs(t - h.last_mean) > kStillMs;
  if (moving) {
    h.last_mean = t;
    h.settle = 0;
    return false;
  }
  // last_mean is left alone while the mean is still, so both confirming windows are measured
  // against the same anchor and a slow drift can't slip through in small steps.
  if (++h.settle < 2) return false;
  const bool moved = t > 0 && delay_moved_enough(reference, t);
  if (moved) *out = t;
  h = ChangeHistory{};
  return moved;
}

// The lag is the sound delay minus the raw correction: a delay of 200 ms and a correction of 50 ms
// give a lag of 150 ms. When the sound delay later settles at 230 ms, the follow task gets 230 -
// 150 = 80 ms. Takes the mutex itself, so call it unlocked.
void card_lag_record(CardMode& mode, const std::string& key, double raw_ms, double picture_ms, double sound_ms,
                     double spread_ms, double sound_delay_ms, bool card_sync_on) {
  bool known = false;
  double lag = 0;
  {
    std::lock_guard<std::mutex> lock(mode.mutex);
    CardModeState& s = mode.state;
    s.synced = true;
    s.picture_ms = picture_ms;
    s.sound_ms = sound_ms;
    s.spread_ms = spread_ms;
    s.d_ms = raw_ms;
    s.at = mode.now_s();
    // With card sync off only the result fields above change; a lag learned earlier stays as it
    // was.
    if (card_sync_on) {
      s.reference_delay = sound_delay_ms;
      // Without an identity key or a positive sound delay there is nothing to tie the lag to. It
      // is then marked unknown and set to 0, and nothing goes into the lag table.
      known = s.lag_known = !key.empty() && sound_delay_ms > 0;
      lag = s.lag = known ? sound_delay_ms - raw_ms : 0;
      s.reapply_pending = s.identity_pending = false;
      s.history = ChangeHistory{};
      s.lag_key = key;
      s.have_lat = known;
      s.lat_ms = lag;
      s.lat_delay_ms = sound_delay_ms;
      s.lat_mode = key;
      if (known) mode.lag_store_locked(key, lag);
    }
  }
  if (known)
    kvplugin::plugin_log_at(LOG_INFO,
                            "card sync: card lag %.0f ms at %s (Korvanel sound delay %d ms): followed automatically "
                            "from now on",
                            lag, key.c_str(), static_cast<int>(std::lround(sound_delay_ms)));
}

void card_sync_follow(CardMode& mode) {
  // Cleared before any state is read, so a change that comes in during this run can queue another
  // one.
  mode.follow_queued.exchange(0);
  const kvplugin::OnAirSnapshot air = mode.on_air_now();
  const bool closing = mode.closing.load();
  // Used on the exits where following makes no sense at the moment, so samples from before such a
  // gap are not joined with samples from after it.
  const auto clear_history = [&mode] {
    std::lock_guard<std::mutex> lock(mode.mutex);
    mode.state.history = ChangeHistory{};
  };
  if (closing || air.any()) {
    clear_history();
    // exchange returns the old value, which gives one log line per pause instead of one per run.
    if (!closing && !mode.paused_on_air.exchange(true))
      kvplugin::plugin_log_at(LOG_INFO,
                              "card sync: OBS on air (%s): automatic card sync is paused; nothing changes until OBS "
                              "is offline",
                              onair_text(air).c_str());
    return;
  }
  if (mode.paused_on_air.exchange(false))
    kvplugin::plugin_log_at(LOG_INFO,
                            "card sync: OBS offline again: automatic card sync may resume (at most one change per 60 s)");
  bool restore_pending = false, running = false, convert = false;
  {
    std::lock_guard<std::mutex> lock(mode.mutex);
    restore_pending = mode.state.filter_restore_pending;
    running = mode.state.check_running;
    convert = mode.state.async_convert_pending;
  }
  // The picture filter owed by an ended check comes back before anything is followed. While a
  // check runs the record is still in use and is left alone. A failed restore ends this run and
  // leaves the flag set for the next.
  if (restore_pending && !running) {
    const bool done = card_filter_restore(mode, true);
    std::lock_guard<std::mutex> lock(mode.mutex);
    mode.state.filter_restore_pending = !done;
    if (!done) return;
  }
  if (convert) card_async_convert(mode);
  const SoundDelaySnapshot snap = mode.sound_delay();
  const double d_now = snap.delay_ms;
  bool known = false, pending_identity = false;
  {
    std::lock_guard<std::mutex> lock(mode.mutex);
    // Read again because the restore and the conversion above ran without the lock.
    running = mode.state.check_running;
    known = mode.state.lag_known;
    pending_identity = mode.state.identity_pending;
  }
  if (running || (!known && !pending_identity)) return clear_history();
  obs_source_t* card = mode.card_source_get();
  if (!card) return clear_history();
  // Gives the card's reference back on every return below.
  struct Release {
    obs_source_t* s;
    ~Release() { obs_source_release(s); }
  } release{card};
  // A card sync filter that is switched off in OBS stops the following; it is not switched on
  // again from here.
  if (obs_source_t* ours = obs_source_get_filter_by_name(card, kCardSyncFilterName)) {
    const bool off = !obs_source_enabled(ours);
    obs_source_release(ours);
    if (off) return clear_history();
  }
  bool foreign = false;
  const std::string foreign_name = foreign_delay_filter(card, &foreign);
  if (foreign) {
    clear_history();
    // An unnamed filter gets a placeholder text, because an empty paused_for_filter means "not
    // paused". Keeping the shown name also limits the log to one line per filter name.
    const std::string shown = foreign_name.empty() ? "no name" : foreign_name;
    if (mode.paused_for_filter != shown) {
      mode.paused_for_filter = shown;
      kvplugin::plugin_log_at(LOG_INFO,
                              "card sync: automatic card sync is paused, nothing changes. This capture card already "
                              "has a delay filter (%s). Remove it or let Korvanel manage the delay.",
                              shown.c_str());
    }
    return;
  }
  if (!mode.paused_for_filter.empty()) {
    mode.paused_for_filter.clear();
    kvplugin::plugin_log_at(LOG_INFO,
                            "card sync: the other delay filter is gone from the capture card: automatic card sync may "
                            "resume");
  }
  std::string key;
  if (!card_identity_key(card, &key)) return clear_history();

  double target_delay = 0, lag = 0;
  bool reapply = false, go = false;
  {
    std::lock_guard<std::mutex> lock(mode.mutex);
    CardModeState& s = mode.state;
    // The saved lag is looked up once per request: the flag drops whether or not the table knows
    // this key, and the lag_known test below then decides.
    if (s.identity_pending) {
      s.identity_pending = false;
      if (mode.lag_lookup_locked(key)) s.synced = false;
    }
    if (!s.lag_known) {
      s.history = ChangeHistory{};
      return;
    }
    // The lag belongs to another card or mode and must not be used for this one. It is forgotten,
    // and the emptied `key` tells the code after the lock to log and save.
    if (key != s.lag_key) {
      s.synced = s.lag_known = s.reapply_pending = false;
      s.history = ChangeHistory{};
      s.lag_key.clear();
      go = false;
    } else {
      go = true;
    }
    if (go) {
      lag = s.lag;
      reapply = s.reapply_pending;
      // A saved lag is re-applied with the present sound delay at once, with no wait for it to
      // settle. While that delay is 0 the request stays pending and is tried on the next run.
      if (reapply) {
        s.history = ChangeHistory{};
        go = d_now > 0;
        target_delay = d_now;
      } else {
        go = sustained_change(s.history, true, s.reference_delay, s.lag, delay_sample(snap), &target_delay);
      }
      // Tested after the sample was taken in, so the history also fills while sync is off. A move
      // that settles then is passed over, but it is found again from new samples because
      // reference_delay has not changed.
      go = go && s.enabled && s.applied;
    } else {
      key.clear();
    }
  }
  if (key.empty()) {
    kvplugin::plugin_log_at(LOG_INFO,
                            "card sync: the capture card or mode changed. Select a calibrated mode or run Check sync "
                            "again.");
    mode.save();
    return;
  }
  if (!go) return;
  // Above zero the sound is late and the picture must wait; below zero the picture is late and the
  // sound must wait.
  const double n = target_delay - lag;
  if (!std::isfinite(n) || n < -kFollowRangeMs || n > kFollowRangeMs) {
    {
      std::lock_guard<std::mutex> lock(mode.mutex);
      // The refused delay becomes the new reference, so the same value doesn't bring this message
      // again on each run; only a further move does.
      mode.state.reference_delay = target_delay;
      mode.state.synced = mode.state.reapply_pending = false;
    }
    kvplugin::plugin_log_at(LOG_INFO, "card sync: the required %.0f ms correction exceeds this source's delay range", n);
    mode.save();
    return;
  }
  int picture = 0, sound = 0, short_ms = 0;
  // A correction under 8 ms leaves both at 0, and that is still written, which replaces an older
  // delay. Above it only one side is delayed. With the 500 ms picture limit, 620 ms gives a
  // picture delay of 500 and 120 ms left over.
  if (std::fabs(n) >= kFreshDelayGapMs) {
    const int rounded = static_cast<int>(std::lround(std::fabs(n)));
    if (n > 0) {
      picture = std::min(rounded, kRenderDelayMaxMs);
      short_ms = rounded - picture;
    } else {
      sound = rounded;
    }
  }
  bool ok = false;
  const int code = card_sync_write(mode, card, picture, sound, kAutomaticWrite,
                                   reapply ? "same card, same mode: saved card lag re-applied"
                                           : "Korvanel's sound delay moved (sustained)",
                                   nullptr, &ok);
  // State is left untouched here and on failure: a pending re-apply stays pending, and a sustained
  // move is measured again from the old reference.
  if (code == kHeldOnAir || code == kHeldByLimit) return;
  if (!ok) {
    kvplugin::plugin_log_at(LOG_INFO, "card sync: Korvanel's sound delay moved, but OBS couldn't change the card's delay");
    return;
  }
  if (short_ms > 0)
    kvplugin::plugin_log_at(LOG_INFO,
                            "card sync: the sound is %.0f ms late; Render Delay stops at 500 ms, so %d ms stay "
                            "uncorrected (the sound side can only delay the sound, which would make it later). Lower "
                            "Korvanel's sound delay or run Check sync again.",
                            n, short_ms);
  {
    // Recorded only after the write went through. The delay just used is the new reference for the
    // next move, and a capped picture delay does not count as synced.
    std::lock_guard<std::mutex> lock(mode.mutex);
    CardModeState& s = mode.state;
    s.reapply_pending = false;
    s.picture_ms = picture;
    s.sound_ms = sound;
    s.d_ms = n;
    s.synced = short_ms == 0;
    s.reference_delay = target_delay;
    s.lat_delay_ms = target_delay;
  }
  mode.save();
}

namespace {

// The record's card: by uuid, or by name when it has none.
obs_source_t* record_source(const PictureRecord& r) {
  // The caller owns the returned reference and must release it; null means the card was not found.
  if (!r.uuid.empty()) return kvcompat::source_by_uuid(r.uuid.c_str());
  return r.source.empty() ? nullptr : obs_get_source_by_name(r.source.c_str());
}

}  // namespace

// Works from a copy of the record so that the lock is free during OBS calls. A card sync filter
// already on the card is left as it is and counts as restored. A failed write keeps check_pic and
// sets filter_restore_pending, which makes the follow task try again.
bool card_filter_restore(CardMode& mode, bool restore) {
  PictureRecord held;
  {
    std::lock_guard<std::mutex> lock(mode.mutex);
    held = mode.state.check_pic;
  }
  const bool closing = mode.closing.load();
  obs_source_t* source = restore && held.ms > 0 ? record_source(held) : nullptr;
  // With the card gone or OBS closing, the record is also kept as lost_pic, to be offered again
  // after a scene collection change. The uuid is required because it is what finds the same card
  // later.
  if (restore && held.ms > 0 && (!source || closing) && !held.uuid.empty()) {
    std::lock_guard<std::mutex> lock(mode.mutex);
    mode.state.lost_pic = held;
  }
  obs_source_t* present = source ? obs_source_get_filter_by_name(source, kCardSyncFilterName) : nullptr;
  const bool missing = source && !present;
  obs_source_release(present);
  if (missing) {
    const SavedFilterState saved{held.enabled, held.index};
    bool ok = false;
    const int code = card_picture_write(mode, source, static_cast<int>(held.ms),
                                        held.automatic ? kAutomaticWrite : kCheckSyncWrite,
                                        "Check sync ended: restore the picture filter", &saved, &ok);
    if (code == kHeldOnAir || code == kHeldByLimit || !ok) {
      if (!ok) kvplugin::plugin_log_at(LOG_WARNING, "card sync: could not restore the picture filter; retry pending");
      obs_source_release(source);
      std::lock_guard<std::mutex> lock(mode.mutex);
      mode.state.filter_restore_pending = true;
      return false;
    }
  }
  obs_source_release(source);
  {
    std::lock_guard<std::mutex> lock(mode.mutex);
    mode.state.check_pic = PictureRecord{};
    mode.state.filter_restore_pending = false;
  }
  if (held.ms > 0 && !closing) mode.save();
  return true;
}

// Ends in one of three ways: the record is kept for later, dropped, or moved to check_pic and
// handed to card_filter_restore. A record below 1 ms is empty and ignored.
void card_lost_picture_restore(CardMode& mode, const PictureRecord& record) {
  if (record.ms < 1) return;
  obs_source_t* source = record_source(record);
  std::int64_t present = 0;
  if (obs_source_t* f = source ? obs_source_get_filter_by_name(source, kCardSyncFilterName) : nullptr) {
    obs_data_t* s = obs_source_get_settings(f);
    present = obs_data_get_int(s, "delay_ms");
    obs_data_release(s);
    obs_source_release(f);
  }
  const bool found = source != nullptr;
  obs_source_release(source);  // looked up again by the restore
  bool run = false, save_only = false;
  {
    std::lock_guard<std::mutex> lock(mode.mutex);
    CardModeState& s = mode.state;
    const bool held = s.check_pic.ms > 0;
    // A record whose card is missing is kept (found again by its uuid, or by its name when it
    // has none) for the next scene collection or start of OBS.
    if (!found || (held && !record.uuid.empty())) {
      s.lost_pic = record;
      return;
    }
    if (s.lost_pic.ms > 0 && s.lost_pic.uuid == record.uuid) s.lost_pic = PictureRecord{};
    if (!found || held) return;
    // A card that already has a picture delay keeps it, and a record above 9999 ms is not used.
    // Both only need the cleared lost_pic to be saved.
    if (record.ms > 9999 || present > 0) {
      save_only = true;
    } else {
      s.check_pic = record;
      // Makes the restore below go out as an automatic write instead of a Check sync write.
      s.check_pic.automatic = true;
      run = true;
    }
  }
  if (save_only) mode.save();
  if (run) card_filter_restore(mode, true);
}

// Also does its work when no check runs, since a held picture or sound mix may still need to go
// back. Clearing pending_ticket makes a finished result impossible to apply. With `restore` false
// a held picture record is only flagged, and a later follow run puts it back.
bool card_check_cancel(CardMode& mode, const char* reason, bool restore, int sound_mode) {
  bool was = false, taken = false;
  std::shared_ptr<CheckRecording> recording;  // freed outside the card mutex
  {
    std::lock_guard<std::mutex> lock(mode.mutex);
    was = mode.state.check_running;
    // Moving the pointer out lets the recording be destroyed when the function returns, after the
    // lock is gone.
    recording = std::move(mode.state.recording);
    mode.state.check_running = false;
    mode.state.check_deadline_ns = 0;
    mode.state.cancel_sent = false;
    mode.state.pending_ticket = 0;
    taken = mode.state.check_pic.ms > 0;
  }
  if (was) kvplugin::plugin_log_at(LOG_INFO, "card sync: check cancelled (%s)", reason);
  mode.check.sound_restore(mode, sound_mode);
  if (restore) {
    const bool done = card_filter_restore(mode, true);
    std::lock_guard<std::mutex> lock(mode.mutex);
    mode.state.filter_restore_pending = !done;
  } else if (taken) {
    std::lock_guard<std::mutex> lock(mode.mutex);
    mode.state.filter_restore_pending = true;
  }
  return was;
}

// Runs some time after it was queued, so it checks again that a check is running and that OBS is
// still on air.
void card_onair_cancel(CardMode& mode) {
  mode.onair_cancel_queued.exchange(0);
  bool running = false;
  {
    std::lock_guard<std::mutex> lock(mode.mutex);
    running = mode.state.check_running;
  }
  if (mode.closing.load() || !running) return;
  if (mode.on_air_now().any()) card_check_cancel(mode, "OBS went on air", true, 1);
}

void card_watchdog_timeout(CardMode& mode) {
  mode.timeout_queued.exchange(0);
  bool due = false;
  {
    std::lock_guard<std::mutex> lock(mode.mutex);
    const CardModeState& s = mode.state;
    mode.state.cancel_sent = false;
    // The deadline is tested again because the check may have ended or been replaced since this
    // was queued. A deadline of 0 means that none is set.
    due = s.check_running && s.check_deadline_ns != 0 &&
          static_cast<std::int64_t>(mode.clock().mono_ns()) >= s.check_deadline_ns;
  }
  if (mode.closing.load() || !due) return;
  card_check_cancel(mode, "nobody finished it in time: the sound mix is back as it was", true, 0);
}

// The order matters: first the pending result is made void, then closing is handled, then a
// running check is cancelled, and only after that are the records of the old or new scene
// collection touched.
void card_frontend_event(CardMode& mode, int event) {
  switch (event) {
    case OBS_FRONTEND_EVENT_STREAMING_STARTING:
    case OBS_FRONTEND_EVENT_STREAMING_STARTED:
    case OBS_FRONTEND_EVENT_RECORDING_STARTING:
    case OBS_FRONTEND_EVENT_RECORDING_STARTED:
    case OBS_FRONTEND_EVENT_REPLAY_BUFFER_STARTING:
    case OBS_FRONTEND_EVENT_REPLAY_BUFFER_STARTED:
    case OBS_FRONTEND_EVENT_VIRTUALCAM_STARTED:
    case OBS_FRONTEND_EVENT_SCENE_COLLECTION_CHANGING: {
      // A result measured before cannot be applied after.
      std::lock_guard<std::mutex> lock(mode.mutex);
      mode.state.pending_ticket = 0;
      break;
    }
    default:
      break;
  }
  if (event == OBS_FRONTEND_EVENT_EXIT || event == OBS_FRONTEND_EVENT_SCRIPTING_SHUTDOWN) {
    // Set before the cancel, so that the restore sees it, keeps the picture record as lost_pic and
    // skips its own save.
    mode.closing.store(true);
    bool busy = false;
    {
      std::lock_guard<std::mutex> lock(mode.mutex);
      busy = mode.state.check_running || mode.state.check_pic.ms > 0 || mode.state.check_mix.set();
    }
    if (busy) card_check_cancel(mode, "OBS is closing", true, 0);
    return;
  }
  bool running = false;
  {
    std::lock_guard<std::mutex> lock(mode.mutex);
    running = mode.state.check_running;
  }
  if (running) {
    switch (event) {
      case OBS_FRONTEND_EVENT_STREAMING_STARTING:
      case OBS_FRONTEND_EVENT_RECORDING_STARTING:
      case OBS_FRONTEND_EVENT_REPLAY_BUFFER_STARTING:
        card_check_cancel(mode, "OBS started an output", true, 2);
        break;
      case OBS_FRONTEND_EVENT_STREAMING_STARTED:
      case OBS_FRONTEND_EVENT_RECORDING_STARTED:
      case OBS_FRONTEND_EVENT_REPLAY_BUFFER_STARTED:
      case OBS_FRONTEND_EVENT_VIRTUALCAM_STARTED:
        card_check_cancel(mode, "OBS started an output", true, 1);
        break;
      case OBS_FRONTEND_EVENT_SCENE_COLLECTION_CHANGING:
        card_check_cancel(mode, "the scene collection changed", true, 0);
        break;
      default:
        break;
    }
  }
  // Comes after the cancel above, so mutes it may have left owed in the old collection are dropped
  // as well.
  if (event == OBS_FRONTEND_EVENT_SCENE_COLLECTION_CHANGING) {
    bool owed = false;
    {
      std::lock_guard<std::mutex> lock(mode.mutex);
      CardModeState& s = mode.state;
      owed = !s.mix_kv_mute_owed_uuid.empty() || !s.mix_card_mute_owed_uuid.empty();
      s.mix_kv_mute_owed_uuid.clear();
      s.mix_card_mute_owed_uuid.clear();
      s.mix_both_mute_owed = false;
    }
    if (owed) mode.dirty.exchange(1);
  }
  if (event == OBS_FRONTEND_EVENT_FINISHED_LOADING) mode.load();
  if (event == OBS_FRONTEND_EVENT_SCENE_COLLECTION_CHANGED) {
    // Copied under the lock, because the restore takes the same mutex. An empty record returns
    // there at once.
    PictureRecord lost;
    {
      std::lock_guard<std::mutex> lock(mode.mutex);
      lost = mode.state.lost_pic;
    }
    card_lost_picture_restore(mode, lost);
    mode.check.lost_mix_restore(mode);
  }
}

// Takes all its inputs first and then answers with the first reason that applies, so the user
// hears of a specific cause, such as a missing card, before the general "out of date".
std::string card_check_apply(CardMode& mode, const std::string& request) {
  const std::int64_t ticket = json_text_int(request.c_str(), "ticket", 0);
  CardCheckResult r;
  std::int64_t pending_ticket = 0;
  bool on = false, running = false;
  PictureRecord taken;
  {
    std::lock_guard<std::mutex> lock(mode.mutex);
    r = mode.state.pending;
    pending_ticket = mode.state.pending_ticket;
    on = mode.state.enabled;
    running = mode.state.check_running;
    taken = mode.state.check_pic;
  }
  obs_source_t* card = mode.card_source_get();
  struct Release {
    obs_source_t* s;
    ~Release() { obs_source_release(s); }
  } release{card};
  bool foreign = false;
  if (card) foreign_delay_filter(card, &foreign);
  std::string key;
  const bool have_key = card && card_identity_key(card, &key);
  const std::string uuid = card ? kvcompat::source_uuid(card) : "";
  const SoundDelaySnapshot snap = mode.sound_delay();
  const std::int64_t now = static_cast<std::int64_t>(mode.clock().mono_ns());
  // The sound delay is compared only if it was known both at the check and now. Measured at 200
  // ms, a result still holds at 208 and is stale at 209.
  const bool both_positive = r.sound_delay_ms > 0 && snap.delay_ms > 0;
  // The ticket, the card's uuid and its identity key must all match, so a result can't land on
  // another card or on the same card in another mode.
  const bool fresh = !running && pending_ticket != 0 && pending_ticket == ticket && r.card_uuid == uuid &&
                     have_key && r.identity_key == key && now - r.at_ns < kResultLifeNs &&
                     (!both_positive || std::abs(r.sound_delay_ms - snap.delay_ms) <= kFreshDelayGapMs);

  if (mode.on_air_now().any()) return error("onair", kOnAirWhy);
  if (!card) return error("nocard", "Pick your capture card in the Capture card section first.");
  if (!on)
    return error("off", "Korvanel card sync is off. Copy the value into OBS yourself, or turn card sync on to use Apply.");
  if (foreign)
    return error("foreign_delay",
                 "Your capture card already has its own delay filter. Korvanel never changes it: copy the value instead.");
  if (r.plan_kind == 2 && snap.delay_ms <= 0)
    return error("disconnected", "Your Gaming PC is disconnected. Connect it and run Check sync again.");
  if (!fresh) return error("stale", "This result is out of date. Run Check sync again.");
  if (obs_source_t* ours = obs_source_get_filter_by_name(card, kCardSyncFilterName)) {
    const bool off = !obs_source_enabled(ours);
    obs_source_release(ours);
    if (off)
      return error("filter_off", "Korvanel card sync is turned off in OBS. Enable the filter to apply a new correction.");
  }

  // Plan kind 1 delays the picture and kind 2 the sound. For any other kind both stay 0, and that
  // is written too.
  const int picture = r.plan_kind == 1 ? r.plan_picture_ms : 0;
  const int sound = r.plan_kind == 2 ? r.plan_sound_ms : 0;
  SavedFilterState saved_state;
  // A picture record held for this same card passes its enabled state and filter position to the
  // write.
  const bool pass_saved = taken.ms > 0 && taken.uuid == r.card_uuid;
  if (pass_saved) saved_state = SavedFilterState{taken.enabled, taken.index};
  bool ok = false;
  const int code = card_sync_write(mode, card, picture, sound, kCheckSyncWrite, "Check sync result (Apply)",
                                   pass_saved ? &saved_state : nullptr, &ok);
  bool picture_changed = false;
  {
    std::lock_guard<std::mutex> lock(mode.write_gate.mutex);
    picture_changed = mode.write_gate.picture_changed;
  }
  // OBS went on air between the two writes, so only the picture delay is in place. The real delays
  // are read back from the card and stored as not synced, the ticket is spent, and no lag is
  // recorded from a half-applied result.
  if (code == kHeldOnAir && picture_changed) {
    const DelayNow present = card_delay_now(card);
    {
      std::lock_guard<std::mutex> lock(mode.mutex);
      CardModeState& s = mode.state;
      if (pass_saved) s.check_pic = PictureRecord{};
      s.pending_ticket = 0;
      s.d_ms = r.raw_ms;
      s.picture_ms = present.picture_ms;
      s.sound_ms = present.sound_ms;
      s.synced = false;
    }
    mode.save();
    char buf[512];
    std::snprintf(buf, sizeof buf, "{\"t\":\"card.error\",\"code\":\"stale\",\"picture_ms\":%.0f,\"sound_ms\":%.6f,\"why\":",
                  static_cast<double>(present.picture_ms), present.sound_ms);
    std::string out = buf;
    std::snprintf(buf, sizeof buf,
                  "Only the picture delay was changed to its target (%.0f ms). OBS went on air before the final sound "
                  "adjustment. The current sound offset is %.6g ms. Run Check sync again when you are off air.",
                  static_cast<double>(present.picture_ms), present.sound_ms);
    json_quote(&out, buf);
    return out + "}";
  }
  // These refusals leave the ticket and the held record alone, so the same result can be applied
  // again as long as it is fresh.
  if (code == kHeldOnAir || code == kHeldByLimit) return error("onair", kOnAirWhy);
  if (!ok) return error("delay", "OBS couldn't add the delay to your capture card, so nothing was changed. Try again.");

  std::string why;
  {
    std::lock_guard<std::mutex> lock(mode.mutex);
    // Dropped now that the new delay is on; otherwise a later restore could work from the picture
    // delay held before it.
    if (pass_saved) mode.state.check_pic = PictureRecord{};
    mode.state.pending_ticket = 0;
    mode.state.applied = true;
  }
  // The cap left a remainder: 500 ms applied with 120 ms short means that 620 ms was needed. No
  // lag is recorded and the reply carries "ok" false next to "applied" true.
  if (r.plan_short_ms > 0) {
    char buf[320];
    std::snprintf(buf, sizeof buf,
                  "Your capture card needed %d ms of picture delay. OBS Render Delay stops at 500 ms, so 500 ms is on "
                  "and %d ms is still off. Lower Korvanel's sound delay, then run Check sync again.",
                  r.plan_picture_ms + r.plan_short_ms, r.plan_short_ms);
    why = buf;
    kvplugin::plugin_log_at(LOG_INFO,
                            "card sync: Check sync result capped: picture delay %d ms needed, Render Delay maximum "
                            "500 ms applied, %d ms uncorrected (not stored as synced)",
                            r.plan_picture_ms + r.plan_short_ms, r.plan_short_ms);
    std::lock_guard<std::mutex> lock(mode.mutex);
    mode.state.synced = false;
    mode.state.d_ms = r.raw_ms;
    mode.state.picture_ms = r.plan_picture_ms;
    mode.state.sound_ms = 0;
  } else {
    card_lag_record(mode, key, r.raw_ms, picture, sound, r.spread_ms, r.sound_delay_ms, on);
  }
  char buf[160];
  std::snprintf(buf, sizeof buf, "{\"t\":\"card.applied\",\"ok\":%s,\"applied\":true,\"picture_ms\":%d,\"sound_ms\":%d,\"why\":",
                tf(r.plan_short_ms <= 0), picture, sound);
  std::string out = buf;
  json_quote(&out, why.c_str());
  return out + "}";
}

}  // namespace kvcard
