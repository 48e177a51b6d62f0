// Helper program for the file tests: does one file operation in a process of its own, so that tests
// can see what other processes see (locks held and released, writes under resource limits).
//
//   kv_file_tool hold-lock FOLDER NAME MS      takes the lock, prints "locked", holds it MS ms
//   kv_file_tool write-limited PATH LIMIT N    durable replace of N bytes with files capped at LIMIT
//   kv_file_tool data-path-unknown-user NAME   data_path/write as a user the system cannot name
#ifndef _WIN32
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/clock.h"
#include "receiver/core/files.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string cmd = argv[1];
  if (cmd == "hold-lock" && argc == 5) {
    kvcore::LockFile lock = kvcore::lock_file_open(argv[2], argv[3], 0);
    if (!lock.held()) {
      std::printf("failed %u\n", lock.error);
      return 1;
    }
    std::printf("locked\n");
    std::fflush(stdout);
    kvos::sleep_ms(static_cast<std::uint32_t>(std::atoi(argv[4])));
    return 0;
  }
#ifndef _WIN32
  // File size limits and user switches are Linux's: the Windows build has the lock holder only.
  if (cmd == "write-limited" && argc == 5) {
    signal(SIGXFSZ, SIG_IGN);
    rlimit lim{};
    lim.rlim_cur = lim.rlim_max = static_cast<rlim_t>(std::atoll(argv[3]));
    setrlimit(RLIMIT_FSIZE, &lim);
    const std::string bytes(static_cast<std::size_t>(std::atoll(argv[4])), 'n');
    std::printf("%s\n", kvcore::write_file_atomic_flush(argv[2], bytes) ? "written" : "refused");
    return 0;
  }
  if (cmd == "data-path-unknown-user" && argc == 3) {
    // A user id with no account: the system cannot name its home folder.
    if (getuid() != 0 || setuid(54321) != 0) {
      std::printf("skip\n");
      return 0;
    }
    unsetenv("HOME");
    unsetenv("XDG_DATA_HOME");
    const std::string dir = kvcore::data_dir();
    const std::string path = kvcore::data_path(argv[2]);
    const bool wrote = kvcore::write_file_atomic(path, "x");
    const kvcore::LockFile lock = kvcore::lock_file_open(dir, "x.lock", 0);
    std::printf("dir=[%s] path=[%s] wrote=%d lock=%u\n", dir.c_str(), path.c_str(), wrote ? 1 : 0, lock.error);
    return 0;
  }
#endif
  return 2;
}
