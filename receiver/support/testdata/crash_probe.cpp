// Sets up the crash layer in a folder and then crashes as told, so tests can check the dump, the
// line on standard error and the way the process ends.
//   kv_crash_probe <folder> segv|abort|ill [stderr-file]
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "receiver/support/crash.h"

namespace {
// Not null (which the undefined-behaviour checker would stop first), but never mapped.
int* volatile g_unmapped = reinterpret_cast<int*>(16);
}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  if (argc > 3) {
    const int fd = open(argv[3], O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return 3;
    dup2(fd, 2);
    close(fd);
  }
  kvsupport::crash_set_name("receiver");
  if (!kvsupport::crash_setup(argv[1])) return 4;
  std::printf("ready\n");
  std::fflush(stdout);
  if (std::strcmp(argv[2], "segv") == 0) *g_unmapped = 1;
  if (std::strcmp(argv[2], "abort") == 0) std::abort();
  if (std::strcmp(argv[2], "ill") == 0) __builtin_trap();
  return 5;
}
