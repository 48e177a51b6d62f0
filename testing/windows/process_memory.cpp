/*
 * Reads the peak working set of the process with the given pid, in whole kilobytes, and gives -1
 * when it cannot be opened or queried.
 */
#include "testing/process_memory.h"

#include <windows.h>
#include <psapi.h>

namespace kvtest {

long long peak_memory_kb(int pid) {
  const HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_VM_READ, FALSE, static_cast<DWORD>(pid));
  if (!process) return -1;
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof counters;
  const bool read = GetProcessMemoryInfo(process, &counters, sizeof counters);
  CloseHandle(process);
  return read ? static_cast<long long>(counters.PeakWorkingSetSize / 1024) : -1;
}

}  // namespace kvtest
