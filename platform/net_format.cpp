#include <cstdio>

#include "platform/net.h"

// The dotted form is arithmetic, the same on every host.
namespace kvos {

std::string format_ipv4(std::uint32_t address) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", (address >> 24) & 255u, (address >> 16) & 255u,
                (address >> 8) & 255u, address & 255u);
  return buf;
}

}  // namespace kvos
