#pragma once
// UDP datagram sockets of the OS seam: what the path check needs of them.
//
// IPv4 only, addresses in host byte order, every wait bounded in milliseconds. Nothing here throws.
#include <cstddef>
#include <cstdint>

#include "platform/errors.h"
#include "platform/net.h"

namespace kvos {

class UdpSocket {
 public:
  UdpSocket() = default;
  ~UdpSocket();
  UdpSocket(UdpSocket&& other) noexcept;
  UdpSocket& operator=(UdpSocket&& other) noexcept;
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  // A new IPv4 datagram socket; invalid on failure.
  static UdpSocket create(ErrorCode* error = nullptr);
  // Binds address:port for this socket alone (no address reuse, so a port another socket holds
  // fails instead of being shared).
  bool bind_exclusive(std::uint32_t address, std::uint16_t port, ErrorCode* error = nullptr);
  // SO_RCVBUF; the system may grant less.
  bool set_receive_buffer(int bytes);
  // Datagrams are never fragmented: one that does not fit the path's MTU fails to send.
  bool set_dont_fragment();
  // SO_BROADCAST: datagrams may go to a subnet's broadcast address.
  bool set_broadcast();

  bool valid() const { return fd_ >= 0; }
  // Waits at most ms for a datagram.
  WaitResult wait_readable(std::uint32_t ms) const;
  // One datagram of at most n bytes (the rest of a longer one is dropped): its length,
  // io_would_block when none is waiting, or -1 on an error.
  std::int64_t receive_from(void* buffer, std::size_t n, std::uint32_t* address, std::uint16_t* port);
  // Bytes sent, or -1 (a datagram is sent whole or not at all).
  std::int64_t send_to(const void* data, std::size_t n, std::uint32_t address, std::uint16_t port);
  std::uint16_t local_port() const;
  void close();

 private:
  int fd_ = -1;
};

}  // namespace kvos
