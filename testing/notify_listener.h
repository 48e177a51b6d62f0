#pragma once
// A notify socket like the service manager's, for tests that run a service program themselves:
// the program gets env() and reports its state to it.
#include <cstddef>
#include <cstring>
#include <string>

#ifdef _WIN32
namespace kvtest {

// A Windows service reports its state to the service manager, never to a socket: this listener
// hears nothing (only tests that skip on Windows build with it there).
class NotifyListener {
 public:
  std::string env() const { return "NOTIFY_SOCKET="; }
  std::string next_status(int = 20000) { return "(none)"; }
};

}  // namespace kvtest
#else
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

namespace kvtest {

// One datagram per status message.
class NotifyListener {
 public:
  NotifyListener() {
    name_ = "@kvtest-notify-" + std::to_string(getpid()) + "-" + std::to_string(++count_);
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a {};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path + 1, name_.data() + 1, name_.size() - 1);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name_.size()));
  }
  ~NotifyListener() { close(fd_); }
  std::string env() const { return "NOTIFY_SOCKET=" + name_; }
  // The STATUS= line of the next message, within the wait.
  std::string next_status(int timeout_ms = 20000) {
    timeval tv {timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[512];
    const ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return "(none)";
    const std::string m(buf, static_cast<std::size_t>(n));
    const std::size_t at = m.find("STATUS=");
    if (at == std::string::npos) return m;
    const std::size_t end = m.find('\n', at);
    return m.substr(at + 7, end == std::string::npos ? std::string::npos : end - at - 7);
  }

 private:
  static inline int count_ = 0;
  std::string name_;
  int fd_ = -1;
};

}  // namespace kvtest
#endif
