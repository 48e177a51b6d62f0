// Prints this network namespace's IPv4 adapters as the OS seam sees them, one line each:
// name address prefix type up gateway hardware
#include <cstdio>
#include <vector>

#include "platform/adapters.h"
#include "platform/net.h"

int main() {
  std::vector<kvos::AdapterAddress> list;
  if (!kvos::enumerate_adapter_addresses(&list)) {
    std::fprintf(stderr, "enumeration failed\n");
    return 1;
  }
  for (const auto& a : list)
    std::printf("%s %s %u %u %d %d %d\n", a.if_name.c_str(), kvos::format_ipv4(a.address).c_str(), a.prefix_len,
                a.type, a.up ? 1 : 0, a.has_gateway ? 1 : 0, a.hardware ? 1 : 0);
  std::fflush(stdout);
  return 0;
}
