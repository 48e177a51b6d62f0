#include "testing/free_ports.h"

#include <filesystem>
#include <mutex>
#include <random>
#include <string>

#include "platform/file.h"
#include "platform/net.h"
#include "platform/udp.h"

namespace kvtest {

namespace {

// Below the kernel's ephemeral range (32768 and up on Linux), so no port handed out for a bind to
// port 0 or an outgoing connection (the receiver's own panel port among them) can land on one.
constexpr int k_first_port = 20000;
constexpr int k_port_count = 12000;

}  // namespace

std::vector<int> free_loopback_ports(int n) {
  // Each port is reserved for this test program's life by a file no other program may open
  // meanwhile, so two test programs running side by side never take the same one between a
  // probe and the bind of the program they start.
  static std::mutex mutex;
  static std::vector<kvos::File> reserved;
  std::lock_guard<std::mutex> lock(mutex);
  static const std::string folder = std::filesystem::temp_directory_path().string();
  std::random_device random;
  int at = static_cast<int>(random() % k_port_count);
  std::vector<int> ports;
  for (int tries = 0; tries < k_port_count && static_cast<int>(ports.size()) < n; ++tries, at = (at + 1) % k_port_count) {
    const int port = k_first_port + at;
    kvos::OpenOptions o;
    o.write = true;
    o.create = kvos::Create::open_always;
    o.share = kvos::Share::none;
    kvos::File mark = kvos::File::open(folder + "/korvanel-test-port-" + std::to_string(port), o);
    if (!mark) continue;
    // Free for both protocols: the media port is UDP, the others TCP.
    kvos::TcpSocket tcp = kvos::TcpSocket::create();
    if (!tcp.bind_listen(0x7F000001u, static_cast<std::uint16_t>(port), 1)) continue;
    kvos::UdpSocket udp = kvos::UdpSocket::create();
    if (!udp.bind_exclusive(0x7F000001u, static_cast<std::uint16_t>(port))) continue;
    reserved.push_back(std::move(mark));
    ports.push_back(port);
  }
  while (static_cast<int>(ports.size()) < n) ports.push_back(0);
  return ports;
}

}  // namespace kvtest
