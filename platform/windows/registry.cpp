// The settings store on Windows is the registry itself: the current user's hive (HKEY_CURRENT_USER),
// values written with RegSetValueExW keep their type and exact bytes, and a value is replaced
// whole by the system. The Run key starts programs at sign-in by itself.
#include "platform/registry.h"

#include <windows.h>

#include <vector>

#include "platform/windows/last_error.h"
#include "platform/windows/wide.h"

namespace kvos {
namespace {

using win::set_error;

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_ascii_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

// The subkey below HKEY_CURRENT_USER, or false with the error; the same rules as every host's store.
bool subkey(std::string_view key, std::wstring* out, ErrorCode* error) {
  const std::size_t cut = key.find('\\');
  const std::string_view hive = key.substr(0, cut);
  if (!(same_ascii_nocase(hive, "HKCU") || same_ascii_nocase(hive, "HKEY_CURRENT_USER"))) {
    set_error(error, err::access_denied);  // no other hive is this user's to change
    return false;
  }
  const std::string_view rest = cut == std::string_view::npos ? std::string_view() : key.substr(cut + 1);
  std::size_t start = 0;
  while (cut != std::string_view::npos) {
    const std::size_t end = rest.find('\\', start);
    const std::size_t len = (end == std::string_view::npos ? rest.size() : end) - start;
    if (len == 0 || len > 255) {
      set_error(error, err::invalid_parameter);
      return false;
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  *out = win::widen(std::string(rest));
  return true;
}

}  // namespace

bool Registry::get(std::string_view key, std::string_view name, RegistryValue* out, ErrorCode* error) {
  std::wstring sub;
  if (!subkey(key, &sub, error)) return false;
  HKEY k = nullptr;
  LSTATUS r = RegOpenKeyExW(HKEY_CURRENT_USER, sub.c_str(), 0, KEY_QUERY_VALUE, &k);
  if (r != ERROR_SUCCESS) return set_error(error, static_cast<ErrorCode>(r)), false;
  const std::wstring value = win::widen(std::string(name));
  std::vector<BYTE> buf(256);
  DWORD type = 0;
  for (;;) {
    DWORD size = static_cast<DWORD>(buf.size());
    r = RegQueryValueExW(k, value.c_str(), nullptr, &type, buf.data(), &size);
    if (r == ERROR_MORE_DATA && size <= reg::max_value_bytes && size > buf.size()) {
      buf.resize(size);
      continue;
    }
    if (r == ERROR_SUCCESS) buf.resize(size);
    break;
  }
  RegCloseKey(k);
  if (r == ERROR_MORE_DATA) return set_error(error, err::gen_failure), false;  // larger than this store keeps
  if (r != ERROR_SUCCESS) return set_error(error, static_cast<ErrorCode>(r)), false;
  out->type = type;
  out->data.assign(reinterpret_cast<const char*>(buf.data()), buf.size());
  set_error(error, err::none);
  return true;
}

bool Registry::set(std::string_view key, std::string_view name, std::uint32_t type, std::string_view data,
                   ErrorCode* error) {
  if (data.size() > reg::max_value_bytes) return set_error(error, err::invalid_parameter), false;
  std::wstring sub;
  if (!subkey(key, &sub, error)) return false;
  HKEY k = nullptr;
  LSTATUS r = RegCreateKeyExW(HKEY_CURRENT_USER, sub.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_SET_VALUE,
                              nullptr, &k, nullptr);
  if (r != ERROR_SUCCESS) return set_error(error, static_cast<ErrorCode>(r)), false;
  r = RegSetValueExW(k, win::widen(std::string(name)).c_str(), 0, type,
                     reinterpret_cast<const BYTE*>(data.data()), static_cast<DWORD>(data.size()));
  RegCloseKey(k);
  if (r != ERROR_SUCCESS) return set_error(error, static_cast<ErrorCode>(r)), false;
  set_error(error, err::none);
  return true;
}

bool Registry::remove(std::string_view key, std::string_view name, ErrorCode* error) {
  std::wstring sub;
  if (!subkey(key, &sub, error)) return false;
  HKEY k = nullptr;
  LSTATUS r = RegOpenKeyExW(HKEY_CURRENT_USER, sub.c_str(), 0, KEY_SET_VALUE, &k);
  if (r != ERROR_SUCCESS) return set_error(error, static_cast<ErrorCode>(r)), false;
  r = RegDeleteValueW(k, win::widen(std::string(name)).c_str());
  RegCloseKey(k);
  if (r != ERROR_SUCCESS) return set_error(error, static_cast<ErrorCode>(r)), false;
  set_error(error, err::none);
  return true;
}

}  // namespace kvos
