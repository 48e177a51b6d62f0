#include "platform/thread_name.h"

#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>

namespace kvos {

void name_this_thread(const char* name) {
  char shortened[16];
  std::strncpy(shortened, name, sizeof shortened - 1);
  shortened[sizeof shortened - 1] = '\0';
  pthread_setname_np(pthread_self(), shortened);
}

bool hurry_this_thread() {
  // On Linux a nice value belongs to one thread, named by its thread id.
  const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
  for (int nice = -20; nice < 0; nice += 5)
    if (::setpriority(PRIO_PROCESS, tid, nice) == 0) return true;
  return false;
}

}  // namespace kvos
