// Service support on Linux: the systemd notify protocol (a datagram to $NOTIFY_SOCKET), signals
// taken through a signalfd, and the password database with login.defs' range of ordinary accounts.
#include "platform/service.h"

#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace kvos {

bool started_by_service_manager() {
  const char* s = std::getenv("NOTIFY_SOCKET");
  return s && *s;
}

bool notify_service_manager(std::string_view message) {
  const char* s = std::getenv("NOTIFY_SOCKET");
  if (!s || !*s) return false;
  const std::size_t len = std::strlen(s);
  sockaddr_un a {};
  if (len >= sizeof a.sun_path) return false;
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, s, len);
  if (s[0] == '@') a.sun_path[0] = 0;  // an abstract address
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const socklen_t alen = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len);
  const ssize_t n = sendto(fd, message.data(), message.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&a), alen);
  close(fd);
  return n == static_cast<ssize_t>(message.size());
}

namespace {

const int kHeldSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGPIPE, SIGALRM, SIGTSTP, SIGTTIN, SIGTTOU};

}  // namespace

ServiceSignals::ServiceSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : kHeldSignals) sigaddset(&set, s);
  if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return;
  fd_ = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
}

ServiceSignals::~ServiceSignals() {
  if (fd_ >= 0) close(fd_);
}

int ServiceSignals::wait(int timeout_ms) {
  if (fd_ < 0) return 0;
  pollfd p {fd_, POLLIN, 0};
  if (poll(&p, 1, timeout_ms) <= 0) return 0;
  signalfd_siginfo info {};
  if (read(fd_, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) return 0;
  return static_cast<int>(info.ssi_signo);
}

bool ServiceSignals::is_stop(int signal) { return signal == SIGTERM; }

std::string ServiceSignals::name(int signal) {
  const char* abbrev = sigabbrev_np(signal);
  return abbrev ? std::string("SIG") + abbrev : "signal " + std::to_string(signal);
}

std::uint32_t current_uid() { return static_cast<std::uint32_t>(geteuid()); }

namespace {

std::vector<char> pw_buffer() {
  long n = sysconf(_SC_GETPW_R_SIZE_MAX);
  return std::vector<char>(n > 0 ? static_cast<std::size_t>(n) : 16384);
}

// A value of /etc/login.defs, or `fallback` when it is missing or not a number.
unsigned long login_defs_value(const char* key, unsigned long fallback) {
  std::ifstream in("/etc/login.defs");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string k, v;
    if (!(words >> k >> v) || k != key) continue;
    char* end = nullptr;
    errno = 0;
    const unsigned long n = std::strtoul(v.c_str(), &end, 10);
    if (errno == 0 && end && *end == 0 && !v.empty()) return n;
  }
  return fallback;
}

}  // namespace

std::optional<std::uint32_t> camera_frame_server_account() { return account_uid("korvanel-cam"); }

std::optional<std::uint32_t> account_uid(std::string_view name) {
  std::vector<char> buf = pw_buffer();
  passwd pw {}, *found = nullptr;
  const std::string n(name);
  if (getpwnam_r(n.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || !found) return std::nullopt;
  return static_cast<std::uint32_t>(found->pw_uid);
}

bool ordinary_account(std::uint32_t uid) {
  if (uid < login_defs_value("UID_MIN", 1000) || uid > login_defs_value("UID_MAX", 60000)) return false;
  std::vector<char> buf = pw_buffer();
  passwd pw {}, *found = nullptr;
  return getpwuid_r(static_cast<uid_t>(uid), &pw, buf.data(), buf.size(), &found) == 0 && found;
}

std::optional<std::uint32_t> service_user_argument(std::string_view arg) {
  if (arg.empty() || arg.size() > 10 || (arg.size() > 1 && arg[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : arg) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (v >= 0xFFFFFFFFull || !ordinary_account(static_cast<std::uint32_t>(v))) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

const char* service_user_argument_words() {
  return "the uid of the ordinary user account the camera serves (for example: 1000)";
}

}  // namespace kvos
