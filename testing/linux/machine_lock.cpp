#include "testing/machine_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace kvtest {

struct MachineLock::Hold {
  int fd = -1;
  ~Hold() {
    if (fd >= 0) ::close(fd);
  }
};

MachineLock::MachineLock(const std::string& name) {
  // Deliberately outside any test's own folder: the thing locked is the machine's, not the run's.
  const std::string path = "/tmp/korvanel-" + name + ".lock";
  auto hold = std::make_unique<Hold>();
  hold->fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (hold->fd < 0) return;
  while (::flock(hold->fd, LOCK_EX) != 0) {
    if (errno != EINTR) return;
  }
  hold_ = std::move(hold);
}

MachineLock::~MachineLock() = default;

}  // namespace kvtest
