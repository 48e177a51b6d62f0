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

// The file of the library (or program) whose code holds `address`; empty when none does.
std::string module_path_of(const void* address);

}  // namespace kvos
