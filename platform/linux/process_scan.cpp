#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/process.h"

namespace kvos {
namespace {

bool all_digits(const char* s) {
  if (*s == '\0') return false;
  for (; *s; ++s)
    if (*s < '0' || *s > '9') return false;
  return true;
}

// The program name the kernel keeps for the process (the file name it was started from, cut to
// 15 bytes); false when the process has gone meanwhile or its entry cannot be read.
bool read_comm(int proc_fd, const char* pid, std::string* out) {
  const std::string path = std::string(pid) + "/comm";
  const int fd = ::openat(proc_fd, path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[64];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n <= 0) return false;
  std::size_t len = static_cast<std::size_t>(n);
  if (buf[len - 1] == '\n') --len;
  out->assign(buf, len);
  return true;
}

}  // namespace

ProcessScan find_process_named(const std::vector<std::string>& names) {
  DIR* dir = ::opendir("/proc");
  if (!dir) return ProcessScan::failed;
  const int proc_fd = ::dirfd(dir);
  std::string comm;
  ProcessScan result = ProcessScan::not_found;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(dir);
    if (!e) {
      if (errno != 0) result = ProcessScan::failed;
      break;
    }
    if (!all_digits(e->d_name)) continue;
    // A process that ends between the listing and the read is simply not running any more.
    if (!read_comm(proc_fd, e->d_name, &comm)) continue;
    bool match = false;
    for (const std::string& n : names)
      if (comm == n) match = true;
    if (match) {
      result = ProcessScan::found;
      break;
    }
  }
  ::closedir(dir);
  return result;
}

const std::vector<std::string>& obs_process_names() {
  // Debian's, the upstream and the Flatpak build all start OBS as the program "obs".
  static const std::vector<std::string> names{"obs"};
  return names;
}

}  // namespace kvos
