/*
 * Follows OBS's frontend events to keep two things: why the main stream stopped, and the text
 * service.json should have when its profile closes. stream_settings_event sends profile events and
 * exit to the ServiceJsonGuard, which checks the file at open and again at close, and streaming
 * events to MainStreamReasons. The stop code comes by another way, the output's "stop" signal,
 * which is connected when a stream starts. That signal may arrive on another thread, so the
 * reasons sit behind a mutex, while the guard and the hooked output belong to the UI thread.
 */
#include "plugin/core/stream_settings.h"

#include <atomic>
#include <memory>

#include "platform/file.h"
#include "plugin/core/module_entry.h"
#include "plugin/core/obs_boundary.h"
#include "plugin/core/plugin_log.h"
#include "plugin/core/receiver_launch.h"
#include "receiver/core/crypto.h"
#include "receiver/core/files.h"
#include "receiver/core/secrets.h"

namespace kvplugin {
namespace {

// A text that may hold a stream key: zeroed before its storage goes.
struct Wiped {
  std::string text;
  ~Wiped() { kvcore::wipe_string(text); }
};

// Reads a file below 1 MiB; empty when missing, unreadable or larger.
std::string read_service_text(const std::string& path) {
  std::string text;
  // The limit is one byte below kServiceJsonMax, so a file of exactly 1,048,576 bytes already
  // counts as absent. After a failed read the text is cleared, so a partial one is not used.
  if (!kvcore::read_small_file(path, kServiceJsonMax - 1, &text)) text.clear();
  return text;
}

bool parses(const std::string& text) {
  obs_data_t* data = obs_data_create_from_json(text.c_str());
  // Releasing null is allowed, and the pointer is only compared afterwards, not followed.
  obs_data_release(data);
  return data != nullptr;
}

// The text with its "settings"/"key" blanked; empty when it does not parse.
std::string blank_key(std::string_view text) {
  // The parser needs a terminated string, which a string_view does not promise; the copy may hold
  // a key, hence Wiped.
  Wiped copy{std::string(text)};
  obs_data_t* data = obs_data_create_from_json(copy.text.c_str());
  std::string out;
  if (data) {
    obs_data_t* settings = obs_data_get_obj(data, "settings");
    if (settings) {
      obs_data_set_string(settings, "key", "");
      obs_data_release(settings);
      // settings refers to the object inside data, so the blanked key shows up here. The returned
      // text belongs to data and must be copied before data is released.
      const char* json = obs_data_get_json(data);
      if (json) out = json;
    }
    obs_data_release(data);
  }
  return out;
}

}  // namespace

std::string stop_reason_text(int code) {
  switch (code) {
    case OBS_OUTPUT_SUCCESS: return {};
    case OBS_OUTPUT_BAD_PATH: return "server address not found";
    case OBS_OUTPUT_CONNECT_FAILED: return "couldn't connect to the server";
    case OBS_OUTPUT_INVALID_STREAM: return "refused the stream key";
    case OBS_OUTPUT_DISCONNECTED: return "disconnected";
    case OBS_OUTPUT_UNSUPPORTED: return "doesn't accept these stream settings";
    case OBS_OUTPUT_ENCODE_ERROR: return "encoder error";
    default: return "stopped with an error";
  }
}

void MainStreamReasons::starting() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (std::string& r : reasons_) r.clear();
  started_ = by_user_ = false;
}

void MainStreamReasons::exit() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (int i = 1; i < kPlatformSlots; ++i) {
    names_[i].clear();
    reasons_[i].clear();
  }
}

// An unnamed slot 0 with the reason "disconnected" gives "Main stream: disconnected". The final
// cut can end the last entry in the middle of a word.
std::string MainStreamReasons::status_text() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string out;
  for (int i = 0; i < kPlatformSlots; ++i) {
    if (reasons_[i].empty()) continue;
    if (!out.empty()) out += "; ";
    out += names_[i].empty() ? std::string("Main stream") : names_[i].substr(0, kPlatformNameMax);
    out += ": " + reasons_[i];
  }
  return out.substr(0, kPlatformStatusMax);
}

void MainStreamReasons::started() {
  std::lock_guard<std::mutex> lock(mutex_);
  started_ = true;
}

void MainStreamReasons::stopping() {
  std::lock_guard<std::mutex> lock(mutex_);
  by_user_ = true;
}

// The caller must already hold mutex_, which is not recursive.
void MainStreamReasons::store(const std::string& reason) {
  reasons_[0] = reason.substr(0, kStopReasonMax);
  plugin_log_at(LOG_WARNING, "platform '%s': %s", names_[0].empty() ? "main stream" : names_[0].c_str(),
                reasons_[0].c_str());
}

void MainStreamReasons::output_stopped(int code) {
  const std::string reason = stop_reason_text(code);
  // A success code stores nothing and so leaves the decision to stopped().
  if (reason.empty()) return;
  std::lock_guard<std::mutex> lock(mutex_);
  store(reason);
}

void MainStreamReasons::stopped() {
  std::lock_guard<std::mutex> lock(mutex_);
  // A stop by the user needs no reason, and one the output gave is more exact than the guess
  // below. After a refused key, "refused the stream key" therefore stays; without a signal,
  // started_ decides between a lost connection and one that never came up.
  if (by_user_ || !reasons_[0].empty()) return;
  store(started_ ? "disconnected" : "couldn't connect to the server");
}

std::string MainStreamReasons::reason() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return reasons_[0];
}

MainStreamReasons& main_stream_reasons() {
  static MainStreamReasons* r = new MainStreamReasons;  // output signals may come late
  return *r;
}

std::string service_fingerprint(std::string_view server, std::string_view key) {
  // The line feed keeps the two parts apart: "ab" with "c" and "a" with "bc" would otherwise hash
  // the same text.
  Wiped both{std::string(server) + "\n" + std::string(key)};
  return kvcore::sha256_hex_or_empty(both.text);
}

bool service_json_holds_injected(std::string_view text, const std::string& data_dir) {
  if (text.empty()) return false;
  Wiped copy{std::string(text)};
  obs_data_t* data = obs_data_create_from_json(copy.text.c_str());
  if (!data) return false;
  bool held = false;
  obs_data_t* settings = obs_data_get_obj(data, "settings");
  // The server must be set in the text itself; a default value does not count.
  if (settings && obs_data_has_user_value(settings, "server")) {
    const char* server = obs_data_get_string(settings, "server");
    const char* key = obs_data_get_string(settings, "key");
    if (key && *key) {
      const std::string fp = service_fingerprint(server ? server : "", key);
      Wiped list{read_service_text(data_dir + "/" + kInjectedListName)};
      // An empty fingerprint, the result of a failed hash, has to be ruled out first: find("")
      // matches at position 0 of any list.
      held = !fp.empty() && list.text.find(fp) != std::string::npos;
    }
  }
  obs_data_release(settings);
  obs_data_release(data);
  return held;
}

ServiceJsonGuard::~ServiceJsonGuard() { forget(); }

void ServiceJsonGuard::forget() {
  // The wipe comes before clear(), which only sets the length to zero and would leave the key's
  // bytes in memory.
  kvcore::wipe_string(text_);
  text_.clear();
  remembered_ = false;
}

// Unless the folder is empty, this ends with remembered_ set and text_ holding what check_close is
// to put back. An injected file is replaced by the backup, else has its key blanked, and if
// neither can be written it stays as it is.
void ServiceJsonGuard::check_open(const std::string& profile_dir) {
  forget();
  if (profile_dir.empty()) return;
  const std::string path = profile_dir + "/service.json";
  const std::string backup = path + ".kv-backup";
  Wiped current{read_service_text(path)};
  // A missing, oversized or unparsable file also takes this branch. For the first two text_ stays
  // empty, which check_close reads as "no file".
  if (!service_json_holds_injected(current.text, data_dir_)) {
    plugin_log_at(LOG_INFO, "stream settings check (profile open): service.json %s",
                  current.text.empty() ? "absent" : "present");
    text_ = current.text;
    remembered_ = true;
    return;
  }
  plugin_log_at(LOG_INFO, "stream settings check (profile open): service.json present, holds the Korvanel main platform");
  Wiped saved{read_service_text(backup)};
  const bool backup_injected = service_json_holds_injected(saved.text, data_dir_);
  // Only a backup that OBS can read counts as its own settings.
  if (!saved.text.empty() && !backup_injected && parses(saved.text) && kvcore::write_file_atomic(path, saved.text)) {
    // The backup goes only after the write has succeeded, so a failure leaves the saved settings
    // on disk.
    kvos::remove_file(backup);
    plugin_log_at(LOG_INFO,
                  "OBS's own stream settings are back in service.json (no Korvanel key on disk; backup removed)");
    text_ = saved.text;
  } else {
    Wiped blanked{blank_key(current.text)};
    if (!blanked.text.empty() && kvcore::write_file_atomic(path, blanked.text)) {
      // Only a backup that holds an injected key itself is deleted. One that OBS cannot parse
      // stays for the user, as does one that could not be written back.
      if (backup_injected) kvos::remove_file(backup);
      text_ = blanked.text;
      plugin_log_at(LOG_INFO,
                    "service.json held the Korvanel main platform with nothing clean to restore: key blanked (the key "
                    "stays only in Korvanel's encrypted file)");
    } else {
      text_ = current.text;
      plugin_log_at(LOG_WARNING,
                    "service.json held the Korvanel main platform with nothing clean to restore: could not blank it");
    }
  }
  remembered_ = true;
}

void ServiceJsonGuard::check_close(const std::string& profile_dir) {
  // Without a check at open there is no text to put back, so the file is not touched.
  if (!remembered_) {
    plugin_log_at(LOG_INFO, "stream settings check (profile close): nothing remembered");
    return;
  }
  const std::string path = profile_dir + "/service.json";
  Wiped current{profile_dir.empty() ? std::string() : read_service_text(path)};
  // The file is rewritten only when it holds an injected key; settings the user changed while the
  // profile was open stay as OBS saved them.
  if (!profile_dir.empty() && service_json_holds_injected(current.text, data_dir_)) {
    plugin_log_at(LOG_INFO,
                  "stream settings check (profile close): service.json present, holds the Korvanel main platform");
    // An empty text_ means there was no readable service.json at open, so the file is removed
    // rather than written empty.
    const bool ok = text_.empty() ? kvos::remove_file(path) : kvcore::write_file_atomic(path, text_);
    if (ok)
      plugin_log_at(LOG_INFO,
                    "the Korvanel main platform had been saved in service.json: OBS's own stream settings put back "
                    "(the key stays only in Korvanel's encrypted file)");
    else
      plugin_log_at(LOG_WARNING,
                    "the Korvanel main platform had been saved in service.json: could not put OBS's own settings back");
  } else {
    plugin_log_at(LOG_INFO, "stream settings check (profile close): service.json %s",
                  current.text.empty() ? "absent" : "present");
  }
  forget();
}

namespace {

void output_stop_signal(void*, calldata_t* data) {
  kvplugin::from_obs("the streaming output's stop signal",
                     [&] { main_stream_reasons().output_stopped(static_cast<int>(calldata_int(data, "code"))); });
}

// The streaming output whose stop signal is connected (a weak reference), on OBS's UI thread.
obs_weak_output_t* hooked = nullptr;

void main_output_unhook() {
  if (!hooked) return;
  // Gives null once the output has been destroyed. Its signal handler went with it, so only the
  // weak reference is left to release.
  if (obs_output_t* out = obs_weak_output_get_output(hooked)) {
    signal_handler_disconnect(obs_output_get_signal_handler(out), "stop", output_stop_signal, nullptr);
    obs_output_release(out);
  }
  obs_weak_output_release(hooked);
  hooked = nullptr;
}

void main_output_hook(Frontend& frontend) {
  obs_output_t* out = frontend.streaming_output();
  if (!out) return;
  // Both STREAMING_STARTING and STREAMING_STARTED come here; the second finds the same output and
  // must not connect the handler again. Each path releases the reference that streaming_output()
  // gave.
  if (hooked && obs_weak_output_references_output(hooked, out)) {
    obs_output_release(out);
    return;
  }
  main_output_unhook();
  signal_handler_connect(obs_output_get_signal_handler(out), "stop", output_stop_signal, nullptr);
  hooked = obs_output_get_weak_output(out);
  obs_output_release(out);
}

// Created by the first event and replaced when the data folder changes; used on the UI thread
// only.
ServiceJsonGuard* guard = nullptr;
std::atomic<bool> list_pending{false};

}  // namespace

// While a stream is live this only sets the flag; STREAMING_STOPPED then calls it again, and the
// flag is cleared once streaming is no longer active.
std::string platform_list_apply(Frontend& frontend) {
  if (frontend.streaming_active()) {
    list_pending.store(true);
    plugin_log_at(LOG_INFO, "new platform list while live: applied when the stream ends");
    return "Saved. It applies when this stream ends.";
  }
  list_pending.store(false);
  return "No platforms linked";
}

bool platform_list_pending() { return list_pending.load(); }

void stream_settings_event(Module& m, enum obs_frontend_event event) {
  if (!m.frontend) return;
  const std::string data_dir = m.options.data_dir.empty() ? plugin_data_dir() : m.options.data_dir;
  // A new guard starts with nothing remembered, so a close right after a change of data folder
  // leaves service.json alone.
  if (!guard || guard->data_dir() != data_dir) {
    delete guard;
    guard = new ServiceJsonGuard(data_dir);
  }
  MainStreamReasons& r = main_stream_reasons();
  switch (event) {
    case OBS_FRONTEND_EVENT_FINISHED_LOADING:
    case OBS_FRONTEND_EVENT_PROFILE_CHANGED:
      guard->check_open(m.frontend->current_profile_path());
      break;
    case OBS_FRONTEND_EVENT_PROFILE_CHANGING:
      // At this event the path still names the profile being left; PROFILE_CHANGED above already
      // sees the new one.
      guard->check_close(m.frontend->current_profile_path());
      break;
    case OBS_FRONTEND_EVENT_EXIT:
      guard->check_close(m.frontend->current_profile_path());
      main_output_unhook();
      r.exit();
      break;
    case OBS_FRONTEND_EVENT_STREAMING_STARTING:
      // Clears the old reasons before the output is hooked, so a stop signal of the new stream
      // cannot have its reason wiped.
      r.starting();
      main_output_hook(*m.frontend);
      break;
    case OBS_FRONTEND_EVENT_STREAMING_STARTED:
      main_output_hook(*m.frontend);
      r.started();
      break;
    case OBS_FRONTEND_EVENT_STREAMING_STOPPING:
      r.stopping();
      break;
    case OBS_FRONTEND_EVENT_STREAMING_STOPPED:
      r.stopped();
      // Runs a platform list request that was put off while the stream was live.
      if (list_pending.load()) platform_list_apply(*m.frontend);
      break;
    default:
      break;
  }
}

}  // namespace kvplugin
