#include "platform/thread_name.h"

#include <pthread.h>

#include <cstring>

namespace kvos {

void name_this_thread(const char* name) {
  char shortened[16];
  std::strncpy(shortened, name, sizeof shortened - 1);
  shortened[sizeof shortened - 1] = '\0';
  pthread_setname_np(pthread_self(), shortened);
}

}  // namespace kvos
