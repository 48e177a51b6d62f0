// Prints this network namespace's IPv4 adapters as the OS seam sees them, one line each:
// name address prefix type up gateway hardware network-id category
// (network id "-" when the network has none), with the user's marks of the data folder installed as
// the receiver installs them.
#include <cstdio>
#include <vector>

#include "platform/adapters.h"
#include "platform/net.h"
#include "receiver/link/network_marks.h"

int main() {
  kvnet::install_network_category_lookups();
  std::vector<kvos::AdapterAddress> list;
  if (!kvos::enumerate_adapter_addresses(&list)) {
    std::fprintf(stderr, "enumeration failed\n");
    return 1;
  }
  const auto profiles = kvos::network_profile_source();
  for (const auto& a : list) {
    const kvos::NetworkProfile p = profiles->profile(a);
    std::printf("%s %s %u %u %d %d %d %s %d\n", a.if_name.c_str(), kvos::format_ipv4(a.address).c_str(), a.prefix_len,
                a.type, a.up ? 1 : 0, a.has_gateway ? 1 : 0, a.hardware ? 1 : 0,
                p.network_id.empty() ? "-" : p.network_id.c_str(), p.category);
  }
  std::fflush(stdout);
  return 0;
}
