// Reading a text value's bytes is the same on every host.
#include "platform/registry.h"

namespace kvos {

bool registry_ascii_text(const std::string& data, std::string* out) {
  out->clear();
  for (std::size_t i = 0; i + 1 < data.size(); i += 2) {
    const unsigned lo = static_cast<unsigned char>(data[i]), hi = static_cast<unsigned char>(data[i + 1]);
    if (lo == 0 && hi == 0) return true;
    if (hi != 0 || lo >= 0x80) return false;
    out->push_back(static_cast<char>(lo));
  }
  return true;
}

}  // namespace kvos
