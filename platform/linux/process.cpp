#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/linux/errno_map.h"

extern char** environ;

namespace kvos {
using linux_impl::from_errno;
using linux_impl::set_error;

Process::~Process() = default;

Process::Process(Process&& other) noexcept : pid_(other.pid_), reaped_(other.reaped_) {
  other.pid_ = -1;
}

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    pid_ = other.pid_;
    reaped_ = other.reaped_;
    other.pid_ = -1;
  }
  return *this;
}

Process Process::spawn(const std::string& path, const std::vector<std::string>& args,
                       const SpawnOptions& options, ErrorCode* error) {
  Process p;
  if (path.empty() || args.empty()) {
    set_error(error, err::invalid_parameter);
    return p;
  }
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (!(options.inherit_stdout && standard_stream_is_file(1)))
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  if (!(options.inherit_stderr && standard_stream_is_file(2)))
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // Nothing else of ours leaks into the child (locks, shared memory, sockets).
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  const int rc = posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    set_error(error, from_errno(rc));
    return p;
  }
  p.pid_ = pid;
  set_error(error, err::none);
  return p;
}

bool Process::wait(std::int64_t timeout_ms, int* exit_code) {
  if (pid_ <= 0 || reaped_) return reaped_;
  struct timespec start {};
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    int status = 0;
    const pid_t r = waitpid(pid_, &status, timeout_ms < 0 ? 0 : WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      if (exit_code) *exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return true;
    }
    if (r < 0 && errno != EINTR) return false;
    if (timeout_ms < 0) continue;
    struct timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const std::int64_t elapsed = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
    if (elapsed >= timeout_ms) return false;
    struct timespec pause {0, 5 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
}

bool Process::kill() {
  if (pid_ <= 0 || reaped_) return false;
  return ::kill(pid_, SIGKILL) == 0;
}

bool Process::suspend() {
  if (pid_ <= 0 || reaped_) return false;
  return ::kill(pid_, SIGSTOP) == 0;
}

bool Process::resume() {
  if (pid_ <= 0 || reaped_) return false;
  return ::kill(pid_, SIGCONT) == 0;
}

bool standard_stream_is_file(int stream) {
  if (stream != 1 && stream != 2) return false;
  struct stat st {};
  return fstat(stream, &st) == 0 && S_ISREG(st.st_mode);
}

bool standard_streams_same() {
  struct stat a {}, b {};
  return fstat(1, &a) == 0 && fstat(2, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

void flush_standard_streams() {
  std::fflush(stdout);
  std::fflush(stderr);
  fsync(1);
  fsync(2);
}


}  // namespace kvos
