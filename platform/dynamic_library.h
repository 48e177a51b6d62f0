#pragma once
// Run-time loading of shared libraries.
//
// A library opened here stays loaded until the process ends unless `close` is called; the feed path
// keeps FFmpeg loaded for the life of the process.
#include <string>

namespace kvos {

// Keeps the shared library that holds `address` mapped until the process ends (a thread of its
// own may outlive its unload); false when the address is in no loaded library.
bool pin_library_of(const void* address);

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
  // Sets a function pointer to the exported symbol of that name (null when absent).
  template <class F>
  void bind(const char* name, F& out) const {
    out = reinterpret_cast<F>(symbol(name));
  }
  // The file this library was loaded from; empty when unknown.
  std::string path() const;
  // Drops this holder's reference to the library.
  void close();

 private:
  void* handle_ = nullptr;
};

}  // namespace kvos
