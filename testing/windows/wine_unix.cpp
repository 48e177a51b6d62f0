/*
 * Reaches Unix programs and paths through functions that only Wine's ntdll and kernel32 export.
 * They are looked up by name at run time, so the program also loads on real Windows, where the
 * lookups give null and the callers get false, an empty string or -1.
 */
#include "testing/windows/wine_unix.h"

#include <windows.h>

#include "platform/windows/wide.h"

namespace kvtest::wine {
namespace {

using Spawn = LONG(CDECL*)(char* const argv[], int wait);
using UnixName = char*(CDECL*)(const WCHAR*);

Spawn spawn_fn() {
  static const auto fn = reinterpret_cast<Spawn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "__wine_unix_spawnvp")));
  return fn;
}

}  // namespace

bool available() { return spawn_fn() != nullptr; }

std::string unix_path(const std::string& windows_path) {
  static const auto fn = reinterpret_cast<UnixName>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (!fn) return {};
  char* name = fn(kvos::win::widen(windows_path).c_str());
  if (!name) return {};
  std::string out = name;
  // Wine allocates the name on the process heap and leaves it to the caller to free.
  HeapFree(GetProcessHeap(), 0, name);
  return out;
}

int spawn(const std::vector<std::string>& argv, bool wait) {
  const Spawn fn = spawn_fn();
  if (!fn || argv.empty()) return -1;
  // The pointers borrow the strings of `argv`, which outlive the call; the null ends the list.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const LONG status = fn(args.data(), wait ? 1 : 0);
  // Without waiting the answer is an NTSTATUS; waiting, the program's exit code.
  if (!wait) return status == 0 ? 0 : -1;
  return static_cast<int>(status);
}

}  // namespace kvtest::wine
