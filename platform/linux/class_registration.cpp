/*
 * Keeps per-user class registrations as registry values, with each key path built by class_key or
 * instance_key and every access going through Registry. A registration is two values set one after
 * the other, with no rollback when the second fails. The unregister functions delete those same
 * two values and leave the keys themselves. The last function does not use the registry: it asks
 * the dynamic loader which file an address was loaded from.
 */
#include "platform/class_registration.h"

#include <dlfcn.h>

#include "platform/registry.h"

namespace kvos {
namespace {

std::string class_key(std::string_view clsid) { return "HKCU\\Software\\Classes\\CLSID\\" + std::string(clsid); }
std::string instance_key(std::string_view category, std::string_view clsid) {
  return class_key(category) + "\\Instance\\" + std::string(clsid);
}

// A text value as the store keeps it: UTF-16LE with its terminator.
std::string text_value(std::string_view text) {
  std::string out;
  // Each byte becomes one unit with a zero high byte: "ab" gives 61 00 62 00, and the terminator
  // makes it six bytes.
  for (char c : text) out += {c, '\0'};
  // Built by count, because a "\0\0" literal would append as an empty C string.
  out += std::string(2, '\0');
  return out;
}

bool remove_value(const std::string& key, std::string_view name, ErrorCode* error) {
  ErrorCode e = 0;
  // A value that is already gone counts as removed, so unregistering twice, or after a
  // half-finished registration, still succeeds.
  if (Registry::remove(key, name, &e) || e == err::file_not_found) return true;
  if (error) *error = e;
  return false;
}

}  // namespace

bool register_inproc_class(std::string_view clsid, std::string_view library_path, std::string_view threading,
                           ErrorCode* error) {
  const std::string key = class_key(clsid) + "\\InprocServer32";
  // The empty name addresses the key's default value. If this write fails, the threading model is
  // not attempted and error keeps the first cause.
  return Registry::set(key, "", reg::sz, text_value(library_path), error) &&
         Registry::set(key, "ThreadingModel", reg::sz, text_value(threading), error);
}

bool register_category_instance(std::string_view category, std::string_view clsid, std::string_view friendly_name,
                                ErrorCode* error) {
  const std::string key = instance_key(category, clsid);
  return Registry::set(key, "CLSID", reg::sz, text_value(clsid), error) &&
         Registry::set(key, "FriendlyName", reg::sz, text_value(friendly_name), error);
}

bool unregister_inproc_class(std::string_view clsid, ErrorCode* error) {
  const std::string key = class_key(clsid) + "\\InprocServer32";
  return remove_value(key, "", error) && remove_value(key, "ThreadingModel", error);
}

bool unregister_category_instance(std::string_view category, std::string_view clsid, ErrorCode* error) {
  const std::string key = instance_key(category, clsid);
  return remove_value(key, "CLSID", error) && remove_value(key, "FriendlyName", error);
}

bool read_class_value(std::string_view path, std::string_view name, RegistryValue* out, ErrorCode* error) {
  return Registry::get(class_key(path), name, out, error);
}

bool write_class_value(std::string_view path, std::string_view name, std::uint32_t type, std::string_view data,
                       ErrorCode* error) {
  return Registry::set(class_key(path), name, type, data, error);
}

std::string module_path_of(const void* address) {
  Dl_info info{};
  // dladdr returns 0 when the address lies in no loaded object; the caller then gets an empty
  // string.
  if (!dladdr(address, &info) || !info.dli_fname) return {};
  return info.dli_fname;
}

}  // namespace kvos
