#include "platform/dynamic_library.h"

#include <dlfcn.h>
#include <link.h>

#include <cstring>
#include <utility>

namespace kvos {
namespace {

std::string base_name(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash ? std::string(slash + 1) : std::string(path);
}

struct FindByName {
  const std::string* name;
  std::string found;
};

int visit_object(dl_phdr_info* info, size_t, void* data) {
  auto* find = static_cast<FindByName*>(data);
  if (!info->dlpi_name || !*info->dlpi_name) return 0;
  if (base_name(info->dlpi_name) == *find->name) {
    find->found = info->dlpi_name;
    return 1;
  }
  return 0;
}

}  // namespace

DynamicLibrary::~DynamicLibrary() = default;

DynamicLibrary::DynamicLibrary(DynamicLibrary&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

DynamicLibrary& DynamicLibrary::operator=(DynamicLibrary&& other) noexcept {
  if (this != &other) handle_ = std::exchange(other.handle_, nullptr);
  return *this;
}

DynamicLibrary DynamicLibrary::open(const std::string& path_or_name, std::string* error) {
  DynamicLibrary lib;
  dlerror();
  lib.handle_ = dlopen(path_or_name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!lib.handle_ && error) {
    const char* why = dlerror();
    *error = why ? why : "cannot load " + path_or_name;
  }
  return lib;
}

DynamicLibrary DynamicLibrary::find_loaded(const std::string& name) {
  DynamicLibrary lib;
  if (name.empty()) return lib;
  lib.handle_ = dlopen(name.c_str(), RTLD_NOW | RTLD_NOLOAD | RTLD_LOCAL);
  if (!lib.handle_ && name.find('/') == std::string::npos) {
    // A library opened by a path that does not end in its soname is known only by that path.
    std::string path = loaded_path(name);
    if (!path.empty()) lib.handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD | RTLD_LOCAL);
  }
  return lib;
}

std::string DynamicLibrary::loaded_path(const std::string& name) {
  FindByName find{&name, {}};
  dl_iterate_phdr(visit_object, &find);
  if (!find.found.empty()) return find.found;
  // Opened through a link or a copy with another file name: ask the loader by soname.
  void* handle = dlopen(name.c_str(), RTLD_NOW | RTLD_NOLOAD | RTLD_LOCAL);
  if (!handle) return {};
  DynamicLibrary lib;
  lib.handle_ = handle;
  std::string path = lib.path();
  dlclose(handle);
  return path;
}

void* DynamicLibrary::symbol(const char* name) const {
  if (!handle_ || !name) return nullptr;
  return dlsym(handle_, name);
}

std::string DynamicLibrary::path() const {
  if (!handle_) return {};
  link_map* map = nullptr;
  if (dlinfo(handle_, RTLD_DI_LINKMAP, &map) != 0 || !map || !map->l_name) return {};
  return map->l_name;
}

void DynamicLibrary::close() {
  if (handle_) dlclose(handle_);
  handle_ = nullptr;
}

bool pin_library_of(const void* address) {
  Dl_info info{};
  if (!dladdr(address, &info) || !info.dli_fname) return false;
  // RTLD_NODELETE on the library already loaded: later dlcloses no longer unmap it. The handle
  // this takes is kept on purpose.
  return dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE) != nullptr;
}

}  // namespace kvos
