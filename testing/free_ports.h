#pragma once
// Loopback ports for programs a test starts.
#include <vector>

namespace kvtest {

// n loopback ports, all different, free for TCP and UDP when found and reserved for this test
// program from then on: no other test program takes them, and the kernel never hands them out on
// its own (they lie below its ephemeral range). 0 for one that could not be had. Tests take their
// ports here rather than from a fixed range, which any other program may hold.
std::vector<int> free_loopback_ports(int n);

}  // namespace kvtest
