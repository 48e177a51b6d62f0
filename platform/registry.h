#pragma once
// The per-user settings store the system keeps small typed values in (the start-at-sign-in command,
// link switches). Values keep their type number and their exact bytes, so readers can check type,
// size and terminators as they would on any host.
//
// Keys are paths below a hive, "HKCU\Software\Korvanel" (HKEY_CURRENT_USER spelt out is accepted
// too); key and value names compare without regard to ASCII case. Only the current user's hive
// exists here. Failures come back as error numbers of platform/errors.h: a missing key or value is
// file_not_found, as the system's own store reports it.
//
// The values of HKCU\Software\Microsoft\Windows\CurrentVersion\Run start programs at sign-in, as
// they do where this store is the system's own: on Linux each text value there is mirrored as an
// XDG autostart entry ($XDG_CONFIG_HOME/autostart/<name>.desktop, e.g. korvanel-receiver.desktop)
// running its command, and goes away with the value. `set` and `remove` fail when the entry cannot
// follow the value.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/errors.h"

namespace kvos {

namespace reg {
inline constexpr std::uint32_t none = 0;
inline constexpr std::uint32_t sz = 1;         // text with its terminating NUL (UTF-16 LE)
inline constexpr std::uint32_t expand_sz = 2;  // the same, with %VARIABLES% unexpanded
inline constexpr std::uint32_t binary = 3;
inline constexpr std::uint32_t dword = 4;      // 32-bit little endian
inline constexpr std::uint32_t multi_sz = 7;
inline constexpr std::uint32_t qword = 11;
// The largest value the store keeps.
inline constexpr std::size_t max_value_bytes = 1024 * 1024;
}  // namespace reg

struct RegistryValue {
  std::uint32_t type = reg::none;
  std::string data;  // the stored bytes, unchanged
};

class Registry {
 public:
  // Reads a value; false with file_not_found when the key or the value is missing.
  static bool get(std::string_view key, std::string_view name, RegistryValue* out, ErrorCode* error = nullptr);
  // Creates the key when missing and replaces the value whole: a reader sees the old value or the
  // new one, never a part, also after a crash.
  static bool set(std::string_view key, std::string_view name, std::uint32_t type, std::string_view data,
                  ErrorCode* error = nullptr);
  // Deletes a value; false with file_not_found when the key or the value is missing.
  static bool remove(std::string_view key, std::string_view name, ErrorCode* error = nullptr);
};

// The text of a UTF-16LE text value up to its terminator, when it is plain ASCII; false otherwise.
bool registry_ascii_text(const std::string& data, std::string* out);

}  // namespace kvos
