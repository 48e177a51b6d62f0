#pragma once
// Loopback ports for programs a test starts.
#include <vector>

namespace kvtest {

// n loopback ports that were free a moment ago, all different (held together while they are
// found; a TCP and a UDP port of one number are usually both free). 0 for one that could not be
// had. Tests take their ports here rather than from a fixed range, which any other program, or an
// outgoing connection, may hold.
std::vector<int> free_loopback_ports(int n);

}  // namespace kvtest
