#include "testing/udp_probe.h"

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
// clang-format on

#include <vector>

namespace kvtest {
namespace {

// The system's table of UDP listeners of one address family; false when it cannot be read.
template <typename Table, typename Row>
bool listed_in(ULONG family, int port) {
  std::vector<unsigned char> buf(16384);
  for (int attempt = 0; attempt < 4; ++attempt) {
    DWORD size = static_cast<DWORD>(buf.size());
    const DWORD rc = GetExtendedUdpTable(buf.data(), &size, FALSE, family, UDP_TABLE_BASIC, 0);
    if (rc == ERROR_INSUFFICIENT_BUFFER) {
      buf.resize(size + 4096);
      continue;
    }
    if (rc != NO_ERROR) return false;
    const auto* table = reinterpret_cast<const Table*>(buf.data());
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
      const Row& row = table->table[i];
      if (ntohs(static_cast<u_short>(row.dwLocalPort)) == port) return true;
    }
    return false;
  }
  return false;
}

}  // namespace

bool udp_port_bound(int port) {
  return listed_in<MIB_UDPTABLE, MIB_UDPROW>(AF_INET, port) || listed_in<MIB_UDP6TABLE, MIB_UDP6ROW>(AF_INET6, port);
}

}  // namespace kvtest
