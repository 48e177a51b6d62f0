#pragma once
// What the socket kinds of the seam share: IPv4 addresses and a bounded poll.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>

#include <cerrno>
#include <cstdint>

#include "platform/net.h"

namespace kvos::linux_impl {

inline sockaddr_in make_addr(std::uint32_t address, std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(address);
  sa.sin_port = htons(port);
  return sa;
}

inline WaitResult wait_for(int fd, short events, std::uint32_t ms) {
  if (fd < 0) return WaitResult::error;
  pollfd p{fd, events, 0};
  const int r = ::poll(&p, 1, static_cast<int>(ms > 0x7fffffffu ? 0x7fffffffu : ms));
  if (r < 0) return errno == EINTR ? WaitResult::timeout : WaitResult::error;
  if (r == 0) return WaitResult::timeout;
  if (p.revents & POLLNVAL) return WaitResult::error;
  // An error or hang-up is "ready": the following receive or send reports it.
  return WaitResult::ready;
}

}  // namespace kvos::linux_impl
