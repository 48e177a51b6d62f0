#include "platform/net.h"

#include <cstdio>
#include <string>

#include "platform/windows/sockets.h"

namespace kvos {

using win::from_wsa;
using win::make_addr;
using win::set_error;
using win::sock;

TcpSocket::~TcpSocket() { close(); }

// The source gives up its handle, so its destructor does not close the socket the new object now
// owns.
TcpSocket::TcpSocket(TcpSocket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

TcpSocket& TcpSocket::operator=(TcpSocket&& other) noexcept {
  // Without this check a self-move would close the socket and lose its handle.
  if (this != &other) {
    close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

TcpSocket TcpSocket::create(ErrorCode* error) {
  const SOCKET s = win::new_socket(SOCK_STREAM, IPPROTO_TCP, error);
  // INVALID_SOCKET is mapped to -1 because the other methods test fd_ >= 0 to tell whether a
  // socket is held.
  return TcpSocket(s == INVALID_SOCKET ? -1 : win::fd_of(s));
}

bool TcpSocket::bind_listen(std::uint32_t address, std::uint16_t port, int backlog, ErrorCode* error) {
  // Without SO_REUSEADDR Windows refuses a second listener on the address and port, and closing
  // connections of an earlier run do not block a listening bind; another user cannot take the
  // port over either (sockets are bound securely by default).
  const sockaddr_in sa = make_addr(address, port);
  // Port 0 lets the system pick a free port, which local_port() then reports. The || skips listen
  // after a failed bind, so WSAGetLastError() belongs to the call that failed.
  if (::bind(sock(fd_), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 || ::listen(sock(fd_), backlog) != 0) {
    set_error(error, from_wsa(WSAGetLastError()));
    return false;
  }
  return true;
}

AcceptResult TcpSocket::accept(std::uint32_t wait_ms, TcpSocket* out, std::uint32_t* peer) {
  const WaitResult w = win::wait_for(fd_, POLLRDNORM, wait_ms);
  if (w == WaitResult::timeout) return AcceptResult::timeout;
  if (w == WaitResult::error) return AcceptResult::error;
  sockaddr_in sa{};
  int len = sizeof sa;
  const SOCKET s = ::accept(sock(fd_), reinterpret_cast<sockaddr*>(&sa), &len);
  // A pending connection can vanish between the wait and this call. A non-blocking listener then
  // gets WSAEWOULDBLOCK, which is reported as a time-out so that the caller can simply wait again.
  if (s == INVALID_SOCKET) return WSAGetLastError() == WSAEWOULDBLOCK ? AcceptResult::timeout : AcceptResult::error;
  // An accepted socket takes the listener's modes; it starts blocking, as on Linux.
  win::set_nonblocking(s, false);
  *out = TcpSocket(win::fd_of(s));
  // The peer's address is in host order, or 0 if it is not IPv4. It is written only when a
  // connection was accepted.
  if (peer) *peer = sa.sin_family == AF_INET ? ntohl(sa.sin_addr.s_addr) : 0;
  return AcceptResult::accepted;
}

TcpSocket TcpSocket::connect(std::uint32_t address, std::uint16_t port, std::uint32_t timeout_ms,
                             std::uint32_t source_address, ErrorCode* error) {
  TcpSocket s = create(error);
  if (!s.valid()) return s;
  if (source_address != 0) {
    // Port 0 fixes only the source address and leaves the choice of the local port to the system.
    const sockaddr_in src = make_addr(source_address, 0);
    if (::bind(sock(s.fd_), reinterpret_cast<const sockaddr*>(&src), sizeof src) != 0) {
      set_error(error, from_wsa(WSAGetLastError()));
      return TcpSocket();
    }
  }
  // Non-blocking mode makes connect return at once with WSAEWOULDBLOCK, so that timeout_ms and not
  // the system's own limit bounds the wait. On the early returns below, the destructor of s closes
  // the socket.
  s.set_nonblocking(true);
  const sockaddr_in sa = make_addr(address, port);
  if (::connect(sock(s.fd_), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    if (WSAGetLastError() != WSAEWOULDBLOCK) {
      set_error(error, from_wsa(WSAGetLastError()));
      return TcpSocket();
    }
    // select, not WSAPoll: older Windows 10 releases never report a refused connection to WSAPoll.
    fd_set writable, failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(sock(s.fd_), &writable);
    FD_SET(sock(s.fd_), &failed);
    // Whole seconds and the rest in microseconds: 2500 ms becomes 2 s and 500000 us.
    timeval tv{static_cast<long>(timeout_ms / 1000), static_cast<long>(timeout_ms % 1000) * 1000};
    // Winsock ignores the first argument, which elsewhere is the highest descriptor plus one.
    const int r = ::select(0, nullptr, &writable, &failed, &tv);
    int so_error = 0;
    int len = sizeof so_error;
    if (r <= 0 || FD_ISSET(sock(s.fd_), &failed) ||
        ::getsockopt(sock(s.fd_), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&so_error), &len) != 0 || so_error != 0) {
      // On a time-out r is 0, so getsockopt is never reached, so_error stays 0 and the caller gets
      // gen_failure.
      set_error(error, so_error ? from_wsa(so_error) : err::gen_failure);
      return TcpSocket();
    }
  }
  // Callers expect a blocking socket, whose receive and send time-outs can then take effect.
  s.set_nonblocking(false);
  return s;
}

bool TcpSocket::pair(TcpSocket* a, TcpSocket* b, ErrorCode* error) {
  // Windows has no socket pairs: two ends of a loopback connection, the accepted one checked to be
  // the very socket that connected.
  constexpr std::uint32_t loopback = 0x7f000001;
  TcpSocket listener = create(error);
  if (!listener.valid() || !listener.bind_listen(loopback, 0, 1, error)) return false;
  // The listener's backlog completes the connection before accept is called, so one thread can
  // make both ends without deadlock.
  TcpSocket one = connect(loopback, listener.local_port(), 30000, 0, error);
  if (!one.valid()) return false;
  TcpSocket two;
  if (listener.accept(30000, &two, nullptr) != AcceptResult::accepted) {
    set_error(error, err::gen_failure);
    return false;
  }
  sockaddr_in peer{};
  int len = sizeof peer;
  // Any local process could reach the listener first. If our end has local port 50123, the
  // accepted end must see 50123 as its peer port, otherwise the pair is refused. The outputs are
  // assigned only after this check.
  if (::getpeername(sock(two.fd_), reinterpret_cast<sockaddr*>(&peer), &len) != 0 ||
      ntohs(peer.sin_port) != one.local_port()) {
    set_error(error, err::access_denied);
    return false;
  }
  *a = std::move(one);
  *b = std::move(two);
  return true;
}

bool TcpSocket::set_nonblocking(bool on) { return win::set_nonblocking(sock(fd_), on); }

namespace {

bool set_timeout(std::intptr_t fd, int option, std::uint32_t ms) {
  // Windows takes these time-outs as a DWORD of milliseconds, not as a timeval; 0 means no
  // time-out.
  const DWORD v = ms;
  return ::setsockopt(sock(fd), SOL_SOCKET, option, reinterpret_cast<const char*>(&v), sizeof v) == 0;
}

}  // namespace

bool TcpSocket::set_recv_timeout(std::uint32_t ms) { return set_timeout(fd_, SO_RCVTIMEO, ms); }
bool TcpSocket::set_send_timeout(std::uint32_t ms) { return set_timeout(fd_, SO_SNDTIMEO, ms); }

bool TcpSocket::set_send_buffer(int bytes) {
  return ::setsockopt(sock(fd_), SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&bytes), sizeof bytes) == 0;
}

bool TcpSocket::set_no_delay(bool on) {
  const BOOL v = on ? TRUE : FALSE;
  return ::setsockopt(sock(fd_), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&v), sizeof v) == 0;
}

WaitResult TcpSocket::wait_readable(std::uint32_t ms) const { return win::wait_for(fd_, POLLRDNORM, ms); }
WaitResult TcpSocket::wait_writable(std::uint32_t ms) const { return win::wait_for(fd_, POLLWRNORM, ms); }

// "Would block" comes only from a non-blocking socket; a blocking one whose time-out ran out
// reports WSAETIMEDOUT, which for the caller is a failure.
std::int64_t TcpSocket::recv(void* buffer, std::size_t n) {
  // Winsock counts in int, so a larger request is cut to 2147483647 bytes. The caller must go by
  // the returned count in any case, since fewer bytes may arrive; 0 for a non-empty buffer means
  // that the peer has finished sending.
  const int want = n > 0x7fffffff ? 0x7fffffff : static_cast<int>(n);
  const int r = ::recv(sock(fd_), static_cast<char*>(buffer), want, 0);
  if (r != SOCKET_ERROR) return r;
  return WSAGetLastError() == WSAEWOULDBLOCK ? io_would_block : -1;
}

std::int64_t TcpSocket::send(const void* data, std::size_t n) {
  // Cut to the range of int as in recv. The result may be less than n, and the caller has to send
  // the remainder itself.
  const int want = n > 0x7fffffff ? 0x7fffffff : static_cast<int>(n);
  const int r = ::send(sock(fd_), static_cast<const char*>(data), want, 0);
  if (r != SOCKET_ERROR) return r;
  return WSAGetLastError() == WSAEWOULDBLOCK ? io_would_block : -1;
}

// Ends traffic both ways but keeps the handle, so close() is still needed to free it.
void TcpSocket::shutdown_both() {
  if (fd_ >= 0) ::shutdown(sock(fd_), SD_BOTH);
}

// Tells the peer that no more data will come, while this end can still receive.
void TcpSocket::shutdown_write() {
  if (fd_ >= 0) ::shutdown(sock(fd_), SD_SEND);
}

void TcpSocket::close() {
  if (fd_ >= 0) {
    ::closesocket(sock(fd_));
    // Makes a second close() harmless, including the one from the destructor; the handle value may
    // by then belong to another socket.
    fd_ = -1;
  }
}

std::uint32_t TcpSocket::local_address() const {
  sockaddr_in sa{};
  int len = sizeof sa;
  if (fd_ < 0 || ::getsockname(sock(fd_), reinterpret_cast<sockaddr*>(&sa), &len) != 0) return 0;
  return ntohl(sa.sin_addr.s_addr);
}

// Returns 0 without a socket or when the query fails, as it does before the socket is bound or
// connected.
std::uint16_t TcpSocket::local_port() const {
  sockaddr_in sa{};
  int len = sizeof sa;
  if (fd_ < 0 || ::getsockname(sock(fd_), reinterpret_cast<sockaddr*>(&sa), &len) != 0) return 0;
  return ntohs(sa.sin_port);
}

std::uint32_t TcpSocket::peer_address() const {
  sockaddr_in sa{};
  int len = sizeof sa;
  if (fd_ < 0 || ::getpeername(sock(fd_), reinterpret_cast<sockaddr*>(&sa), &len) != 0) return 0;
  return ntohl(sa.sin_addr.s_addr);
}

// Works on a bare handle without owning it: the socket stays open until its owner closes it.
void shutdown_socket(SocketHandle handle) {
  if (handle >= 0) ::shutdown(sock(handle), SD_BOTH);
}

bool parse_ipv4_system(std::string_view text, std::uint32_t* out) {
  if (text.size() > 15 || text.find('\0') != std::string_view::npos) return false;
  if (!win::winsock_ready()) return false;
  // A string_view need not end in NUL, which inet_pton requires.
  const std::string copy(text);
  in_addr a{};
  if (::inet_pton(AF_INET, copy.c_str(), &a) != 1) return false;
  if (out) *out = ntohl(a.s_addr);
  return true;
}

}  // namespace kvos
