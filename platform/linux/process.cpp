/*
 * Starts child processes, follows them to their end and offers small helpers around the standard
 * streams, PATH, memory use and file size. An ordinary child goes through posix_spawn; one that
 * must end with this process is forked by a lasting thread, which learns of a failed exec through
 * a pipe. Capturing output builds on the posix_spawn path and on Process::wait. A Process holds
 * the pid and whether the child was collected; after that it sends no more signals, since the
 * system may give the pid to another process.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "platform/linux/errno_map.h"

// Both ways of starting a child pass this on, so children get the environment as it is at that
// moment.
extern char** environ;

namespace kvos {
using linux_impl::from_errno;
using linux_impl::set_error;

namespace {

// Appending lets stdout and stderr share the file without overwriting each other. Close-on-exec
// affects only the descriptor that open returns; the copies made by dup2 stay open in the new
// program.
constexpr int kOutputFlags = O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC;

// In the forked child: only async-signal-safe calls until exec.
[[noreturn]] void exec_child(const char* path, char* const* argv, const SpawnOptions& o, pid_t parent,
                             int report_fd) {
  // This setting survives exec, so the kernel kills the started program when the forking thread
  // ends.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) _exit(127);  // the parent died before the signal was armed
  // A process group of its own keeps the terminal's Ctrl+C from reaching the child.
  setpgid(0, 0);
  // The signal mask and ignored signals would both carry over through exec, so the program gets an
  // empty mask and default handling for these three.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  signal(SIGPIPE, SIG_DFL);
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
  const int in = open("/dev/null", O_RDONLY);
  // open returns the lowest free number, so with stdin closed in the parent the null device is
  // already at 0.
  if (in >= 0 && in != 0) dup2(in, 0);
  int out = -1;
  if (!o.output_file.empty()) out = open(o.output_file.c_str(), kOutputFlags, 0644);
  if (out >= 0) {
    dup2(out, 1);
    dup2(out, 2);
  } else {
    const int null_out = open("/dev/null", O_WRONLY);
    // If an output file was named but could not be opened, both streams go to the null device and
    // not to the parent's. A stream is inherited only when it is a regular file.
    const bool keep_out = o.output_file.empty() && o.inherit_stdout && standard_stream_is_file(1);
    const bool keep_err = o.output_file.empty() && o.inherit_stderr && standard_stream_is_file(2);
    if (!keep_out && null_out >= 0) dup2(null_out, 1);
    if (!keep_err && null_out >= 0) dup2(null_out, 2);
  }
  // Everything else of ours ends at exec; the report pipe is close-on-exec already and stays
  // until then.
  if (close_range(3, ~0u, CLOSE_RANGE_CLOEXEC) != 0) {
    // The fallback closes the descriptors right now instead of at exec, so it has to spare the
    // report pipe, which is still needed if exec fails.
    for (int fd = 3; fd < 4096; ++fd)
      if (fd != report_fd) close(fd);
  }
  execve(path, argv, environ);
  // execve returns only on failure; errno is saved before the write can change it.
  const int e = errno;
  (void)!write(report_fd, &e, sizeof e);
  // _exit skips exit handlers and stdio flushing, which would run a second time on the copied
  // state of the parent.
  _exit(127);
}

// A child that must end with this process is forked from a thread that lives as long as the
// process: the system's parent-death signal follows the forking thread, not the process, and a
// receiver started from a worker thread must not end when that thread does.
struct ForkJob {
  // Lives on the stack of fork_tied, which blocks until done is set; the pointers are borrowed for
  // that time.
  const char* path = nullptr;
  char* const* argv = nullptr;
  const SpawnOptions* options = nullptr;
  pid_t pid = -1;
  int error = 0;
  bool done = false;
};

// Never destroyed: the forking thread still waits on them while the process exits.
struct ForkShared {
  std::mutex call_lock;  // one job at a time
  // Guards pending and the job's done flag; call_lock is taken before it.
  std::mutex lock;
  std::condition_variable wake;
  ForkJob* pending = nullptr;
};
ForkShared& fork_shared() {
  static ForkShared* shared = new ForkShared;
  return *shared;
}

// The pipe tells whether exec worked. A successful exec closes the child's end and the read
// returns 0 bytes; a failed one sends its errno, and the read returns the size of an int.
void run_fork_job(ForkJob& job) {
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    job.error = errno;
    return;
  }
  // Taken before the fork, so that the child can compare it with getppid and notice a parent that
  // is already gone.
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) exec_child(job.path, job.argv, *job.options, parent, report[1]);
  // While the parent held its own copy of the write end, the read below would never see the end of
  // the pipe.
  close(report[1]);
  if (pid < 0) {
    job.error = errno;
    close(report[0]);
    return;
  }
  int child_error = 0;
  ssize_t n;
  do {
    n = read(report[0], &child_error, sizeof child_error);
  } while (n < 0 && errno == EINTR);
  close(report[0]);
  if (n == static_cast<ssize_t>(sizeof child_error)) {
    int status = 0;
    // The child exits right after reporting, so it is collected here and no zombie stays behind;
    // the caller gets only the error.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    job.error = child_error;
    return;
  }
  job.pid = pid;
}

void fork_thread_loop() {
  ForkShared& f = fork_shared();
  std::unique_lock<std::mutex> hold(f.lock);
  for (;;) {
    // One condition variable serves both directions, a new job and a finished one, hence the
    // predicates and notify_all. Waiting releases the lock, which lets the caller see done.
    f.wake.wait(hold, [&] { return f.pending != nullptr; });
    ForkJob* job = f.pending;
    f.pending = nullptr;
    run_fork_job(*job);
    job->done = true;
    f.wake.notify_all();
  }
}

// Hands one job to the forking thread and waits for it. Returns 0 or an errno value, as
// spawn_plain does, so spawn can treat both alike.
int fork_tied(const char* path, char* const* argv, const SpawnOptions& options, pid_t* pid) {
  ForkShared& f = fork_shared();
  std::lock_guard<std::mutex> one(f.call_lock);
  // Runs once in the life of the process. If the thread could not be started that is remembered,
  // and later calls return EAGAIN as well.
  static const bool started = [] {
    try {
      std::thread(fork_thread_loop).detach();
      return true;
    } catch (...) {
      return false;
    }
  }();
  if (!started) return EAGAIN;
  ForkJob job;
  job.path = path;
  job.argv = argv;
  job.options = &options;
  std::unique_lock<std::mutex> hold(f.lock);
  f.pending = &job;
  f.wake.notify_all();
  f.wake.wait(hold, [&] { return job.done; });
  *pid = job.pid;
  return job.pid > 0 ? 0 : job.error;
}

int spawn_plain(const char* path, char* const* argv, const SpawnOptions& options, pid_t* pid, int capture_fd = -1);

}  // namespace

// Dropping a Process neither ends nor collects its child; wait has to be called for that.
Process::~Process() = default;

Process::Process(Process&& other) noexcept : pid_(other.pid_), reaped_(other.reaped_) {
  // With pid -1 the moved-from object refuses to wait or send signals, so only one object speaks
  // for the child.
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
  // args[0] is the program's own name as it will see it, so the list cannot be empty. The tied
  // path closes everything from 3 up and so cannot hand on a descriptor.
  if (path.empty() || args.empty() || (options.pass_fd >= 0 && options.end_with_parent)) {
    set_error(error, err::invalid_parameter);
    return p;
  }
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  // The pointers lead into args, which outlives the call; argv wants char* but the strings are not
  // changed.
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  const int rc = options.end_with_parent ? fork_tied(path.c_str(), argv.data(), options, &pid)
                                         : spawn_plain(path.c_str(), argv.data(), options, &pid);
  if (rc != 0) {
    set_error(error, from_errno(rc));
    return p;
  }
  p.pid_ = pid;
  set_error(error, err::none);
  return p;
}

namespace {

// The file actions run in the child in the order they were added, so a descriptor has to be copied
// before the final step closes the rest.
int spawn_plain(const char* path, char* const* argv, const SpawnOptions& options, pid_t* pid, int capture_fd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (capture_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, capture_fd, 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  } else if (!options.output_file.empty()) {
    // Here the file is opened directly as descriptor 1, so close-on-exec must be taken out or the
    // program would start without stdout.
    posix_spawn_file_actions_addopen(&actions, 1, options.output_file.c_str(), kOutputFlags & ~O_CLOEXEC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  } else {
    if (!(options.inherit_stdout && standard_stream_is_file(1)))
      posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (!(options.inherit_stderr && standard_stream_is_file(2)))
      posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  // A descriptor handed on on purpose sits at 3; nothing else of ours leaks into the child (locks,
  // shared memory, sockets).
  if (capture_fd < 0 && options.pass_fd >= 0) posix_spawn_file_actions_adddup2(&actions, options.pass_fd, 3);
  // With pass_fd 9, the descriptor is copied to 3 and everything from 4 up is closed, 9 included.
  posix_spawn_file_actions_addclosefrom_np(&actions, capture_fd < 0 && options.pass_fd >= 0 ? 4 : 3);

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
  // Without these flags the mask and the default signals set above would be ignored.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  // Returns the error number itself and does not set errno.
  const int rc = posix_spawn(pid, path, &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  return rc;
}

}  // namespace

// Runs a program and collects its stdout. started tells that it was launched, finished that it
// ended by itself in time; in all other cases the output is empty. timeout_ms covers reading and
// waiting together.
CapturedRun run_capture_output(const std::string& path, const std::vector<std::string>& args, std::int64_t timeout_ms,
                               std::size_t max_bytes) {
  CapturedRun run;
  if (path.empty() || args.empty()) return run;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return run;
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = spawn_plain(path.c_str(), argv.data(), SpawnOptions(), &pid, fds[1]);
  // The child has its own copy; while this one stayed open, the read would never report the end of
  // the output.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return run;
  }
  run.started = true;
  struct timespec start {};
  clock_gettime(CLOCK_MONOTONIC, &start);
  bool timed_out = false;
  char buffer[65536];
  for (;;) {
    struct timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The nanosecond part may be negative and still adds up: from 10.9 s to 12.1 s it is 2000 -
    // 800 = 1200 ms.
    const std::int64_t elapsed = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
    if (elapsed >= timeout_ms) {
      timed_out = true;
      break;
    }
    struct pollfd p {fds[0], POLLIN, 0};
    // Waits at most a second at a time, which also keeps the 64-bit remainder within poll's int;
    // the loop then checks the limit again.
    const int ready = poll(&p, 1, static_cast<int>(std::min<std::int64_t>(timeout_ms - elapsed, 1000)));
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    const ssize_t n = read(fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the child closed its end
    // Tested before appending, so the output never grows past max_bytes; exactly max_bytes is
    // still accepted.
    if (run.output.size() + static_cast<std::size_t>(n) > max_bytes) {
      run.too_long = true;
      break;
    }
    run.output.append(buffer, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  if (timed_out || run.too_long) ::kill(pid, SIGKILL);
  int status = 0;
  // A child that closed its output but stays is given what is left of the limit, then ended.
  Process child;
  child.pid_ = pid;
  struct timespec now {};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const std::int64_t left =
      timeout_ms - ((now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000);
  // The remainder is raised to 0 because a negative timeout would make wait block without limit; 0
  // still checks the child once.
  if (!timed_out && !run.too_long && child.wait(std::max<std::int64_t>(left, 0), &status)) {
    run.finished = true;
    run.exit_code = status;
  } else {
    ::kill(pid, SIGKILL);
    // After SIGKILL the unlimited wait is short, and it collects the child so that no zombie
    // remains.
    child.wait(-1);
    run.output.clear();
  }
  return run;
}

// A negative timeout blocks until the child ends, 0 checks once, and a positive one checks every 5
// ms. Once the child is collected, later calls return true at once and leave exit_code untouched.
bool Process::wait(std::int64_t timeout_ms, int* exit_code) {
  if (pid_ <= 0 || reaped_) return reaped_;
  struct timespec start {};
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    int status = 0;
    const pid_t r = waitpid(pid_, &status, timeout_ms < 0 ? 0 : WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      // A child ended by a signal gets 128 plus its number, as in a shell: SIGKILL, 9, gives 137.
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

// Only sends the signal; the child stays a zombie until wait collects it.
bool Process::kill() {
  if (pid_ <= 0 || reaped_) return false;
  return ::kill(pid_, SIGKILL) == 0;
}

// A stopped child has not ended, so wait keeps waiting for it or times out until it is resumed or
// killed.
bool Process::suspend() {
  if (pid_ <= 0 || reaped_) return false;
  return ::kill(pid_, SIGSTOP) == 0;
}

bool Process::resume() {
  if (pid_ <= 0 || reaped_) return false;
  return ::kill(pid_, SIGCONT) == 0;
}

// Terminals, pipes and the null device give false, as do stream numbers other than 1 and 2.
bool standard_stream_is_file(int stream) {
  if (stream != 1 && stream != 2) return false;
  struct stat st {};
  return fstat(stream, &st) == 0 && S_ISREG(st.st_mode);
}

bool standard_streams_same() {
  struct stat a {}, b {};
  // Device and inode together identify a file, so this also holds when the same file was opened
  // twice under different names.
  return fstat(1, &a) == 0 && fstat(2, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

void flush_standard_streams() {
  // The stdio buffers must reach the kernel before fsync can push them to disk. On a terminal or
  // pipe fsync fails, and that is ignored.
  std::fflush(stdout);
  std::fflush(stderr);
  fsync(1);
  fsync(2);
}

std::string find_program(const std::string& name) {
  // A name with a slash is a path and not something to look up, so it finds nothing.
  if (name.empty() || name.find('/') != std::string::npos) return {};
  const char* path = std::getenv("PATH");
  if (!path) return {};
  const std::string all = path;
  std::size_t start = 0;
  // For "/usr/bin:/bin" the entries start at 0 and 9; the next start, 14, is past the length of 13
  // and ends the loop.
  while (start <= all.size()) {
    std::size_t end = all.find(':', start);
    if (end == std::string::npos) end = all.size();
    // An empty entry means the current folder, which is never searched for a program we start.
    if (end > start) {
      const std::string candidate = all.substr(start, end - start) + "/" + name;
      struct stat st{};
      // Folders usually carry the execute bit too, so the regular file test is needed besides
      // access.
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
        return candidate;
    }
    start = end + 1;
  }
  return {};
}

std::uint64_t process_private_bytes() {
  // Anonymous resident memory and what of it went to swap: the process's own pages, without the
  // shared libraries and files it maps.
  std::FILE* f = std::fopen("/proc/self/status", "re");
  if (!f) return 0;
  char line[256];
  std::uint64_t kib = 0;
  while (std::fgets(line, sizeof line, f)) {
    unsigned long long v = 0;
    // The two lines are added up: 2048 kB resident and 512 kB swapped give 2560 KiB, returned as
    // 2,621,440 bytes. Lines that do not match leave the sum alone.
    if (std::sscanf(line, "RssAnon: %llu kB", &v) == 1 || std::sscanf(line, "VmSwap: %llu kB", &v) == 1) kib += v;
  }
  std::fclose(f);
  return kib * 1024;
}

bool cap_file_size(std::uint64_t bytes) {
  // Without this the kernel ends the process on the write that crosses the cap.
  if (::signal(SIGXFSZ, SIG_IGN) == SIG_ERR) return false;
  rlimit lim{};
  // Lowering the hard limit as well means an unprivileged process cannot raise it again. Writes
  // beyond the cap then fail with EFBIG. Children started later inherit both the limit and the
  // ignored signal.
  lim.rlim_cur = lim.rlim_max = static_cast<rlim_t>(bytes);
  return ::setrlimit(RLIMIT_FSIZE, &lim) == 0;
}

}  // namespace kvos
