#pragma once
// Helpers shared by the link's tests: loopback sockets and adapter records.
#include <chrono>
#include <cstdint>
#include <string>

#include "platform/net.h"
#include "receiver/link/network.h"

namespace kvlinktest {

constexpr std::uint32_t loopback(std::uint8_t last) { return 0x7F000000u | last; }

// A connected pair over 127.0.0.1: `client` blocking, `server` as accepted.
struct SocketPair {
  kvos::TcpSocket client, server;
  bool ok = false;
};

inline SocketPair make_pair() {
  SocketPair p;
  kvos::TcpSocket listener = kvos::TcpSocket::create();
  if (!listener.bind_listen(loopback(1), 0, 4)) return p;
  p.client = kvos::TcpSocket::connect(loopback(1), listener.local_port(), 2000);
  std::uint32_t peer = 0;
  p.ok = p.client.valid() && listener.accept(2000, &p.server, &peer) == kvos::AcceptResult::accepted;
  return p;
}

// Everything the socket gives until it closes or stays quiet for quiet_ms.
inline std::string read_until_quiet(kvos::TcpSocket& s, std::uint32_t quiet_ms, bool* closed = nullptr) {
  std::string out;
  char buf[4096];
  if (closed) *closed = false;
  for (;;) {
    if (s.wait_readable(quiet_ms) != kvos::WaitResult::ready) return out;
    const std::int64_t n = s.recv(buf, sizeof buf);
    if (n <= 0) {
      if (closed) *closed = true;
      return out;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// Bytes up to and with the first line feed, within timeout_ms; what came when the peer closed
// or the time ran out otherwise.
inline std::string read_line(kvos::TcpSocket& s, std::int64_t timeout_ms) {
  std::string got;
  char c = 0;
  const auto t0 = std::chrono::steady_clock::now();
  while (got.empty() || got.back() != '\n') {
    const auto left = timeout_ms - std::chrono::duration_cast<std::chrono::milliseconds>(
                                       std::chrono::steady_clock::now() - t0).count();
    if (left <= 0 || s.wait_readable(static_cast<std::uint32_t>(left)) != kvos::WaitResult::ready) break;
    if (s.recv(&c, 1) <= 0) break;
    got.push_back(c);
  }
  return got;
}

inline bool send_text(kvos::TcpSocket& s, const std::string& text) {
  std::size_t sent = 0;
  while (sent < text.size()) {
    const std::int64_t n = s.send(text.data() + sent, text.size() - sent);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

inline std::int64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
}

// A verified home-network adapter and a Tailscale adapter; tests vary them.
inline kvnet::AdapterInfo home_adapter(const std::string& address = "192.168.1.20", std::uint32_t prefix = 24) {
  kvnet::AdapterInfo a;
  a.address = address;
  a.if_type = 6;
  a.up = a.has_gateway = a.hardware_preferred = true;
  a.description = "Intel(R) Ethernet Connection";
  a.category = 2;
  a.prefix_len = prefix;
  a.network_name = "Home";
  a.adapter_id = "eth0";
  a.network_id = "{net-1}";
  return a;
}

inline kvnet::AdapterInfo tailscale_adapter(const std::string& address = "100.101.102.103") {
  kvnet::AdapterInfo a;
  a.address = address;
  a.if_type = 53;
  a.up = true;
  a.description = "Tailscale Tunnel";
  a.prefix_len = 32;
  a.adapter_id = "tailscale0";
  return a;
}

}  // namespace kvlinktest
