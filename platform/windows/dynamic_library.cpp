#include "platform/dynamic_library.h"

#include <windows.h>

#include <utility>

#include "platform/windows/wide.h"

namespace kvos {

DynamicLibrary::~DynamicLibrary() = default;

DynamicLibrary::DynamicLibrary(DynamicLibrary&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

DynamicLibrary& DynamicLibrary::operator=(DynamicLibrary&& other) noexcept {
  if (this != &other) handle_ = std::exchange(other.handle_, nullptr);
  return *this;
}

DynamicLibrary DynamicLibrary::open(const std::string& path_or_name, std::string* error) {
  DynamicLibrary lib;
  const bool has_folder = path_or_name.find_first_of("/\\") != std::string::npos;
  std::wstring wide = win::widen(path_or_name);
  // A library opened by its path finds its own dependencies beside it first, as a bare name
  // found by the system's search does. That search takes the path's folder only from a path in
  // backslashes.
  if (has_folder)
    for (wchar_t& c : wide)
      if (c == L'/') c = L'\\';
  lib.handle_ = has_folder ? LoadLibraryExW(wide.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH)
                           : LoadLibraryW(wide.c_str());
  if (!lib.handle_ && error) *error = "cannot load " + path_or_name + ": " + win::error_message(GetLastError());
  return lib;
}

DynamicLibrary DynamicLibrary::find_loaded(const std::string& name) {
  DynamicLibrary lib;
  if (name.empty()) return lib;
  HMODULE module = nullptr;
  if (GetModuleHandleExW(0, win::widen(name).c_str(), &module)) lib.handle_ = module;
  return lib;
}

std::string DynamicLibrary::loaded_path(const std::string& name) {
  if (name.empty()) return {};
  HMODULE module = GetModuleHandleW(win::widen(name).c_str());
  return module ? win::module_path(module) : std::string();
}

void* DynamicLibrary::symbol(const char* name) const {
  if (!handle_ || !name) return nullptr;
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle_), name));
}

std::string DynamicLibrary::path() const {
  if (!handle_) return {};
  return win::module_path(static_cast<HMODULE>(handle_));
}

void DynamicLibrary::close() {
  if (handle_) FreeLibrary(static_cast<HMODULE>(handle_));
  handle_ = nullptr;
}

bool pin_library_of(const void* address) {
  HMODULE module = nullptr;
  return GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                            static_cast<LPCWSTR>(address), &module) != 0;
}

}  // namespace kvos
