#include "platform/class_registration.h"

#include <windows.h>

#include <vector>

#include "platform/windows/last_error.h"
#include "platform/windows/wide.h"

namespace kvos {
namespace {

using win::set_error;

std::wstring class_key(std::string_view clsid) { return L"SOFTWARE\\Classes\\CLSID\\" + win::widen(std::string(clsid)); }
std::wstring instance_key(std::string_view category, std::string_view clsid) {
  return class_key(category) + L"\\Instance\\" + win::widen(std::string(clsid));
}

bool fail(ErrorCode* error, LSTATUS r) {
  set_error(error, static_cast<ErrorCode>(r));
  return false;
}

// Sets text values of a machine class key, creating it; the 64-bit view, which is where the
// system's 64-bit loader and enumerator read.
bool set_texts(const std::wstring& key, std::initializer_list<std::pair<const wchar_t*, std::wstring>> values,
               ErrorCode* error) {
  HKEY k = nullptr;
  LSTATUS r = RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_SET_VALUE | KEY_WOW64_64KEY,
                              nullptr, &k, nullptr);
  if (r != ERROR_SUCCESS) return fail(error, r);
  for (const auto& [name, text] : values) {
    r = RegSetValueExW(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                       static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
    if (r != ERROR_SUCCESS) break;
  }
  RegCloseKey(k);
  if (r != ERROR_SUCCESS) return fail(error, r);
  set_error(error, err::none);
  return true;
}

bool delete_tree(const std::wstring& key, ErrorCode* error) {
  HKEY k = nullptr;
  LSTATUS r = RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, DELETE | KEY_ENUMERATE_SUB_KEYS | KEY_QUERY_VALUE |
                                                                     KEY_SET_VALUE | KEY_WOW64_64KEY, &k);
  if (r == ERROR_FILE_NOT_FOUND) return set_error(error, err::none), true;
  if (r != ERROR_SUCCESS) return fail(error, r);
  r = RegDeleteTreeW(k, nullptr);
  RegCloseKey(k);
  if (r == ERROR_SUCCESS) {
    const std::size_t cut = key.rfind(L'\\');
    HKEY parent = nullptr;
    r = RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.substr(0, cut).c_str(), 0, KEY_WOW64_64KEY | DELETE | KEY_SET_VALUE,
                      &parent);
    if (r == ERROR_SUCCESS) {
      r = RegDeleteKeyExW(parent, key.substr(cut + 1).c_str(), KEY_WOW64_64KEY, 0);
      RegCloseKey(parent);
    }
  }
  if (r != ERROR_SUCCESS && r != ERROR_FILE_NOT_FOUND) return fail(error, r);
  set_error(error, err::none);
  return true;
}

}  // namespace

bool register_inproc_class(std::string_view clsid, std::string_view library_path, std::string_view threading,
                           ErrorCode* error) {
  return set_texts(class_key(clsid) + L"\\InprocServer32",
                   {{nullptr, win::widen(std::string(library_path))}, {L"ThreadingModel", win::widen(std::string(threading))}},
                   error);
}

bool register_category_instance(std::string_view category, std::string_view clsid, std::string_view friendly_name,
                                ErrorCode* error) {
  return set_texts(instance_key(category, clsid),
                   {{L"CLSID", win::widen(std::string(clsid))}, {L"FriendlyName", win::widen(std::string(friendly_name))}},
                   error);
}

bool unregister_inproc_class(std::string_view clsid, ErrorCode* error) { return delete_tree(class_key(clsid), error); }

bool unregister_category_instance(std::string_view category, std::string_view clsid, ErrorCode* error) {
  return delete_tree(instance_key(category, clsid), error);
}

bool read_class_value(std::string_view path, std::string_view name, RegistryValue* out, ErrorCode* error) {
  HKEY k = nullptr;
  LSTATUS r = RegOpenKeyExW(HKEY_LOCAL_MACHINE, class_key(path).c_str(), 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, &k);
  if (r != ERROR_SUCCESS) return fail(error, r);
  const std::wstring value = win::widen(std::string(name));
  std::vector<BYTE> buf(1038);  // what the system's own readers give a class path
  DWORD type = 0;
  for (;;) {
    DWORD size = static_cast<DWORD>(buf.size());
    r = RegQueryValueExW(k, value.empty() ? nullptr : value.c_str(), nullptr, &type, buf.data(), &size);
    if (r == ERROR_MORE_DATA && size <= reg::max_value_bytes && size > buf.size()) {
      buf.resize(size);
      continue;
    }
    if (r == ERROR_SUCCESS) buf.resize(size);
    break;
  }
  RegCloseKey(k);
  if (r == ERROR_MORE_DATA) return fail(error, ERROR_MORE_DATA);
  if (r != ERROR_SUCCESS) return fail(error, r);
  out->type = type;
  out->data.assign(reinterpret_cast<const char*>(buf.data()), buf.size());
  set_error(error, err::none);
  return true;
}

bool write_class_value(std::string_view path, std::string_view name, std::uint32_t type, std::string_view data,
                       ErrorCode* error) {
  if (data.size() > reg::max_value_bytes) return fail(error, ERROR_INVALID_PARAMETER);
  HKEY k = nullptr;
  LSTATUS r = RegCreateKeyExW(HKEY_LOCAL_MACHINE, class_key(path).c_str(), 0, nullptr, 0,
                              KEY_SET_VALUE | KEY_WOW64_64KEY, nullptr, &k, nullptr);
  if (r != ERROR_SUCCESS) return fail(error, r);
  const std::wstring value = win::widen(std::string(name));
  r = RegSetValueExW(k, value.empty() ? nullptr : value.c_str(), 0, type, reinterpret_cast<const BYTE*>(data.data()),
                     static_cast<DWORD>(data.size()));
  RegCloseKey(k);
  if (r != ERROR_SUCCESS) return fail(error, r);
  set_error(error, err::none);
  return true;
}

std::string module_path_of(const void* address) {
  HMODULE module = nullptr;
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          static_cast<LPCWSTR>(address), &module))
    return {};
  return win::module_path(module);
}

}  // namespace kvos
