#pragma once
// Run-time loading of shared libraries.
//
// A library opened here stays loaded until the process ends unless `close` is called; the feed path
// keeps FFmpeg loaded for the life of the process.
#include <string>

namespace kvos {

class DynamicLibrary {
 public:
  DynamicLibrary() = default;
  ~DynamicLibrary();  // does NOT unload: closing is explicit, so holders may go away freely
  DynamicLibrary(DynamicLibrary&& other) noexcept;
  DynamicLibrary& operator=(DynamicLibrary&& other) noexcept;
  DynamicLibrary(const DynamicLibrary&) = delete;
  DynamicLibrary& operator=(const DynamicLibrary&) = delete;

  // A path with a folder part is opened as that file; a bare file name goes through the system
  // loader's own search. On failure the library is not valid and `error` (when given) says why.
  static DynamicLibrary open(const std::string& path_or_name, std::string* error = nullptr);
  // A library the process has loaded already, found by its file name or its soname; nothing is
  // loaded here.
  static DynamicLibrary find_loaded(const std::string& name);
  // The full path of a loaded library whose file name (or soname) is `name`; empty when none is.
  static std::string loaded_path(const std::string& name);

  bool valid() const { return handle_ != nullptr; }
  // The address of an exported symbol, or null.
  void* symbol(const char* name) const;
  // The file this library was loaded from; empty when unknown.
  std::string path() const;
  // Drops this holder's reference to the library.
  void close();

 private:
  void* handle_ = nullptr;
};

}  // namespace kvos
