#include "platform/system_info.h"

#include <windows.h>

#include "platform/windows/wide.h"

// The report's view of this PC. The Linux-only parts of the header (os-release, the kernel's DRM
// cards and network links) have their Windows forms with the report that needs them.
namespace kvos {
namespace {

std::uint64_t from_filetime(const FILETIME& t) {
  return (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

}  // namespace

std::string system_release() {
  // GetVersionEx answers as the program's manifest allows; ntdll's RtlGetVersion gives the truth.
  using GetVersion = LONG(WINAPI*)(OSVERSIONINFOW*);
  const auto get = reinterpret_cast<GetVersion>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "RtlGetVersion")));
  OSVERSIONINFOW v{};
  v.dwOSVersionInfoSize = sizeof v;
  if (!get || get(&v) != 0) return {};
  return "Windows " + std::to_string(v.dwMajorVersion) + "." + std::to_string(v.dwMinorVersion) + "." +
         std::to_string(v.dwBuildNumber);
}

std::string cpu_model() {
  wchar_t name[129] = {};
  DWORD bytes = sizeof name - sizeof(wchar_t);
  if (RegGetValueW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0",
                   L"ProcessorNameString", RRF_RT_REG_SZ, nullptr, name, &bytes) != ERROR_SUCCESS)
    return {};
  std::string model = win::narrow(name);
  // The registry pads the name with spaces on some processors.
  while (!model.empty() && model.back() == ' ') model.pop_back();
  while (!model.empty() && model.front() == ' ') model.erase(model.begin());
  if (model.size() > 128) model.resize(128);
  return model;
}

unsigned cpu_threads() {
  const DWORD n = GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
  return n > 0 ? static_cast<unsigned>(n) : 1;
}

std::uint64_t total_memory_bytes() {
  MEMORYSTATUSEX m{};
  m.dwLength = sizeof m;
  return GlobalMemoryStatusEx(&m) ? m.ullTotalPhys : 0;
}

bool cpu_times(CpuTimes* out) {
  FILETIME idle, kernel, user;
  if (!GetSystemTimes(&idle, &kernel, &user)) return false;
  // Kernel time includes the idle time.
  const std::uint64_t total = from_filetime(kernel) + from_filetime(user);
  out->total = total;
  out->busy = total - from_filetime(idle);
  return true;
}

std::uint64_t process_cpu_ns() {
  FILETIME created, ended, kernel, user;
  if (!GetProcessTimes(GetCurrentProcess(), &created, &ended, &kernel, &user)) return 0;
  return (from_filetime(kernel) + from_filetime(user)) * 100;
}

}  // namespace kvos
