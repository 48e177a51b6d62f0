#pragma once
// Start at sign-in: the "Korvanel Receiver" value under the user's Run key, the user's recorded
// choice (autostart.txt), the start-up rules, the panel's change, the lock that serialises changes
// between processes (runkey.lock) and the backup line written before every change
// (run-key-backup.txt). Only the copy of the receiver installed by the OBS plug-in may use it.
//
// The Run value goes through the settings store of platform/registry.h, which keeps its type and
// bytes, so a value of the wrong type or shape is seen as such. Problems are logged to the error
// output as "<switch name>: <text>", the name being the system's own (kvos::sign_in_start_name:
// "Start at sign-in" on Linux, "Start with Windows" on Windows).
#include <cstdint>
#include <string>
#include <string_view>

namespace kvcore {

struct RunKeyLocation {
  const char16_t* subkey = nullptr;  // null when the feature is unavailable to this copy
  std::u16string value_name;
};

inline constexpr std::int32_t k_run_absent = 0;
inline constexpr std::int32_t k_run_present = 1;
inline constexpr std::int32_t k_run_unreadable = 2;
inline constexpr std::uint32_t k_run_value_max = 8192;

struct RunValue {
  std::int32_t state = k_run_unreadable;
  std::uint32_t type = 0;        // 1 REG_SZ or 2 REG_EXPAND_SZ when present
  std::uint32_t size = 0;        // data bytes, the terminating NUL included
  std::uint32_t probe_size = 0;  // the size the store reported first
  std::uint8_t data[k_run_value_max + 2] = {};  // UTF-16 LE text with its NUL, unexpanded
};

inline constexpr int k_marker_absent = 0;
inline constexpr int k_marker_on = 1;
inline constexpr int k_marker_off = 2;
inline constexpr int k_marker_unreadable = 3;

inline constexpr int k_autostart_off = 0;
inline constexpr int k_autostart_on = 1;
inline constexpr int k_autostart_startup = 3;

inline constexpr int k_autostart_unchanged = 0;
inline constexpr int k_autostart_changed = 1;
inline constexpr int k_autostart_failed = 2;

// Whether the program path is the plug-in's installed receiver copy (kvos::installed_receiver_path),
// compared without regard to ASCII case; false when that location cannot be had.
bool is_installed_live_copy(std::u16string_view program_path);

RunKeyLocation run_key_location(std::u16string_view program_path);
RunValue run_value_read(const RunKeyLocation& location);
bool autostart_enabled(const RunKeyLocation& location);

int autostart_marker_read(const std::string& marker_path);
bool autostart_marker_write(const std::string& marker_path, std::string_view text);

// Whether the command's program is one of this system's receiver copies. Two path forms are
// recognised: a Windows drive path ending in kv_receiver.exe, and this host's absolute path ending
// in kv_receiver; either under a folder named Korvanel, korvanel-receiver, kv-builds or
// lan-capture-test, or exactly the installed copy.
bool is_own_run_command(std::u16string_view command);

bool run_key_backup(const std::string& data_folder, const RunKeyLocation& location, const RunValue& current);

// Operation 0 turns the value off, 1 on, 3 applies the recorded choice at start-up. Result 0
// nothing changed, 1 the value was changed, 2 failed or unavailable.
int autostart_apply(const RunKeyLocation& location, const std::string& data_folder, std::u16string_view command,
                    int operation);

// The receiver process's side: its `run_key`, its no-save option and its Run command text, which
// the process owns and passes in. 2 when the location has no subkey, with no-save, or with an empty
// command; otherwise `autostart_apply` on the data folder.
int autostart_get_set(const RunKeyLocation& run_key, bool no_save, std::u16string_view run_command, int operation);

}  // namespace kvcore
