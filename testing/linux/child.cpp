#include "testing/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

extern char** environ;

namespace kvtest {

Child::Child(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env, ErrorStream error) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  if (error == ErrorStream::into_output) posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env_store;
  // An extra entry replaces an inherited one of the same name: programs read the first of two.
  auto name_of = [](const std::string& e) { return e.substr(0, e.find('=')); };
  for (char** e = environ; *e; ++e) {
    const std::string entry(*e);
    bool replaced = false;
    for (const auto& x : extra_env) replaced = replaced || name_of(x) == name_of(entry);
    if (!replaced) env_store.push_back(entry);
  }
  for (const auto& e : extra_env) env_store.push_back(e);
  std::vector<char*> env;
  for (auto& e : env_store) env.push_back(e.data());
  env.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), env.data()) == 0) pid_ = pid;
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  out_fd_ = fds[0];
}

Child::~Child() {
  if (pid_ > 0 && !reaped_) {
    kill_now();
    wait(5000);
  }
  if (out_fd_ >= 0) ::close(out_fd_);
}

std::optional<std::string> Child::read_line(int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  std::size_t nl = std::string::npos;
  if (!fill_until([&] { return (nl = buffered_.find('\n')) != std::string::npos; }, deadline)) return std::nullopt;
  std::string line = buffered_.substr(0, nl);
  buffered_.erase(0, nl + 1);
  return line;
}

std::optional<std::string> Child::read_bytes(std::size_t n, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  if (!fill_until([&] { return buffered_.size() >= n; }, deadline)) return std::nullopt;
  std::string out = buffered_.substr(0, n);
  buffered_.erase(0, n);
  return out;
}

bool Child::fill_until(const std::function<bool()>& enough, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    if (enough()) return true;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0 || out_fd_ < 0) return false;
    pollfd p{out_fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char buf[65536];
    const ssize_t n = ::read(out_fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      output_closed_ = true;
      return false;
    }
    buffered_.append(buf, static_cast<std::size_t>(n));
  }
}

int Child::wait(int timeout_ms) {
  if (pid_ <= 0) return -1;
  if (reaped_) return status_;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int st = 0;
    const pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

void Child::kill_now() {
  if (pid_ > 0 && !reaped_) ::kill(pid_, SIGKILL);
}

bool crash_process(int pid) { return pid > 0 && ::kill(pid, SIGSEGV) == 0; }

bool Child::hold_still(bool still) { return pid_ > 0 && !reaped_ && ::kill(pid_, still ? SIGSTOP : SIGCONT) == 0; }

int run_program(const std::vector<std::string>& argv, std::vector<std::string>* lines) {
  Child child(argv);
  if (!child.started()) return -1;
  // Read until the program closes its output or has ended (a daemon it started may hold the output
  // open). A busy machine can keep a working program quiet for many seconds, so a quiet spell is
  // no end; the deadline is only there so that a hung program cannot hold the test for ever.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto line = child.read_line(200)) {
      if (lines) lines->push_back(*line);
      continue;
    }
    if (child.output_closed() || process_ended(child.pid())) break;
  }
  // What it wrote just before it ended.
  while (auto line = child.read_line(50))
    if (lines) lines->push_back(*line);
  return child.wait(60000);
}

std::string build_dir() {
  const char* dir = std::getenv("KV_BUILD_DIR");
  return dir ? dir : KV_BUILD_DIR_DEFAULT;
}

std::string source_dir() { return KV_SOURCE_DIR_DEFAULT "/"; }

std::string helper_program(const std::string& name) { return build_dir() + "/testing/tools/" + name; }

std::string peer_path(const std::string& path) { return path; }

bool process_ended(int pid) {
  siginfo_t info{};
  // WNOWAIT: look without reaping, so the process's owner still gets its exit code.
  if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return errno == ECHILD;
  return info.si_pid == pid;
}

std::string growing_file_path() { return "/proc/" + std::to_string(::getpid()) + "/status"; }

}  // namespace kvtest
