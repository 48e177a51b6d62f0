// Helper programs of the tests of the Windows build: Unix programs (the Linux peers a test plays)
// started under Wine through a small shell that records the program's process id, output and exit
// code in a folder of the child's own, which these calls read.
#include "testing/child.h"

#include <windows.h>

#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "testing/temp_dir.h"
#include "testing/windows/wine_unix.h"

namespace kvtest {
namespace {

// The shell between Wine and the program: "$0" is the folder, the rest the program's argv.
constexpr const char* kShell =
    "d=$0; \"$@\" >\"$d/out\" & echo $! >\"$d/pid.tmp\"; mv \"$d/pid.tmp\" \"$d/pid\"; wait $!; "
    "echo $? >\"$d/rc.tmp\"; mv \"$d/rc.tmp\" \"$d/rc\"";

std::mutex g_lock;
std::map<int, std::unique_ptr<TempDir>> g_folders;  // the children's own ids and folders
int g_next = 0;

std::string folder_of(int id) {
  std::lock_guard<std::mutex> guard(g_lock);
  const auto it = g_folders.find(id);
  return it == g_folders.end() ? std::string() : it->second->path();
}

// The number in a file the shell wrote whole, or -1 while there is none.
int number_in(const std::string& path) {
  const std::string text = read_file(path);
  if (text.empty()) return -1;
  try {
    return std::stoi(text);
  } catch (...) {
    return -1;
  }
}

bool past(std::chrono::steady_clock::time_point deadline) { return std::chrono::steady_clock::now() >= deadline; }

// The next look at a file another process is writing.
void pause() { std::this_thread::sleep_for(std::chrono::milliseconds(10)); }

}  // namespace

Child::Child(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env) {
  auto dir = std::make_unique<TempDir>();
  const std::string unix_dir = wine::unix_path(dir->path());
  if (argv.empty() || unix_dir.empty()) return;
  std::vector<std::string> args{"/bin/sh", "-c", kShell, unix_dir, "/usr/bin/env"};
  args.insert(args.end(), extra_env.begin(), extra_env.end());
  args.insert(args.end(), argv.begin(), argv.end());
  if (wine::spawn(args, false) != 0) return;
  // The shell records the program's id at once; the output and the exit code follow.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  int unix_pid = -1;
  while ((unix_pid = number_in(dir->file("pid"))) < 0 && !past(deadline)) pause();
  if (unix_pid <= 0) return;
  std::lock_guard<std::mutex> guard(g_lock);
  pid_ = ++g_next;
  g_folders[pid_] = std::move(dir);  // removed by the destructor, after the program
  status_ = unix_pid;                // kept for kill_now until the exit code replaces it
  out_fd_ = 0;                       // here: how much of the output file has been read
}

Child::~Child() {
  if (pid_ <= 0) return;
  if (wait(0) == -1) {
    kill_now();
    wait(10000);
  }
  std::lock_guard<std::mutex> guard(g_lock);
  g_folders.erase(pid_);
}

bool Child::fill_until(const std::function<bool()>& enough, std::chrono::steady_clock::time_point deadline) {
  const std::string folder = folder_of(pid_);
  for (;;) {
    const std::string all = read_file(folder + "/out");
    const auto taken = static_cast<std::size_t>(out_fd_);
    if (all.size() > taken) {
      buffered_ += all.substr(taken);
      out_fd_ = static_cast<int>(all.size());
    }
    if (enough()) return true;
    if (number_in(folder + "/rc") >= 0 && read_file(folder + "/out").size() == static_cast<std::size_t>(out_fd_)) {
      output_closed_ = true;
      return false;
    }
    if (past(deadline)) return false;
    pause();
  }
}

std::optional<std::string> Child::read_line(int timeout_ms) {
  if (pid_ <= 0) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  if (!fill_until([this] { return buffered_.find('\n') != std::string::npos; }, deadline)) return std::nullopt;
  const std::size_t nl = buffered_.find('\n');
  std::string line = buffered_.substr(0, nl);
  buffered_.erase(0, nl + 1);
  return line;
}

std::optional<std::string> Child::read_bytes(std::size_t n, int timeout_ms) {
  if (pid_ <= 0) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  if (!fill_until([this, n] { return buffered_.size() >= n; }, deadline)) return std::nullopt;
  std::string bytes = buffered_.substr(0, n);
  buffered_.erase(0, n);
  return bytes;
}

int Child::wait(int timeout_ms) {
  if (pid_ <= 0) return -1;
  if (reaped_) return status_;
  const std::string folder = folder_of(pid_);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    const int rc = number_in(folder + "/rc");
    if (rc >= 0) {
      reaped_ = true;
      status_ = rc;
      return rc;
    }
    if (past(deadline)) return -1;
    pause();
  }
}

void Child::kill_now() {
  if (pid_ > 0 && !reaped_) wine::spawn({"/bin/kill", "-9", std::to_string(status_)}, true);
}

bool process_ended(int pid) { return number_in(folder_of(pid) + "/rc") >= 0; }

}  // namespace kvtest
