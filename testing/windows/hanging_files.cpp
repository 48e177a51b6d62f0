#include "testing/hanging_files.h"

#include <windows.h>

#include <atomic>
#include <vector>

#include "platform/windows/wide.h"

namespace kvtest {

struct HangingFolder::Files {
  std::string path;
  std::vector<HANDLE> pipes;
};

HangingFolder::HangingFolder() : files_(std::make_unique<Files>()) {
  // A name no other test or run takes: this process's id and a count.
  static std::atomic<int> count{0};
  files_->path = "\\\\.\\pipe\\kvtest-hang-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++count);
}

HangingFolder::~HangingFolder() {
  for (HANDLE h : files_->pipes) CloseHandle(h);
}

const std::string& HangingFolder::path() const { return files_->path; }

bool HangingFolder::add(const std::string& file) {
  // The system reads "/" in a \\.\ path as "\": the pipe takes the name the writer will open.
  std::string name = file;
  for (char& c : name)
    if (c == '/') c = '\\';
  if (name.rfind(files_->path + "\\", 0) != 0) return false;
  // No buffer either way: a write waits for a read, which never comes. The one instance is there
  // for the writer to open from the start.
  const HANDLE h = CreateNamedPipeW(kvos::win::widen(name).c_str(), PIPE_ACCESS_INBOUND,
                                    PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 0, 0, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  files_->pipes.push_back(h);
  return true;
}

}  // namespace kvtest
