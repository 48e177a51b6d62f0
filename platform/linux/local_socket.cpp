// Local message sockets on Linux: SOCK_SEQPACKET in the abstract namespace ("\0korvanel." + name),
// which has no file to squat or leave behind and admits one binder per name; SO_PEERCRED names the
// other end.
#include "platform/local_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/linux/errno_map.h"

namespace kvos {

using linux_impl::from_errno;
using linux_impl::set_error;

namespace {

// The 90-byte limit is what lets `abstract_address` copy without a check: the leading zero, the 9
// bytes of "korvanel." and 90 more make 100, within the 108 of `sun_path`.
bool valid_name(std::string_view name) {
  if (name.empty() || name.size() > 90) return false;
  for (unsigned char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '-' || c == '_' || c == '{' || c == '}';
    if (!ok) return false;
  }
  return true;
}

// The returned length must be exact, since in an abstract address every byte counts, trailing
// zeros too. For "cam" it is 2 + 1 + 9 + 3 = 15; passing the whole struct's size would name
// another socket.
socklen_t abstract_address(std::string_view name, sockaddr_un* a) {
  std::memset(a, 0, sizeof *a);
  a->sun_family = AF_UNIX;
  const std::string text = std::string("korvanel.") + std::string(name);
  std::memcpy(a->sun_path + 1, text.data(), text.size());  // sun_path[0] stays 0: abstract
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + text.size());
}

// A fresh socket and the address of `name`; -1 (with the error) when the name or the socket fails.
int new_socket(std::string_view name, sockaddr_un* a, socklen_t* len, ErrorCode* error) {
  if (!valid_name(name)) {
    set_error(error, err::invalid_name);
    return -1;
  }
  // Non-blocking from the start, so `connect` and `accept` return at once instead of waiting.
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    set_error(error, from_errno(errno));
    return -1;
  }
  *len = abstract_address(name, a);
  return fd;
}

}  // namespace

MessageSocket::~MessageSocket() { close(); }
// The source is left at -1, so the descriptor is closed by one owner only.
MessageSocket::MessageSocket(MessageSocket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
MessageSocket& MessageSocket::operator=(MessageSocket&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

void MessageSocket::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

MessageSocket MessageSocket::listen(std::string_view name, int backlog, ErrorCode* error) {
  sockaddr_un a {};
  socklen_t len = 0;
  const int fd = new_socket(name, &a, &len, error);
  if (fd < 0) return {};
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd, backlog) != 0) {
    // Saved first, because closing the socket may change `errno`.
    const int e = errno;
    ::close(fd);
    set_error(error, e == EADDRINUSE ? err::already_exists : from_errno(e));
    return {};
  }
  set_error(error, err::none);
  return MessageSocket(fd);
}

// An abstract socket has no access list to grant from: the server checks who came.
MessageSocket MessageSocket::listen_granted(std::string_view name, int backlog, const std::vector<ObjectGrant>&,
                                            ErrorCode* error) {
  return listen(name, backlog, error);
}

// A sequenced-packet socket keeps messages apart for every client, and asks no rights of its own.
MessageSocket MessageSocket::connect_for_reply(std::string_view name, Connect* result, ErrorCode* error) {
  return connect(name, result, error);
}

MessageSocket MessageSocket::connect(std::string_view name, Connect* result, ErrorCode* error) {
  *result = Connect::failed;
  sockaddr_un a {};
  socklen_t len = 0;
  const int fd = new_socket(name, &a, &len, error);
  if (fd < 0) return {};
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), len) != 0) {
    const int e = errno;
    ::close(fd);
    // A name nobody listens on gives ECONNREFUSED. EAGAIN means that the server is there but its
    // backlog is full, so a later try may succeed.
    if (e == ECONNREFUSED || e == ENOENT) {
      *result = Connect::no_server;
      set_error(error, err::file_not_found);
    } else if (e == EAGAIN) {
      *result = Connect::busy;
      set_error(error, err::sharing_violation);
    } else {
      set_error(error, from_errno(e));
    }
    return {};
  }
  *result = Connect::ok;
  set_error(error, err::none);
  return MessageSocket(fd);
}

// An empty socket means either that no client is waiting or that the call failed. The flags are
// given again because accepted sockets do not inherit them from the listener.
MessageSocket MessageSocket::accept() {
  if (fd_ < 0) return {};
  const int fd = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  return fd >= 0 ? MessageSocket(fd) : MessageSocket();
}

// With `wait_ms` of 0 or less this is a single try without waiting.
MessageSocket MessageSocket::accept(int wait_ms) {
  if (fd_ < 0) return {};
  pollfd p{fd_, POLLIN, 0};
  if (wait_ms > 0 && ::poll(&p, 1, wait_ms) <= 0) return {};
  return accept();
}

// The kernel recorded these ids when the connection was made, so they do not follow a descriptor
// later passed to another process. On false `who` is untouched.
bool MessageSocket::peer(PeerIdentity* who) const {
  ucred c {};
  socklen_t len = sizeof c;
  if (fd_ < 0 || getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &c, &len) != 0 || len != sizeof c) return false;
  who->pid = c.pid;
  who->uid = c.uid;
  who->gid = c.gid;
  return true;
}

// Sends one whole message or fails. A full buffer is an error rather than a wait, and a peer that
// has gone gives an error instead of a SIGPIPE that would end the process.
bool MessageSocket::send(const void* data, std::size_t size, ErrorCode* error) {
  if (fd_ < 0) {
    set_error(error, err::invalid_handle);
    return false;
  }
  const ssize_t n = ::send(fd_, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
  if (n != static_cast<ssize_t>(size)) {
    set_error(error, n < 0 ? from_errno(errno) : err::gen_failure);
    return false;
  }
  set_error(error, err::none);
  return true;
}

// A negative `timeout_ms` waits without limit, and 0 only looks.
MessageSocket::Receive MessageSocket::receive(void* data, std::size_t size, int timeout_ms, std::size_t* got) {
  *got = 0;
  if (fd_ < 0) return Receive::failed;
  pollfd p {fd_, POLLIN, 0};
  int r;
  do {
    r = poll(&p, 1, timeout_ms);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return Receive::failed;
  if (r == 0) return Receive::nothing;
  // One call takes one message, and what does not fit is lost, so the buffer must hold the longest
  // message expected.
  const ssize_t n = ::recv(fd_, data, size, MSG_DONTWAIT);
  if (n < 0) return (errno == EAGAIN || errno == EWOULDBLOCK) ? Receive::nothing : Receive::failed;
  // An empty message would look just like this end of the connection, so peers must not send one.
  if (n == 0) return Receive::closed;
  *got = static_cast<std::size_t>(n);
  return Receive::message;
}

}  // namespace kvos
