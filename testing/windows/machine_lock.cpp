// A named mutex of the session: every test process of the run (one Wine prefix, one wineserver)
// meets it, and the system lets it go when its holder ends, as the Linux form's file lock.
#include "testing/machine_lock.h"

#include <windows.h>

#include <cstdint>
#include <string>

namespace kvtest {

MachineLock::MachineLock(const std::string& name) {
  const std::string full = "Local\\korvanel-test-" + name;
  const std::wstring wide(full.begin(), full.end());
  const HANDLE h = CreateMutexW(nullptr, FALSE, wide.c_str());
  if (!h) return;
  const DWORD r = WaitForSingleObject(h, INFINITE);
  if (r != WAIT_OBJECT_0 && r != WAIT_ABANDONED) {
    CloseHandle(h);
    return;
  }
  // Kernel handles fit in 32 bits (they are shared with 32-bit processes).
  fd_ = static_cast<int>(reinterpret_cast<std::intptr_t>(h));
}

MachineLock::~MachineLock() {
  if (fd_ < 0) return;
  const HANDLE h = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(fd_));
  ReleaseMutex(h);
  CloseHandle(h);
}

}  // namespace kvtest
