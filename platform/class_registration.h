#pragma once
// Registering an in-process class the way the system's object loader and device enumerator find
// it: the class's library (CLSID\{class}\InprocServer32) and the class's entry in a device category
// (CLSID\{category}\Instance\{class} with its "CLSID" and "FriendlyName"). On Windows these are
// the machine's class keys (HKLM\SOFTWARE\Classes, the 64-bit view; writing them needs an
// administrator); on Linux the current user's settings store under HKCU\Software\Classes, where
// this host's camera applications look. Class and category texts are "{...}" GUID texts.
#include <string>
#include <string_view>

#include "platform/errors.h"
#include "platform/registry.h"

namespace kvos {

// The class's library: its default value the library's path, "ThreadingModel" `threading`.
bool register_inproc_class(std::string_view clsid, std::string_view library_path, std::string_view threading,
                           ErrorCode* error = nullptr);
// The class listed in `category` under `friendly_name`.
bool register_category_instance(std::string_view category, std::string_view clsid, std::string_view friendly_name,
                                ErrorCode* error = nullptr);
// Removes what the two above wrote; a part already gone is no failure.
bool unregister_inproc_class(std::string_view clsid, ErrorCode* error = nullptr);
bool unregister_category_instance(std::string_view category, std::string_view clsid, ErrorCode* error = nullptr);

// One value of a class key, read where the functions above write (on Windows the machine's
// classes in the 64-bit view, opened for reading only: where the installer and the libraries'
// own registration put them). `path` is below the CLSID key: "{class}\InprocServer32",
// "{category}\Instance\{class}". False with file_not_found when the key or the value is missing.
bool read_class_value(std::string_view path, std::string_view name, RegistryValue* out, ErrorCode* error = nullptr);
// One value of a class key written as given, any type and bytes (a setup step or a check of how
// readers take a damaged registration); the key is made when missing.
bool write_class_value(std::string_view path, std::string_view name, std::uint32_t type, std::string_view data,
                       ErrorCode* error = nullptr);

// The file of the library (or program) whose code holds `address`; empty when none does.
std::string module_path_of(const void* address);

}  // namespace kvos
