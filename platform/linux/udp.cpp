#include "platform/udp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/linux/errno_map.h"
#include "platform/linux/sockets.h"

namespace kvos {
using linux_impl::from_errno;
using linux_impl::set_error;

UdpSocket::~UdpSocket() { close(); }

UdpSocket::UdpSocket(UdpSocket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

UdpSocket& UdpSocket::operator=(UdpSocket&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

UdpSocket UdpSocket::create(ErrorCode* error) {
  UdpSocket s;
  // Non-blocking: every receive follows a bounded wait, and a send never stalls the loop.
  s.fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s.fd_ < 0) set_error(error, from_errno(errno));
  return s;
}

bool UdpSocket::bind_exclusive(std::uint32_t address, std::uint16_t port, ErrorCode* error) {
  // Linux datagram sockets share a port only when both ask for SO_REUSEADDR/SO_REUSEPORT; this
  // one asks for neither, so the bind is exclusive.
  sockaddr_in sa = linux_impl::make_addr(address, port);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    set_error(error, errno == EADDRINUSE ? err::sharing_violation : from_errno(errno));
    return false;
  }
  return true;
}

bool UdpSocket::set_receive_buffer(int bytes) {
  return ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) == 0;
}

bool UdpSocket::set_dont_fragment() {
  const int v = IP_PMTUDISC_DO;
  return ::setsockopt(fd_, IPPROTO_IP, IP_MTU_DISCOVER, &v, sizeof v) == 0;
}

bool UdpSocket::set_broadcast() {
  const int v = 1;
  return ::setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &v, sizeof v) == 0;
}

WaitResult UdpSocket::wait_readable(std::uint32_t ms) const { return linux_impl::wait_for(fd_, POLLIN, ms); }

std::int64_t UdpSocket::receive_from(void* buffer, std::size_t n, std::uint32_t* address, std::uint16_t* port) {
  for (;;) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    const ssize_t r = ::recvfrom(fd_, buffer, n, 0, reinterpret_cast<sockaddr*>(&sa), &len);
    if (r >= 0) {
      if (address) *address = ntohl(sa.sin_addr.s_addr);
      if (port) *port = ntohs(sa.sin_port);
      return r;
    }
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? io_would_block : -1;
  }
}

std::int64_t UdpSocket::send_to(const void* data, std::size_t n, std::uint32_t address, std::uint16_t port) {
  sockaddr_in sa = linux_impl::make_addr(address, port);
  for (;;) {
    const ssize_t r = ::sendto(fd_, data, n, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    if (r >= 0) return r;
    if (errno != EINTR) return -1;
  }
}

std::uint16_t UdpSocket::local_port() const {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (fd_ < 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return 0;
  return ntohs(sa.sin_port);
}

void UdpSocket::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace kvos
