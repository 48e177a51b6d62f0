/*
 * Answers questions about the machine and this process from Windows calls and the registry:
 * version, graphics cards, network links, processor, memory and processor time. The functions
 * share no stored state, so they can be called in any order and ask the system again each time.
 * The version functions go through true_version, and the time functions turn FILETIME pairs into
 * 64-bit counts with from_filetime. A failed query gives an empty string or list, zero or false,
 * except that windows_version_line prints zeros and cpu_threads answers 1.
 */
#include "platform/system_info.h"

#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>

#include <algorithm>
#include <cctype>
#include <set>

#include "platform/windows/wide.h"

// The report's view of this PC.
namespace kvos {
namespace {

// Joins the two halves into one count of 100 ns units: high 1 and low 5 give 4294967301.
std::uint64_t from_filetime(const FILETIME& t) {
  return (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

// The system's own version numbers: GetVersionEx answers as the program's manifest allows; ntdll's
// RtlGetVersion gives the truth. False when it cannot be asked.
bool true_version(OSVERSIONINFOW& v) {
  using GetVersion = LONG(WINAPI*)(OSVERSIONINFOW*);
  // ntdll is loaded in every Windows process, so its handle is looked up without loading it or
  // having to release it.
  const auto get = reinterpret_cast<GetVersion>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "RtlGetVersion")));
  v = OSVERSIONINFOW{};
  // The call reads this size to know which structure it was given, so it must be set beforehand.
  v.dwOSVersionInfoSize = sizeof v;
  if (get && get(&v) == 0) return true;
  // Cleared again so that a caller that ignores the result prints zeros and not a half-filled
  // answer.
  v = OSVERSIONINFOW{};
  return false;
}

// The system's version number ("10.0.19045"); empty when unknown.
std::string version_number() {
  OSVERSIONINFOW v;
  if (!true_version(v)) return {};
  return std::to_string(v.dwMajorVersion) + "." + std::to_string(v.dwMinorVersion) + "." +
         std::to_string(v.dwBuildNumber);
}

// The four hexadecimal digits after `key` ("VEN_", "DEV_") in a device id, lower case; empty when absent.
std::string id_digits(const std::string& id, const char* key) {
  // The offset of 4 relies on a key of exactly four characters. In "PCI\VEN_12AB" the key is at 4
  // and the digits at 8, giving "12ab"; an id that ends sooner gives an empty string.
  const std::size_t at = id.find(key);
  if (at == std::string::npos || at + 4 + 4 > id.size()) return {};
  std::string digits = id.substr(at + 4, 4);
  for (char& c : digits) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return {};
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return digits;
}

}  // namespace

std::string system_release() {
  const std::string number = version_number();
  return number.empty() ? std::string() : "Windows " + number;
}

std::string kernel_release() { return version_number(); }

// Unlike system_release, an unknown version still gives a line: "Windows 0.0 build 0".
std::string windows_version_line() {
  OSVERSIONINFOW v;
  true_version(v);
  return "Windows " + std::to_string(v.dwMajorVersion) + "." + std::to_string(v.dwMinorVersion) + " build " +
         std::to_string(v.dwBuildNumber);
}

std::uint32_t windows_build() {
  OSVERSIONINFOW v;
  return true_version(v) ? static_cast<std::uint32_t>(v.dwBuildNumber) : 0;
}

std::string os_pretty_name() {
  wchar_t name[256] = {};
  // 510 of the 512 bytes are offered, so the last character stays zero. A longer value makes the
  // call fail and the name empty.
  DWORD bytes = sizeof name - sizeof(wchar_t);
  if (RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", L"ProductName",
                   RRF_RT_REG_SZ, nullptr, name, &bytes) != ERROR_SUCCESS)
    return {};
  return win::narrow(name);
}

std::vector<GpuCard> gpu_cards() {
  // Each adapter is listed once per output it drives: one card per device id.
  std::vector<GpuCard> cards;
  std::set<std::string> seen;
  DISPLAY_DEVICEW d{};
  d.cb = sizeof d;
  // The structure is cleared and its size set again for each call, so no text of the previous
  // adapter remains.
  for (DWORD i = 0; EnumDisplayDevicesW(nullptr, i, &d, 0); ++i, d = DISPLAY_DEVICEW{}, d.cb = sizeof d) {
    const std::string id = win::narrow(d.DeviceID);
    // An adapter without an id is told apart by its device name, or all such adapters would fall
    // together as one.
    if (!seen.insert(id.empty() ? win::narrow(d.DeviceName) : id).second) continue;
    GpuCard card;
    card.driver = win::narrow(d.DeviceString);
    const std::string vendor = id_digits(id, "VEN_"), device = id_digits(id, "DEV_");
    // "PCI\VEN_12AB&DEV_34CD" becomes "12ab:34cd". Adapters on no PCI bus keep the default pci_id
    // but are still listed.
    if (id.rfind("PCI\\", 0) == 0 && !vendor.empty() && !device.empty()) card.pci_id = vendor + ":" + device;
    cards.push_back(std::move(card));
  }
  return cards;
}

// Interface types other than the four tested below are reported as 1.
std::vector<NetLink> net_links() {
  std::vector<NetLink> links;
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buffer;
  ULONG r = ERROR_BUFFER_OVERFLOW;
  // A buffer that is too small makes the call store the needed size in size. The retries cover
  // adapters that appear between two calls; the starting value of r lets the first pass run.
  for (int attempt = 0; attempt < 4 && r == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buffer.resize(size);
    r = GetAdaptersAddresses(AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
                             nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
  }
  if (r != NO_ERROR) return links;
  // The list and its strings lie inside buffer, which must therefore not be resized during the
  // walk.
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); a; a = a->Next) {
    NetLink l;
    l.name = win::narrow(a->FriendlyName);
    // Windows' interface types are the same IANA numbers the report names.
    l.type = (a->IfType == 6 || a->IfType == 24 || a->IfType == 71 || a->IfType == 131) ? a->IfType : 1;
    l.up = a->OperStatus == IfOperStatusUp;
    // An unknown speed reads as the largest number.
    l.speed_bps = a->TransmitLinkSpeed == ~0ull ? 0 : a->TransmitLinkSpeed;
    links.push_back(std::move(l));
  }
  return links;
}

// The entry of processor 0 stands for the whole machine.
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
  // Counts every processor group, as a single group holds at most 64 processors. The call answers
  // 0 on failure, which becomes 1.
  const DWORD n = GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
  return n > 0 ? static_cast<unsigned>(n) : 1;
}

std::uint64_t total_memory_bytes() {
  MEMORYSTATUSEX m{};
  m.dwLength = sizeof m;
  return GlobalMemoryStatusEx(&m) ? m.ullTotalPhys : 0;
}

// Totals over all processors since the system started, so a load comes from the difference of two
// readings. With idle 70, kernel 80 and user 20, total is 100 and busy 30.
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
  // 100 ns units become nanoseconds: 200000 units are 20 ms. The time of all threads is summed, so
  // it can grow faster than the clock.
  return (from_filetime(kernel) + from_filetime(user)) * 100;
}

}  // namespace kvos
