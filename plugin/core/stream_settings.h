#pragma once
// What the plug-in keeps about OBS's main stream: why it stopped (for the live state and the log),
// and a check of the profile's service.json, which older versions of the product could leave
// holding a stream key of their own.
#include <obs-frontend-api.h>
#include <obs.h>

#include <mutex>
#include <string>
#include <string_view>

namespace kvplugin {

struct Module;

inline constexpr std::size_t kStopReasonMax = 47;
inline constexpr std::uint64_t kServiceJsonMax = 1024 * 1024;  // larger files count as absent
inline constexpr char kInjectedListName[] = "obs-injected.txt";

// OBS's output stop code as the reason shown ("" for success).
std::string stop_reason_text(int code);

inline constexpr int kPlatformSlots = 6;  // 0 the main stream, 1 to 5 further platforms
inline constexpr std::size_t kPlatformNameMax = 48;
inline constexpr std::size_t kPlatformStatusMax = 159;

// The platform status table the live state publishes: each slot's name and last stop reason. The
// main stream (slot 0) keeps the reason its output gave over OBS's STREAMING_STOPPED. This system
// links no further platforms, so slots 1 to 5 only ever get cleared.
class MainStreamReasons {
 public:
  void starting();  // every slot's reason cleared
  void started();
  void stopping();
  void output_stopped(int code);  // the output's stop signal (any thread)
  void stopped();                 // STREAMING_STOPPED
  void exit();                    // OBS's exit: the further slots cleared
  std::string reason() const;     // slot 0's
  // "<name>: <reason>" of every slot with a reason, joined by "; " (the main stream's name is
  // "Main stream" while its slot has none), at most 159 characters.
  std::string status_text() const;

 private:
  void store(const std::string& reason);
  mutable std::mutex mutex_;
  std::string names_[kPlatformSlots], reasons_[kPlatformSlots];
  bool started_ = false, by_user_ = false;
};

// Lower-case hex SHA-256 of the server, a line feed and the key.
std::string service_fingerprint(std::string_view server, std::string_view key);
// Whether service.json text has "settings" with a "server" and a non-empty "key" whose fingerprint
// the data folder's obs-injected.txt lists.
bool service_json_holds_injected(std::string_view text, const std::string& data_dir);

// The profile's service.json as the plug-in last judged it clean: checked when a profile opens
// (an injected key is replaced by the clean backup, or blanked) and put back when it closes.
class ServiceJsonGuard {
 public:
  explicit ServiceJsonGuard(std::string data_dir) : data_dir_(std::move(data_dir)) {}
  ~ServiceJsonGuard();
  void check_open(const std::string& profile_dir);
  void check_close(const std::string& profile_dir);
  bool remembered() const { return remembered_; }
  const std::string& data_dir() const { return data_dir_; }

 private:
  void forget();
  std::string data_dir_;
  std::string text_;
  bool remembered_ = false;
};

class Frontend;
// Request kind 6, a new platform list from the panel: this system links no platforms of its own
// into OBS (the main stream keeps OBS's own settings), so the reply only says when it applies.
std::string platform_list_apply(Frontend& frontend);
bool platform_list_pending();

// The frontend events that drive the above (OBS's UI thread).
void stream_settings_event(Module& m, enum obs_frontend_event event);
MainStreamReasons& main_stream_reasons();

}  // namespace kvplugin
