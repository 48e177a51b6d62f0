#include "testing/free_ports.h"

#include "platform/net.h"

namespace kvtest {

std::vector<int> free_loopback_ports(int n) {
  std::vector<kvos::TcpSocket> held;
  std::vector<int> ports;
  for (int i = 0; i < n; ++i) {
    held.push_back(kvos::TcpSocket::create());
    ports.push_back(held.back().bind_listen(0x7F000001u, 0, 1) ? held.back().local_port() : 0);
  }
  return ports;
}

}  // namespace kvtest
