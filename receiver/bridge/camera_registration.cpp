/*
 * Reads one class registration value and rejects it at the first failed test: presence, text type,
 * byte size, then the wanted text.
 */
#include "receiver/bridge/camera_registration.h"

#include <algorithm>

#include "platform/class_registration.h"
#include "platform/registry.h"

namespace kvvc {

bool registration_value_ok(const std::string& path, const std::string& name, const char* expected) {
  constexpr std::size_t kValueBufferBytes = 1038;  // what the system's readers give room for
  kvos::RegistryValue v;
  if (!kvos::read_class_value(path, name, &v)) return false;
  if (v.type != kvos::reg::sz && v.type != kvos::reg::expand_sz) return false;
  if (v.data.size() < 3 || v.data.size() > kValueBufferBytes) return false;
  // Without a wanted text the value passes undecoded, so its characters are not checked.
  if (!expected) return true;
  std::string text;
  if (!kvos::registry_ascii_text(v.data, &text)) return false;
  const std::string want(expected);
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  // Sizes are compared first because this std::equal would read past the end of a shorter `want`.
  return text.size() == want.size() &&
         std::equal(text.begin(), text.end(), want.begin(), [&](char a, char b) { return lower(a) == lower(b); });
}

}  // namespace kvvc
