#pragma once
// The V4L2 ioctl as every device call here makes it: retried when a signal interrupts it.
#include <sys/ioctl.h>

#include <cerrno>

namespace kvos {

inline int xioctl(int fd, unsigned long request, void* arg) {
  int r;
  do {
    r = ::ioctl(fd, request, arg);
  } while (r == -1 && errno == EINTR);
  return r;
}

}  // namespace kvos
