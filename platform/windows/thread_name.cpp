#include "platform/thread_name.h"

#include <windows.h>

#include <string>

namespace kvos {

void name_this_thread(const char* name) {
  // SetThreadDescription arrived with Windows 10 1607; found at run time so older systems still start.
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  static const auto set_description = reinterpret_cast<SetDescription>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
  if (!set_description) return;
  const int n = MultiByteToWideChar(CP_UTF8, 0, name, -1, nullptr, 0);
  if (n <= 0) return;
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, name, -1, wide.data(), n);
  set_description(GetCurrentThread(), wide.c_str());
}

bool hurry_this_thread() {
  return SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_ABOVE_NORMAL) != 0;
}

}  // namespace kvos
