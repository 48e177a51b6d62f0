// The process list of a system snapshot; each process's command line read from its own memory
// (its process parameters), which every Windows since XP keeps in the same place and Wine too.
#include <windows.h>
#include <tlhelp32.h>
#include <winternl.h>

#include "platform/windows/wide.h"
#include "testing/successors.h"

namespace kvtest {
namespace {

using QueryProcess = NTSTATUS(NTAPI*)(HANDLE, PROCESSINFOCLASS, PVOID, ULONG, PULONG);

// The process's command line; empty when it cannot be read (gone, or not ours to read).
std::string command_line_of(DWORD pid) {
  static const auto query = reinterpret_cast<QueryProcess>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationProcess")));
  if (!query) return {};
  const HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, pid);
  if (!process) return {};
  std::string text;
  PROCESS_BASIC_INFORMATION basic{};
  PEB peb{};
  RTL_USER_PROCESS_PARAMETERS params{};
  SIZE_T n = 0;
  if (query(process, ProcessBasicInformation, &basic, sizeof basic, nullptr) >= 0 && basic.PebBaseAddress &&
      ReadProcessMemory(process, basic.PebBaseAddress, &peb, sizeof peb, &n) && n == sizeof peb &&
      ReadProcessMemory(process, peb.ProcessParameters, &params, sizeof params, &n) && n == sizeof params &&
      params.CommandLine.Buffer && params.CommandLine.Length > 0) {
    std::wstring line(params.CommandLine.Length / sizeof(wchar_t), L'\0');
    if (ReadProcessMemory(process, params.CommandLine.Buffer, line.data(), params.CommandLine.Length, &n) &&
        n == params.CommandLine.Length)
      text = kvos::win::narrow(line);
  }
  CloseHandle(process);
  return text;
}

}  // namespace

std::vector<int> receivers_named(const std::string& name, int except) {
  std::vector<int> pids;
  const HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return pids;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snap, &entry); more; more = Process32NextW(snap, &entry)) {
    const int pid = static_cast<int>(entry.th32ProcessID);
    if (pid == except || pid == 0 || process_gone(pid)) continue;
    if (names_receiver(command_line_of(entry.th32ProcessID), name)) pids.push_back(pid);
  }
  CloseHandle(snap);
  return pids;
}

bool process_gone(int pid) {
  const HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (!process) return true;
  const bool ended = WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
  CloseHandle(process);
  return ended;
}

}  // namespace kvtest
