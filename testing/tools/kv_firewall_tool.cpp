// Prints the firewall check's word as the receiver would publish it: "ok", "missing", "blocked" or
// "unknown". Tests run it inside network namespaces of their own.
//
// kv_firewall_tool [ADDRESS PREFIX INTERFACE]: with the home network the network watcher would have
// published (this PC's address on it, its prefix length and its interface).
#include <cstdio>
#include <cstdlib>
#include <string>

#include "receiver/link/firewall.h"
#include "receiver/link/network_marks.h"

int main(int argc, char** argv) {
  if (argc == 4) {
    kvnet::HomeCandidate home;
    home.found = true;
    home.address = argv[1];
    home.prefix_len = static_cast<std::uint32_t>(std::atoi(argv[2]));
    home.adapter_id = argv[3];
    kvnet::publish_home_candidate(home);
  }
  std::printf("%s\n", kvnet::firewall_rules_state().c_str());
  std::fflush(stdout);
  return 0;
}
