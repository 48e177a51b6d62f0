#include "testing/udp_probe.h"

#include <chrono>
#include <thread>

namespace kvtest {

bool wait_udp_port_bound(int port, int timeout_ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!udp_port_bound(port)) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace kvtest
