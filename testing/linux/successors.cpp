// The process list of /proc: each process's command line and state.
#include <filesystem>
#include <fstream>
#include <iterator>

#include "testing/successors.h"

namespace kvtest {
namespace {

// A file that cannot be opened reads as empty text, as happens when a process ends between the
// listing and this read.
std::string file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

std::vector<int> receivers_named(const std::string& name, int except) {
  std::vector<int> pids;
  std::error_code ec;
  // If /proc cannot be opened, ec takes the error and the loop runs zero times.
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string pid_text = entry.path().filename().string();
    if (pid_text.find_first_not_of("0123456789") != std::string::npos) continue;
    const int pid = std::stoi(pid_text);
    if (pid == except) continue;
    std::string cmdline = file_text("/proc/" + pid_text + "/cmdline");
    const std::string stat = file_text("/proc/" + pid_text + "/stat");
    if (stat.find(") Z") != std::string::npos) continue;  // ended, not yet reaped
    // The kernel separates arguments with NUL bytes; blanks turn them into one searchable line.
    for (char& c : cmdline)
      if (c == '\0') c = ' ';
    if (names_receiver(cmdline, name)) pids.push_back(pid);
  }
  return pids;
}

// Empty text means no such process, and a zombie counts as gone too.
bool process_gone(int pid) {
  const std::string stat = file_text("/proc/" + std::to_string(pid) + "/stat");
  return stat.empty() || stat.find(") Z") != std::string::npos;
}

}  // namespace kvtest
