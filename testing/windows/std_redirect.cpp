#include "testing/std_redirect.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cstdio>

#include "platform/windows/wide.h"

namespace kvtest {
namespace {

// The system's standard handle follows the C runtime's descriptor: a child started from here takes
// the former, this process's own writes go through the latter.
void follow(int fd) {
  const intptr_t h = _get_osfhandle(fd);
  SetStdHandle(fd == 1 ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE, reinterpret_cast<HANDLE>(h));
}

}  // namespace

StdStreamsToFile::StdStreamsToFile(const std::string& path) {
  std::fflush(stdout);
  std::fflush(stderr);
  const int fd = _wopen(kvos::win::widen(path).c_str(), _O_WRONLY | _O_CREAT | _O_APPEND | _O_BINARY | _O_NOINHERIT,
                        _S_IREAD | _S_IWRITE);
  if (fd < 0) return;
  saved_out_ = _dup(1);
  saved_err_ = _dup(2);
  _dup2(fd, 1);
  _dup2(fd, 2);
  _close(fd);
  follow(1);
  follow(2);
}

StdStreamsToFile::~StdStreamsToFile() {
  std::fflush(stdout);
  std::fflush(stderr);
  if (saved_out_ >= 0) _dup2(saved_out_, 1), _close(saved_out_), follow(1);
  if (saved_err_ >= 0) _dup2(saved_err_, 2), _close(saved_err_), follow(2);
}

}  // namespace kvtest
