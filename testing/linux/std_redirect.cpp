/*
 * Points descriptors 1 and 2 at a file for the object's lifetime, appending, and the destructor
 * puts the saved ones back.
 */
#include "testing/std_redirect.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

namespace kvtest {

StdStreamsToFile::StdStreamsToFile(const std::string& path) {
  // Text still buffered must leave now, or it would land in the file.
  std::fflush(stdout);
  std::fflush(stderr);
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  saved_out_ = fcntl(1, F_DUPFD_CLOEXEC, 10);
  saved_err_ = fcntl(2, F_DUPFD_CLOEXEC, 10);
  dup2(fd, 1);
  dup2(fd, 2);
  close(fd);
}

StdStreamsToFile::~StdStreamsToFile() {
  std::fflush(stdout);
  std::fflush(stderr);
  if (saved_out_ >= 0) dup2(saved_out_, 1), close(saved_out_);
  if (saved_err_ >= 0) dup2(saved_err_, 2), close(saved_err_);
}

}  // namespace kvtest
