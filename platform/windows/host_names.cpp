#include "platform/host_names.h"

#include <windows.h>

#include "platform/windows/wide.h"

namespace kvos {
namespace {

std::string computer_name_of(COMPUTER_NAME_FORMAT format) {
  DWORD n = 0;
  GetComputerNameExW(format, nullptr, &n);
  if (n == 0 || n > 4096) return {};
  std::wstring buf(n, L'\0');
  if (!GetComputerNameExW(format, buf.data(), &n)) return {};
  buf.resize(n);
  return win::narrow(buf);
}

}  // namespace

// The DNS host name: the name the network knows this PC by, without the domain.
std::string host_name() { return computer_name_of(ComputerNameDnsHostname); }

std::string computer_name() {
  std::string name = host_name();
  const std::size_t dot = name.find('.');
  if (dot != std::string::npos) name.resize(dot);
  return name;
}

// Windows keeps the signed-in account's name itself; the environment may say anything.
std::string user_name() {
  wchar_t buf[257] = {};
  DWORD n = sizeof buf / sizeof buf[0];
  if (!GetUserNameW(buf, &n) || n == 0) return {};
  return win::narrow(std::wstring(buf, n - 1));
}

}  // namespace kvos
