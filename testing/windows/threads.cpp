#include "testing/threads.h"

#include <windows.h>
#include <tlhelp32.h>

namespace kvtest {

std::size_t process_thread_count() {
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snap == INVALID_HANDLE_VALUE) return 0;
  const DWORD self = GetCurrentProcessId();
  std::size_t n = 0;
  THREADENTRY32 e{};
  e.dwSize = sizeof e;
  for (BOOL more = Thread32First(snap, &e); more; more = Thread32Next(snap, &e))
    if (e.th32OwnerProcessID == self) ++n;
  CloseHandle(snap);
  return n;
}

}  // namespace kvtest
