#include "platform/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "platform/linux/errno_map.h"
#include "platform/linux/sockets.h"

namespace kvos {
using linux_impl::from_errno;
using linux_impl::set_error;
using linux_impl::make_addr;
using linux_impl::wait_for;

namespace {

bool set_timeout(int fd, int option, std::uint32_t ms) {
  timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
  return ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) == 0;
}

}  // namespace

TcpSocket::~TcpSocket() { close(); }

TcpSocket::TcpSocket(TcpSocket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

TcpSocket& TcpSocket::operator=(TcpSocket&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

TcpSocket TcpSocket::create(ErrorCode* error) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) set_error(error, from_errno(errno));
  return TcpSocket(fd);
}

bool TcpSocket::bind_listen(std::uint32_t address, std::uint16_t port, int backlog, ErrorCode* error) {
  // On Linux SO_REUSEADDR still refuses a second live listener on the same address and port; it
  // only lets the bind pass over closing connections, which is what an exclusive bind means.
  const int one = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  const sockaddr_in sa = make_addr(address, port);
  if (::bind(fd_, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd_, backlog) != 0) {
    set_error(error, errno == EADDRINUSE ? err::sharing_violation : from_errno(errno));
    return false;
  }
  return true;
}

AcceptResult TcpSocket::accept(std::uint32_t wait_ms, TcpSocket* out, std::uint32_t* peer) {
  const WaitResult w = wait_for(fd_, POLLIN, wait_ms);
  if (w == WaitResult::timeout) return AcceptResult::timeout;
  if (w == WaitResult::error) return AcceptResult::error;
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  const int fd = ::accept4(fd_, reinterpret_cast<sockaddr*>(&sa), &len, SOCK_CLOEXEC);
  if (fd < 0) return errno == EAGAIN || errno == EINTR ? AcceptResult::timeout : AcceptResult::error;
  *out = TcpSocket(fd);
  if (peer) *peer = sa.sin_family == AF_INET ? ntohl(sa.sin_addr.s_addr) : 0;
  return AcceptResult::accepted;
}

TcpSocket TcpSocket::connect(std::uint32_t address, std::uint16_t port, std::uint32_t timeout_ms,
                             std::uint32_t source_address, ErrorCode* error) {
  TcpSocket s = create(error);
  if (!s.valid()) return s;
  if (source_address != 0) {
    const sockaddr_in src = make_addr(source_address, 0);
    if (::bind(s.fd_, reinterpret_cast<const sockaddr*>(&src), sizeof src) != 0) {
      set_error(error, from_errno(errno));
      return TcpSocket();
    }
  }
  s.set_nonblocking(true);
  const sockaddr_in sa = make_addr(address, port);
  if (::connect(s.fd_, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    if (errno != EINPROGRESS) {
      set_error(error, from_errno(errno));
      return TcpSocket();
    }
    if (s.wait_writable(timeout_ms) != WaitResult::ready) {
      set_error(error, err::gen_failure);
      return TcpSocket();
    }
    int so_error = 0;
    socklen_t len = sizeof so_error;
    if (::getsockopt(s.fd_, SOL_SOCKET, SO_ERROR, &so_error, &len) != 0 || so_error != 0) {
      set_error(error, from_errno(so_error ? so_error : errno));
      return TcpSocket();
    }
  }
  s.set_nonblocking(false);
  return s;
}

bool TcpSocket::pair(TcpSocket* a, TcpSocket* b, ErrorCode* error) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    set_error(error, from_errno(errno));
    return false;
  }
  *a = TcpSocket(fds[0]);
  *b = TcpSocket(fds[1]);
  return true;
}

bool TcpSocket::set_nonblocking(bool on) {
  const int flags = ::fcntl(fd_, F_GETFL);
  if (flags < 0) return false;
  return ::fcntl(fd_, F_SETFL, on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK)) == 0;
}

bool TcpSocket::set_recv_timeout(std::uint32_t ms) { return set_timeout(fd_, SO_RCVTIMEO, ms); }
bool TcpSocket::set_send_timeout(std::uint32_t ms) { return set_timeout(fd_, SO_SNDTIMEO, ms); }

bool TcpSocket::set_send_buffer(int bytes) {
  return ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes) == 0;
}

bool TcpSocket::set_no_delay(bool on) {
  const int v = on ? 1 : 0;
  return ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &v, sizeof v) == 0;
}

WaitResult TcpSocket::wait_readable(std::uint32_t ms) const { return wait_for(fd_, POLLIN, ms); }
WaitResult TcpSocket::wait_writable(std::uint32_t ms) const { return wait_for(fd_, POLLOUT, ms); }

namespace {

// One recv or send, retried over signals. "Would block" is a result only for a non-blocking
// socket; on a blocking one it means its time-out ran out, which for the caller is a failure.
template <class Io>
std::int64_t socket_io(int fd, Io io) {
  for (;;) {
    const ssize_t r = io();
    if (r >= 0) return r;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      const int flags = ::fcntl(fd, F_GETFL);
      return flags >= 0 && (flags & O_NONBLOCK) ? io_would_block : -1;
    }
    return -1;
  }
}

}  // namespace

std::int64_t TcpSocket::recv(void* buffer, std::size_t n) {
  return socket_io(fd_, [&] { return ::recv(fd_, buffer, n, 0); });
}

std::int64_t TcpSocket::send(const void* data, std::size_t n) {
  return socket_io(fd_, [&] { return ::send(fd_, data, n, MSG_NOSIGNAL); });
}

void TcpSocket::shutdown_both() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

void TcpSocket::shutdown_write() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

void TcpSocket::close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

std::uint32_t TcpSocket::local_address() const {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return 0;
  return ntohl(sa.sin_addr.s_addr);
}

std::uint16_t TcpSocket::local_port() const {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return 0;
  return ntohs(sa.sin_port);
}

std::uint32_t TcpSocket::peer_address() const {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return 0;
  return ntohl(sa.sin_addr.s_addr);
}

void shutdown_socket(SocketHandle handle) {
  if (handle >= 0) ::shutdown(static_cast<int>(handle), SHUT_RDWR);
}

bool parse_ipv4_system(std::string_view text, std::uint32_t* out) {
  if (text.size() > 15 || text.find('\0') != std::string_view::npos) return false;
  const std::string copy(text);
  in_addr a{};
  if (::inet_pton(AF_INET, copy.c_str(), &a) != 1) return false;
  if (out) *out = ntohl(a.s_addr);
  return true;
}

}  // namespace kvos
