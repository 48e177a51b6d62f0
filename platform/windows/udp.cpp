#include "platform/udp.h"

#include <cstdint>

#include "platform/windows/sockets.h"

namespace kvos {
namespace {

// SIO_UDP_CONNRESET of the SDK's mstcpip.h, which mingw-w64 leaves out.
constexpr DWORD k_udp_connreset = _WSAIOW(IOC_VENDOR, 12);

}  // namespace

using win::from_wsa;
using win::make_addr;
using win::set_error;
using win::sock;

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
  const SOCKET h = win::new_socket(SOCK_DGRAM, IPPROTO_UDP, error);
  if (h == INVALID_SOCKET) return s;
  if (!win::set_nonblocking(h, true)) {
    set_error(error, from_wsa(WSAGetLastError()));
    closesocket(h);
    return s;
  }
  // A datagram that meets a closed port must not fail the next receive (Windows reports the ICMP
  // answer there as a reset).
  BOOL report_resets = FALSE;
  DWORD unused = 0;
  WSAIoctl(h, k_udp_connreset, &report_resets, sizeof report_resets, nullptr, 0, &unused, nullptr, nullptr);
  s.fd_ = win::fd_of(h);
  return s;
}

bool UdpSocket::bind_exclusive(std::uint32_t address, std::uint16_t port, ErrorCode* error) {
  // Without SO_EXCLUSIVEADDRUSE another program could take the port over with SO_REUSEADDR.
  const BOOL exclusive = TRUE;
  setsockopt(sock(fd_), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive), sizeof exclusive);
  sockaddr_in sa = make_addr(address, port);
  if (::bind(sock(fd_), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    set_error(error, from_wsa(WSAGetLastError()));
    return false;
  }
  return true;
}

bool UdpSocket::set_receive_buffer(int bytes) {
  return setsockopt(sock(fd_), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&bytes), sizeof bytes) == 0;
}

bool UdpSocket::set_dont_fragment() {
  const DWORD v = 1;
  return setsockopt(sock(fd_), IPPROTO_IP, IP_DONTFRAGMENT, reinterpret_cast<const char*>(&v), sizeof v) == 0;
}

bool UdpSocket::set_broadcast() {
  const BOOL v = TRUE;
  return setsockopt(sock(fd_), SOL_SOCKET, SO_BROADCAST, reinterpret_cast<const char*>(&v), sizeof v) == 0;
}

WaitResult UdpSocket::wait_readable(std::uint32_t ms) const { return win::wait_for(fd_, POLLRDNORM, ms); }

std::int64_t UdpSocket::receive_from(void* buffer, std::size_t n, std::uint32_t* address, std::uint16_t* port) {
  if (fd_ < 0) return -1;
  sockaddr_in sa{};
  int len = sizeof sa;
  const int want = n > 0x7fffffff ? 0x7fffffff : static_cast<int>(n);
  int r = recvfrom(sock(fd_), static_cast<char*>(buffer), want, 0, reinterpret_cast<sockaddr*>(&sa), &len);
  if (r == SOCKET_ERROR) {
    const int code = WSAGetLastError();
    if (code == WSAEWOULDBLOCK) return io_would_block;
    // A longer datagram fills the buffer and its rest is dropped, as the header promises.
    if (code != WSAEMSGSIZE) return -1;
    r = want;
  }
  if (address) *address = ntohl(sa.sin_addr.s_addr);
  if (port) *port = ntohs(sa.sin_port);
  return r;
}

std::int64_t UdpSocket::send_to(const void* data, std::size_t n, std::uint32_t address, std::uint16_t port) {
  if (fd_ < 0 || n > 0x7fffffff) return -1;
  sockaddr_in sa = make_addr(address, port);
  const int r = sendto(sock(fd_), static_cast<const char*>(data), static_cast<int>(n), 0,
                       reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
  return r == SOCKET_ERROR ? -1 : r;
}

std::uint16_t UdpSocket::local_port() const {
  sockaddr_in sa{};
  int len = sizeof sa;
  if (fd_ < 0 || getsockname(sock(fd_), reinterpret_cast<sockaddr*>(&sa), &len) != 0) return 0;
  return ntohs(sa.sin_port);
}

void UdpSocket::close() {
  if (fd_ >= 0) closesocket(sock(fd_));
  fd_ = -1;
}

}  // namespace kvos
