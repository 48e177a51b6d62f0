#include "testing/udp_probe.h"

#include <cstdio>
#include <fstream>
#include <string>

namespace kvtest {
namespace {

// Lines of /proc/net/udp{,6}: "sl local_address rem_address st ..." with the local address as
// hex address ':' hex port.
bool listed_in(const char* table, int port) {
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    char local[80] = {};
    if (std::sscanf(line.c_str(), " %*[0-9]: %79s", local) != 1) continue;
    const std::string address = local;
    const auto colon = address.rfind(':');
    if (colon == std::string::npos) continue;
    if (std::stoi(address.substr(colon + 1), nullptr, 16) == port) return true;
  }
  return false;
}

}  // namespace

bool udp_port_bound(int port) { return listed_in("/proc/net/udp", port) || listed_in("/proc/net/udp6", port); }

}  // namespace kvtest
