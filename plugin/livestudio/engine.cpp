/*
 * Sends OBS sources to a chosen monitoring device so that LIVE Studio can pick up the sound, and
 * puts the old settings back afterwards. Turning on saves the old device and monitoring modes to a
 * restore record before OBS is changed; turning off, a profile or collection switch, or a detected
 * echo plays that record back, and what can't be put back yet stays on file for a later try.
 * Commands and frontend events act directly, while ticks queue a recheck as a UI task. The sound
 * check listens to the device on its own thread, whose results are read after it is joined.
 */
#include "plugin/livestudio/engine.h"

#include <obs-frontend-api.h>

#include <cmath>
#include <cstdio>

namespace kvls {
namespace {

std::string quoted(std::string_view text) { return "\"" + kvplugin::json_escape(text) + "\""; }

std::string id_or_default(const std::string& id) { return id.empty() ? "default" : id; }

// An empty id and "default" both stand for the system's default device.
bool is_default(const Device& d) { return d.id.empty() || d.id == "default"; }

}  // namespace

// A 32-bit FNV-1a hash over ids and names in list order. An index into the list means something
// only together with this number, since adding, removing, renaming or reordering a device changes
// it.
std::uint32_t ls_devices_gen(const std::vector<Device>& devices) {
  std::uint32_t h = 2166136261u;
  const auto fold = [&h](unsigned char byte) { h = (h ^ byte) * 16777619u; };
  for (const Device& d : devices) {
    for (const std::string* text : {&d.id, &d.name}) {
      for (unsigned char c : *text) fold(c);
      // Closes each text with a byte that valid UTF-8 never contains, so id "ab" with name "c"
      // hashes differently from "a" with "bc".
      fold(255);
    }
  }
  // Keeps 0 out of use for a non-empty list. An "on" command without a generation reads as 0 and
  // so can't match one.
  if (!devices.empty() && h == 0) h = 1;
  return h;
}

// An empty list or an empty name proves nothing, so the answer is no. A yes makes retry_restore()
// treat the profile or collection as gone and act on the record without waiting for it.
bool name_missing_from(const std::vector<std::string>& list, const std::string& name) {
  if (list.empty() || name.empty()) return false;
  for (const std::string& entry : list)
    if (restore_flat(entry) == name) return false;
  return true;
}

Verdict ls_check_verdict(bool probe_ok, float source_db, float device_db, const std::string& name) {
  if (!probe_ok) return {"fail", "Korvanel couldn't listen to " + name + " on this PC. Check that it is still plugged in."};
  // Both limits are inclusive. A source at -30 dB with the device at -70 gives "missing"; a silent
  // source with the device at -20 gives "other".
  const bool source = source_db >= -50.0f, device = device_db >= -60.0f;
  if (source && device)
    return {"ok", "Korvanel's sound is playing on " + name + ". Now look at LIVE Studio's sound meter: it should move too."};
  if (source)
    return {"missing", "Korvanel's sound plays in OBS, but " + name +
                           " stayed silent. Check that this device is not muted in Windows on the Streaming PC."};
  if (device) return {"other", name + " has sound, but not from Korvanel. Anything else playing on this device also goes to your LIVE."};
  return {"quiet", "No sound came from your Gaming PC during the check. Play some game sound, then check again."};
}

// Destroying a joinable std::thread ends the program, so it is joined here. The cancel flag goes
// up first to let the probe return early.
LiveStudio::~LiveStudio() {
  check_cancel_.store(true);
  if (check_thread_.joinable()) check_thread_.join();
}

bool LiveStudio::pending() const {
  return record_.device_saved || !record_.sources.empty() || record_.vcam_by_us;
}

// Monitor-only sources are left alone whatever their kind. Own sources count even while inactive,
// microphones only while active.
bool LiveStudio::eligible(const Source& s) {
  if (s.monitoring == kMonitorOnly) return false;
  return s.kind == kKindOwn || (s.kind == kKindMic && s.active);
}

// A muted source gets no monitoring at all, any other is both monitored and kept in the output.
// OBS is called only when the mode differs, so repeated rechecks cost nothing.
void LiveStudio::route(const Source& s) {
  const std::int32_t wanted = s.muted ? kMonitorNone : kMonitorAndOutput;
  if (s.monitoring != wanted) host_.set_monitoring(s.uuid, wanted);
}

// --- entry points ---

void LiveStudio::task_tick() {
  // Uses the published copy of on_ and other atomics, and leaves the real work to a queued UI
  // task.
  if (!published_on_.load() && !check_busy_.load()) return;
  const std::int64_t now = host_.now_ms();
  if (now - last_tick_ms_.load() < 1000) return;
  last_tick_ms_.store(now);
  if (closing_.load()) return;
  // Going from 0 to 1 lets a single recheck wait in the queue, however many ticks and calls arrive
  // meanwhile.
  std::uint32_t expected = 0;
  if (task_queued_.compare_exchange_strong(expected, 1)) host_.queue_ui_task([this] { recheck_task(); });
}

// The same queueing without the one-second spacing, for callers that want a recheck soon.
void LiveStudio::task_queue() {
  if (!published_on_.load() || closing_.load()) return;
  std::uint32_t expected = 0;
  if (task_queued_.compare_exchange_strong(expected, 1)) host_.queue_ui_task([this] { recheck_task(); });
}

void LiveStudio::worker_stop() {
  // Set before the join, so nothing new is queued and a recheck already waiting returns without
  // doing anything.
  closing_.store(true);
  check_cancel_.store(true);
  if (check_thread_.joinable()) check_thread_.join();
}

void LiveStudio::frontend_event(int event) {
  switch (event) {
    case OBS_FRONTEND_EVENT_SCENE_COLLECTION_CHANGED:
    case OBS_FRONTEND_EVENT_PROFILE_CHANGED:
    case OBS_FRONTEND_EVENT_FINISHED_LOADING:
      // The switch is over, and the profile or collection now open may be the one a kept record is
      // waiting for.
      switching_.store(false);
      if (!closing_.load()) retry_restore();
      break;
    case OBS_FRONTEND_EVENT_SCENE_COLLECTION_LIST_CHANGED:
    case OBS_FRONTEND_EVENT_PROFILE_LIST_CHANGED:
      // A list change can mean that the saved profile or collection was deleted or renamed, which
      // also settles a kept record. During a switch this waits for the event that ends it.
      if (!closing_.load() && !switching_.load()) retry_restore();
      break;
    case OBS_FRONTEND_EVENT_EXIT:
    case OBS_FRONTEND_EVENT_SCRIPTING_SHUTDOWN:
      // Not turned off: the routed settings stay with OBS and the record on disk for the next start.
      closing_.store(true);
      check_cancel();
      published_on_.store(false);
      break;
    case OBS_FRONTEND_EVENT_VIRTUALCAM_STOPPED:
      if (closing_.load()) break;
      // The camera no longer counts as started here, so off() won't touch it if it is started
      // again by hand. The record is rewritten so the file says the same.
      vcam_started_ = false;
      if (on_ && record_.vcam_by_us) {
        record_.vcam_by_us = false;
        host_.restore_write(restore_text(record_));
      }
      break;
    case OBS_FRONTEND_EVENT_SCENE_COLLECTION_CHANGING:
    case OBS_FRONTEND_EVENT_PROFILE_CHANGING:
      // Comes before the switch, while the old profile and collection are still open, so both
      // halves of the record can be put back. The flag keeps a "state" command from retrying a
      // restore halfway through.
      switching_.store(true);
      check_cancel();
      if (on_) {
        on_ = false;
        put_back(true, true);
        stop_note(kSwitchStop);
      }
      published_on_.store(false);
      break;
    default:
      break;
  }
}

kvplugin::FeatureAnswer LiveStudio::command(std::string_view text) {
  kvplugin::FeatureAnswer answer;
  if (closing_.load()) {
    answer.json = error_json(kClosing);
    return answer;
  }
  const std::string line(text);
  // Seven characters plus the terminator fill the buffer. "on 2 12345 1" gives index 2, generation
  // 12345 and the camera asked for; a word alone leaves the defaults, and index -1 is refused by
  // on().
  char word[8] = {};
  int a = -1;
  unsigned b = 0;
  int c = 0;
  if (std::sscanf(line.c_str(), "%7s %d %u %d", word, &a, &b, &c) < 1) {
    answer.json = error_json(kUnknownCommand);
    return answer;
  }
  const std::string_view w = word;
  if (w == "state") {
    // Asking for the state also collects a finished check, so its verdict doesn't have to wait for
    // the next tick.
    check_finish();
    if (!on_ && pending() && !switching_.load()) retry_restore();
  } else if (w == "on") {
    check_cancel();
    std::string error;
    if (!on(a, b, c == 1, &error)) {
      answer.json = error_json(error);
      return answer;
    }
    check_state_ = 0;
    host_.log(LogLevel::info, std::string("[korvanel] LIVE Studio sound: on") + (c == 1 ? " (virtual camera asked)" : ""));
  } else if (w == "off") {
    check_cancel();
    off(true);
    check_state_ = 0;
    host_.log(LogLevel::info, "[korvanel] LIVE Studio sound: off, settings put back");
  } else if (w == "check") {
    std::string error;
    if (!check_start(&error)) {
      answer.json = error_json(error);
      return answer;
    }
  } else {
    answer.json = error_json(kUnknownCommand);
    return answer;
  }
  // Ticks look at this copy, so it must follow on_ after each command that went through.
  published_on_.store(on_);
  answer.ok = true;
  answer.json = state_json();
  return answer;
}

std::string LiveStudio::error_json(std::string_view message) {
  return "{\"t\":\"ls.error\",\"why\":" + quoted(message) + "}";
}

std::string LiveStudio::state_json() {
  // Refreshes the list and its generation together, so the index and gen in a later "on" refer to
  // exactly what this answer shows.
  devices_refresh();
  std::string out = std::string("{\"t\":\"ls.state\",\"on\":") + (on_ ? "true" : "false") +
                    ",\"gen\":" + std::to_string(gen_) + ",\"devices\":[";
  bool first = true;
  for (const Device& d : devices_) {
    out += first ? "{\"name\":" : ",{\"name\":";
    first = false;
    out += quoted(d.name);
    const std::string windows_default = d.id.empty() || d.id == "default" ? "" : host_.default_render_endpoint();
    // True for a device with its own id that differs from the Windows default. When the default
    // endpoint is unknown, no device gets it.
    const bool rec = !windows_default.empty() && windows_default != d.id;
    out += rec ? ",\"rec\":true}" : ",\"rec\":false}";
  }
  out += "]";
  if (on_) {
    out += ",\"device\":" + quoted(record_.set_name);
    // Tells that the monitoring device was changed in OBS after it was set here.
    const bool changed = id_or_default(host_.monitoring_device().id) != record_.set_id;
    out += std::string(",\"device_changed\":") + (changed ? "true" : "false");
    out += std::string(",\"vcam\":") + (host_.vcam_active() ? "true" : "false");
    out += ",\"monitor_only\":[";
    bool first_name = true;
    for (const Source& s : host_.list_sources()) {
      // Lists the audible sources that eligible() passes over because they are set to monitor
      // only.
      if (s.monitoring != kMonitorOnly || !s.active || s.muted) continue;
      if (!first_name) out += ",";
      first_name = false;
      out += quoted(s.name);
    }
    out += "]";
  }
  out += std::string(",\"leftover\":") + (!on_ && pending() ? "true" : "false");
  if (!on_ && !stop_text_.empty()) out += ",\"stopped\":" + quoted(stop_text_);
  static const char* const states[] = {"idle", "running", "done"};
  out += ",\"check\":{\"state\":\"";
  out += states[check_state_];
  out += "\"";
  if (check_state_ == 2) {
    out += ",\"code\":\"";
    out += verdict_.code;
    out += "\",\"text\":" + quoted(verdict_.text);
  }
  out += "}}";
  return out;
}

// --- the engine ---

void LiveStudio::devices_refresh() {
  devices_ = host_.monitoring_devices();
  gen_ = ls_devices_gen(devices_);
}

bool LiveStudio::on(std::int32_t index, std::uint32_t gen, bool vcam_asked, std::string* error) {
  stop_text_.clear();
  // Old settings still waiting must go back first. A new record would overwrite them, and the
  // values read from OBS now could be the routed ones.
  if (pending() && !on_) retry_restore();
  if (pending() && !on_) {
    const bool collection = !record_.sources.empty();
    *error = "Korvanel still has to put back your old OBS sound settings from the \"" +
             (collection ? record_.collection : record_.profile) +
             (collection ? "\" scene collection." : "\" profile.") + " Open it in OBS once, then try again.";
    return false;
  }
  // The sign is tested before the cast, as -1 would otherwise turn into a huge index.
  if (gen != gen_ || index < 0 || static_cast<std::size_t>(index) >= devices_.size()) {
    *error = kListChanged;
    return false;
  }
  const Device device = devices_[static_cast<std::size_t>(index)];
  // The generation only proves that the caller saw the last list read; the device may have been
  // unplugged since, so OBS is asked again.
  bool present = false;
  for (const Device& d : host_.monitoring_devices()) present = present || d == device;
  if (!present) {
    *error = kDeviceGone;
    return false;
  }
  // Without a place to report doubt, a merely possible echo also refuses the start.
  std::string echo = echo_check(device, host_.list_sources(), nullptr);
  if (!echo.empty()) {
    *error = echo;
    return false;
  }
  // Puts the old settings back before the sources are read, so the new record saves the user's
  // modes and not the routed ones. False keeps a camera started here running through a change of
  // device.
  if (on_) off(false);
  const std::vector<Source> sources = host_.list_sources();

  Restore next = ls_record_init();
  next.profile = host_.current_profile();
  next.collection = host_.current_collection();
  next.device_saved = true;
  const Device before = host_.monitoring_device();
  next.before_id = before.id.empty() ? "default" : before.id;
  next.before_name = before.id.empty() ? "Default" : before.name;
  next.set_id = device.id;
  next.set_name = device.name;
  // Remembers the other profiles that exist now. If the saved one is gone later, retry_restore()
  // uses them to tell a rename from a switch to another profile.
  const std::string here = restore_flat(next.profile);
  for (const std::string& p : host_.profiles())
    if (restore_flat(p) != here) next.peers.push_back(restore_flat(p));
  for (const Source& s : sources)
    if (eligible(s)) next.sources.push_back({s.uuid, s.monitoring});
  // Has to reach the disk before anything changes in OBS. If OBS ends unexpectedly after this, the
  // next start still finds what to put back.
  if (!host_.restore_write(restore_text(next))) {
    *error = kSaveFailed;
    stop_note("");
    return false;
  }
  record_ = next;
  if (!host_.set_monitoring_device(device)) {
    host_.restore_delete();
    record_ = ls_record_init();
    *error = "OBS couldn't use " + device.name + ". Pick another device.";
    stop_note("");
    return false;
  }
  // Sources are routed only now, after OBS has accepted the device, so none of them is sent to the
  // old one.
  on_ = true;
  soft_echo_seen_ = false;
  for (const Source& s : sources)
    if (eligible(s)) route(s);
  // A camera that was already running without being started here is never claimed, so off() won't
  // stop it. The record is written before the camera is started.
  const bool running = host_.vcam_active();
  if (!running) vcam_started_ = false;
  if (vcam_started_ || (vcam_asked && !running)) {
    vcam_started_ = true;
    record_.vcam_by_us = true;
    host_.restore_write(restore_text(record_));
    if (!running) host_.vcam_set(true);
  }
  return true;
}

void LiveStudio::off(bool by_user) {
  if (by_user) stop_text_.clear();
  if (!on_) return;
  on_ = false;
  put_back(true, true);
  if (!by_user || !vcam_started_) return;
  if (host_.vcam_active()) {
    // A non-empty reason means the picture is still in use, so the camera is left running and the
    // text explains why.
    const std::string reason = host_.picture_out();
    if (!reason.empty()) {
      stop_text_ = "Sound is off. Korvanel left the OBS Virtual Camera running because " + reason +
                   ". When you are not live, stop it in OBS.";
    } else {
      vcam_started_ = false;
      host_.vcam_set(false);
    }
  } else {
    vcam_started_ = false;
  }
}

// Puts back the half of the record that belongs to the open profile, the open collection, or both.
// With only the collection open, the source modes go back and the old device stays on file.
void LiveStudio::put_back(bool profile_ok, bool collection_ok) {
  if (collection_ok && !record_.sources.empty()) {
    const std::vector<Source> sources = host_.list_sources();
    // Sources that no longer exist are skipped, and one switched to monitor only since then keeps
    // that mode. The list is cleared either way, so each source gets one attempt.
    for (const SavedSource& saved : record_.sources)
      for (const Source& s : sources)
        if (s.uuid == saved.uuid && s.monitoring != saved.monitoring && s.monitoring != kMonitorOnly)
          host_.set_monitoring(s.uuid, saved.monitoring);
    record_.sources.clear();
  }
  if (profile_ok && record_.device_saved) {
    bool kept = false;
    // The device is changed back only if it is still the one set here; another choice made in OBS
    // since then stands.
    if (id_or_default(host_.monitoring_device().id) == record_.set_id) {
      // A device OBS refuses now stays saved (with the file), so a later try can still put it back.
      kept = !host_.set_monitoring_device({record_.before_id, record_.before_name});
      if (kept) host_.log(LogLevel::warning, "[korvanel] LIVE Studio sound: OBS refused the old monitoring device; kept to try again");
    }
    record_.device_saved = kept;
  }
  record_.vcam_by_us = false;
  // The file lives as long as something is left to restore and then holds just that remainder.
  if (record_.device_saved || !record_.sources.empty()) {
    host_.restore_write(restore_text(record_));
  } else {
    host_.restore_delete();
    record_ = ls_record_init();
  }
}

void LiveStudio::retry_restore() {
  if (on_) return;
  // The file is read only when memory holds nothing to restore. An unreadable one leaves record_
  // as it was.
  if (!pending()) {
    std::string text;
    if (!host_.restore_read(&text)) return;
    Restore parsed;
    if (!restore_parse(text, &parsed)) return;
    record_ = parsed;
  }
  const std::string current = host_.current_profile();
  const bool profile_gone = name_missing_from(host_.profiles(), record_.profile);
  // With the saved profile "Live" gone and "Game" among its peers, being in "Game" now means the
  // old device belonged elsewhere, so it is dropped. A current name that isn't a peer is taken for
  // "Live" renamed, and its device is put back.
  if (profile_gone)
    for (const std::string& peer : record_.peers)
      if (restore_flat(current) == peer) record_.device_saved = false;
  const bool profile_ok = current == record_.profile || profile_gone;
  const bool collection_ok =
      host_.current_collection() == record_.collection || name_missing_from(host_.collections(), record_.collection);
  put_back(profile_ok, collection_ok);
}

// Returns the reason why sending sound to this device would echo, or an empty string. Through
// uncertain it tells whether the Windows default was unknown, which recheck() tolerates for a
// while.
std::string LiveStudio::echo_check(const Device& device, const std::vector<Source>& sources, bool* uncertain) {
  const bool device_default = is_default(device);
  std::optional<std::string> windows_default;
  // Looks the Windows default up at most once per call, and only if a desktop source needs it.
  const auto endpoint = [&]() -> const std::string& {
    if (!windows_default) windows_default = host_.default_render_endpoint();
    return *windows_default;
  };
  std::string remembered;
  for (const Source& s : sources) {
    // Such a source echoes whatever device is picked, so it ends the search at once.
    if (s.kind == kKindObsItself) {
      if (uncertain) *uncertain = false;
      return "OBS's \"" + s.name +
             "\" records OBS itself, so sending Korvanel's sound out of OBS would echo. Remove that source or pick "
             "another app in it first.";
    }
    if (s.kind != kKindDesktop) continue;
    // Take a desktop source on "default" and a chosen device X: if Windows' default is X the echo
    // is sure, if it is Y there is none, and if it can't be read it is only possible.
    bool sure = false, maybe = false;
    if (s.device_id.empty() || s.device_id == "default") {
      if (device_default) sure = true;
      else if (endpoint().empty()) maybe = true;
      else sure = endpoint() == device.id;
    } else {
      sure = (!device_default && s.device_id == device.id) || (device_default && s.device_id == endpoint());
    }
    if (!sure && !maybe) continue;
    std::string text = "OBS's \"" + s.name + "\" listens to " + device.name +
                       ", so sending Korvanel's sound there would echo. Pick another device.";
    if (sure) {
      if (uncertain) *uncertain = false;
      return text;
    }
    // The search goes on, because a later source may turn the doubt into a certain echo.
    remembered = std::move(text);
  }
  if (uncertain) *uncertain = !remembered.empty();
  return remembered;
}

void LiveStudio::recheck() {
  if (!on_) return;
  const std::vector<Source> sources = host_.list_sources();
  bool uncertain = false;
  std::string text = echo_check({record_.set_id, record_.set_name}, sources, &uncertain);
  if (uncertain) {
    const std::int64_t now = host_.now_ms();
    // Starts the wait at the first doubtful recheck. Until kSoftEchoMs has passed the doubt is
    // ignored, and one clear result starts the count afresh, so a brief failure to read the
    // default doesn't cut the sound.
    if (!soft_echo_seen_) {
      soft_echo_seen_ = true;
      soft_echo_since_ = now;
    }
    if (now - soft_echo_since_ < kSoftEchoMs) text.clear();
  } else {
    soft_echo_seen_ = false;
  }
  if (!text.empty()) {
    // Cleared before the settings go back, so this state never counts as on while it is being
    // undone.
    on_ = false;
    put_back(true, true);
    stop_text_ = "Korvanel stopped sending sound to LIVE Studio: " + text;
    stop_note(stop_text_);
    return;
  }
  const std::size_t old_size = record_.sources.size();
  // Sources that turned up since the start are recorded with the mode they have now, before they
  // are routed.
  for (const Source& s : sources)
    if (eligible(s) && !saved_source_find(s.uuid)) record_.sources.push_back({s.uuid, s.monitoring});
  // If the record can't be saved, the new entries are taken off the end again. The loop below
  // routes only recorded sources, so the newcomers stay untouched until a later recheck succeeds.
  if (record_.sources.size() > old_size && !host_.restore_write(restore_text(record_)))
    record_.sources.resize(old_size);
  for (const Source& s : sources)
    if (eligible(s) && saved_source_find(s.uuid)) route(s);
}

void LiveStudio::recheck_task() {
  // Cleared before the work, so a trigger that arrives during this recheck can queue another one.
  task_queued_.store(0);
  if (closing_.load()) return;
  // Remembered to tell a stop made by recheck() itself, which needs the check cancelled and a line
  // in the log.
  const bool was_on = on_;
  recheck();
  if (was_on && !on_) {
    check_cancel();
    host_.log(LogLevel::warning,
              "[korvanel] LIVE Studio sound: off by itself, an OBS sound source now listens to that device; settings "
              "put back");
  }
  check_finish();
  published_on_.store(on_);
}

void LiveStudio::stop_note(const std::string& text) {
  // Changes the text only when a camera started here is still running; otherwise the reason set by
  // the caller stands.
  if (!vcam_started_ || !host_.vcam_active()) return;
  stop_text_ = (text.empty() ? std::string("Korvanel stopped sending sound to LIVE Studio.") : text) +
               " The OBS Virtual Camera is still running so your picture stays up. When you are not live, stop it in OBS.";
}

// The pointer leads into record_.sources and holds only until that list changes.
const SavedSource* LiveStudio::saved_source_find(const std::string& uuid) const {
  for (const SavedSource& s : record_.sources)
    if (s.uuid == uuid) return &s;
  return nullptr;
}

// --- the sound check ---

bool LiveStudio::check_start(std::string* error) {
  if (!on_) {
    *error = kPressSendFirst;
    return false;
  }
  if (check_state_ == 1) {
    *error = kCheckRunning;
    return false;
  }
  // Assigning to a std::thread that is still joinable ends the program, so an earlier one is
  // joined first.
  check_join();
  const Device current = host_.monitoring_device();
  const std::string id = current.id.empty() ? "default" : current.id;
  check_device_name_ = current.name.empty() ? "Default" : current.name;
  check_cancel_.store(false);
  check_done_.store(false);
  // -200 dB stands for silence on the meter side, while the device peak is a linear level starting
  // at 0. The plain fields are set before the thread exists, so they need no lock.
  source_peak_.store(-200.0f);
  device_peak_ = 0.0f;
  probe_ok_ = false;
  std::vector<std::string> uuids;
  // Only own sources that can be heard right now are metered; a muted or inactive one would say
  // nothing about the path.
  for (const Source& s : host_.list_sources())
    if (s.kind == kKindOwn && !s.muted && s.active) uuids.push_back(s.uuid);
  host_.meters_attach(uuids, &source_peak_);
  check_state_ = 1;
  check_busy_.store(true);
  try {
    // The id is copied into the thread, as the local one is gone once this function returns.
    check_thread_ = std::thread([this, id] {
      float peak = 0.0f;
      bool ok = false;
      // An exception leaving a thread function would end OBS with it, so each one is caught here.
      try {
        ok = host_.peak_probe(id, check_cancel_, kCheckMs, &peak);
      } catch (...) {
        ok = false;  // a probe that failed this way is a device that could not be listened to
      }
      // Both results are written before the done flag. check_finish() reads them only after seeing
      // the flag and joining.
      device_peak_ = peak;
      probe_ok_ = ok;
      check_done_.store(true);
    });
  } catch (...) {
    // Starting a thread can itself throw. The meters and both busy marks are undone so the next
    // try begins from idle.
    host_.meters_detach();
    check_state_ = 0;
    check_busy_.store(false);
    *error = "Korvanel couldn't start the sound check. Try again.";
    return false;
  }
  return true;
}

void LiveStudio::check_join() {
  if (check_thread_.joinable()) check_thread_.join();
}

void LiveStudio::check_finish() {
  // With the done flag up the thread is at its end, so the join below doesn't hold up the UI.
  if (check_state_ != 1 || !check_done_.load()) return;
  check_join();
  host_.meters_detach();
  // Turns the linear peak into decibels, 0.1 to -20 and 0.01 to -40. Zero has no logarithm and
  // becomes -200, far below both limits.
  const float device_db = device_peak_ > 0.0f ? 20.0f * std::log10(device_peak_) : -200.0f;
  verdict_ = ls_check_verdict(probe_ok_, source_peak_.load(), device_db, check_device_name_);
  check_state_ = 2;
  check_busy_.store(false);
  host_.log(LogLevel::info, std::string("[korvanel] LIVE Studio sound check: ") + verdict_.code);
}

// Waits until the probe returns, then goes back to idle without a verdict. The meters are detached
// after the join, and results from the cancelled run are not used.
void LiveStudio::check_cancel() {
  if (check_state_ != 1) return;
  check_cancel_.store(true);
  check_join();
  host_.meters_detach();
  check_state_ = 0;
  check_busy_.store(false);
}

}  // namespace kvls
