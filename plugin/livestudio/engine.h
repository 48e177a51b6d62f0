#pragma once
// The LIVE Studio sound feature: OBS plays the system's own sound sources and the active
// microphones on an output device that LIVE Studio captures, through OBS's monitoring. Turning it
// on changes OBS's monitoring device (kept in the profile) and the sources' monitoring types, so
// what it changes is written down first (the restore file) and put back when it turns off, at a
// profile or collection switch, or at the next start after OBS ended while it was on.
//
// Everything here runs on OBS's UI thread (the "ls " commands, the re-check task, the frontend
// events), except `task_tick` and `task_queue` (any thread: they touch only the atomic flags) and
// the check's probe thread.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "plugin/core/command_dispatch.h"
#include "plugin/livestudio/ls_host.h"
#include "plugin/livestudio/restore.h"

namespace kvls {

inline constexpr char kClosing[] = "OBS is closing.";
inline constexpr char kUnknownCommand[] = "Unknown command.";
inline constexpr char kListChanged[] = "The device list changed. Pick again.";
inline constexpr char kDeviceGone[] = "That device is gone. Pick again.";
inline constexpr char kSaveFailed[] = "Korvanel couldn't save your OBS settings first, so nothing was changed.";
inline constexpr char kPressSendFirst[] = "Press Send to LIVE Studio first.";
inline constexpr char kCheckRunning[] = "A check is already running.";
inline constexpr char kSwitchStop[] =
    "Korvanel stopped sending sound to LIVE Studio because OBS switched profile or scene collection.";
inline constexpr std::int64_t kSoftEchoMs = 2500;
inline constexpr int kCheckMs = 3000;

// The sound check's verdict.
struct Verdict {
  const char* code = "";
  std::string text;
};
Verdict ls_check_verdict(bool probe_ok, float source_db, float device_db, const std::string& name);

// The 32-bit FNV-1a fingerprint of a device list (never 0 for a list that has devices).
std::uint32_t ls_devices_gen(const std::vector<Device>& devices);
// True when `name` is set, the list is not empty, and no entry (made flat) equals it.
bool name_missing_from(const std::vector<std::string>& list, const std::string& name);

class LiveStudio {
 public:
  explicit LiveStudio(Host& host) : host_(host) {}
  ~LiveStudio();
  LiveStudio(const LiveStudio&) = delete;
  LiveStudio& operator=(const LiveStudio&) = delete;

  // --- the plug-in core's entry points ---
  void task_flag_clear() { closing_.store(false); }
  void task_tick();   // the receiver supervisor's rounds
  void task_queue();  // after a mute change from the panels
  void worker_stop(); // module unload
  void frontend_event(int event);
  // One "ls " command (without the prefix): the state on success, an "ls.error" answer otherwise.
  kvplugin::FeatureAnswer command(std::string_view text);
  std::string state_json();
  static std::string error_json(std::string_view message);

  // --- the engine ---
  void devices_refresh();
  bool on(std::int32_t index, std::uint32_t gen, bool vcam_asked, std::string* error);
  void off(bool by_user);
  void put_back(bool profile_ok, bool collection_ok);
  void retry_restore();
  void recheck();
  void recheck_task();
  std::string echo_check(const Device& device, const std::vector<Source>& sources, bool* uncertain);
  void stop_note(const std::string& text);
  const SavedSource* saved_source_find(const std::string& uuid) const;

  // --- the sound check ---
  bool check_start(std::string* error);
  void check_finish();
  void check_cancel();

  // What tests and the state answer look at.
  bool is_on() const { return on_; }
  bool pending() const;
  bool published_on() const { return published_on_.load(); }
  bool closing() const { return closing_.load(); }
  bool check_busy() const { return check_busy_.load(); }
  const Restore& record() const { return record_; }
  const std::string& stop_text() const { return stop_text_; }
  std::uint32_t gen() const { return gen_; }
  int check_state() const { return check_state_; }
  bool check_probe_done() const { return check_done_.load(); }

 private:
  static bool eligible(const Source& s);
  void route(const Source& s);
  void check_join();

  Host& host_;
  // Flags that other threads read.
  std::atomic<bool> closing_{false};
  std::atomic<bool> switching_{false};
  std::atomic<bool> published_on_{false};
  std::atomic<std::uint32_t> task_queued_{0};
  std::atomic<std::int64_t> last_tick_ms_{0};

  bool on_ = false;
  bool vcam_started_ = false;
  bool soft_echo_seen_ = false;
  std::int64_t soft_echo_since_ = 0;
  Restore record_;
  std::string stop_text_;
  std::vector<Device> devices_;
  std::uint32_t gen_ = 0;

  // The check: 0 idle, 1 running, 2 done.
  int check_state_ = 0;
  std::thread check_thread_;
  std::atomic<bool> check_cancel_{false};
  std::atomic<bool> check_done_{false};
  std::atomic<bool> check_busy_{false};
  std::atomic<float> source_peak_{-200.0f};
  float device_peak_ = 0.0f;
  bool probe_ok_ = false;
  std::string check_device_name_;
  Verdict verdict_;
};

}  // namespace kvls
