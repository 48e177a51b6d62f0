// Prints the firewall check's word for this program as the receiver would publish it: "ok",
// "missing", "blocked" or "unknown". Tests run it inside network namespaces of their own.
#include <cstdio>

#include "receiver/link/firewall.h"

int main() {
  std::printf("%s\n", kvnet::firewall_rules_state().c_str());
  std::fflush(stdout);
  return 0;
}
