/*
 * Names the module in which each thread of this process started, so that a test can tell whose
 * threads are running. A system snapshot gives the thread ids, ntdll gives each start address, and
 * the loader maps that address to a module's file name.
 */
#include "testing/threads.h"

#include <windows.h>
#include <tlhelp32.h>

namespace kvtest {
namespace {

// The snapshot holds the threads of the whole system whatever process id is passed, hence the
// filter on the owner.
std::vector<DWORD> own_thread_ids() {
  std::vector<DWORD> ids;
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snap == INVALID_HANDLE_VALUE) return ids;
  const DWORD self = GetCurrentProcessId();
  THREADENTRY32 e{};
  e.dwSize = sizeof e;
  for (BOOL more = Thread32First(snap, &e); more; more = Thread32Next(snap, &e))
    if (e.th32OwnerProcessID == self) ids.push_back(e.th32ThreadID);
  CloseHandle(snap);
  return ids;
}

// ntdll's thread query, class 9: the start address the thread was created with.
using QueryThread = LONG(WINAPI*)(HANDLE, int, void*, ULONG, ULONG*);

std::string module_of(const void* address) {
  HMODULE m = nullptr;
  // The address stands in for a name, and the reference count is left alone, so there is no handle
  // to free.
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          static_cast<LPCWSTR>(address), &m))
    return "";
  wchar_t path[MAX_PATH];
  const DWORD n = GetModuleFileNameW(m, path, MAX_PATH);
  std::wstring w(path, n);
  const std::size_t slash = w.find_last_of(L"\\/");
  // Keeps the file name only: "C:\Windows\System32\ntdll.dll" becomes "ntdll.dll".
  if (slash != std::wstring::npos) w.erase(0, slash + 1);
  const int bytes = WideCharToMultiByte(CP_UTF8, 0, w.c_str(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string out(bytes > 0 ? bytes : 0, '\0');
  if (bytes > 0) WideCharToMultiByte(CP_UTF8, 0, w.c_str(), static_cast<int>(w.size()), out.data(), bytes, nullptr, nullptr);
  return out;
}

}  // namespace

// The result has one entry per listed thread, empty when the thread is gone, cannot be queried or
// started outside any module.
std::vector<std::string> thread_start_modules() {
  std::vector<std::string> out;
  auto query = reinterpret_cast<QueryThread>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationThread")));
  for (DWORD id : own_thread_ids()) {
    std::string name;
    if (HANDLE t = OpenThread(THREAD_QUERY_INFORMATION, FALSE, id)) {
      void* start = nullptr;
      if (query && query(t, 9, &start, sizeof start, nullptr) == 0 && start) name = module_of(start);
      CloseHandle(t);
    }
    out.push_back(name);
  }
  return out;
}

}  // namespace kvtest
