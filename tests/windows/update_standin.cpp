// What the plug-in's update tests sign and hand over as the streaming PC's installer: it writes
// the command line it was started with into "<its own path>.args" (UTF-8) and ends.
#include <windows.h>

#include <string>

int main() {
  wchar_t self[4096] = {};
  const DWORD n = GetModuleFileNameW(nullptr, self, 4096);
  if (n == 0 || n >= 4096) return 2;
  const std::wstring out = std::wstring(self, n) + L".args";
  const wchar_t* line = GetCommandLineW();
  const int bytes = WideCharToMultiByte(CP_UTF8, 0, line, -1, nullptr, 0, nullptr, nullptr);
  std::string text(bytes > 0 ? bytes - 1 : 0, '\0');
  if (bytes > 1) WideCharToMultiByte(CP_UTF8, 0, line, -1, text.data(), bytes, nullptr, nullptr);
  // Written beside and moved over, so that a reader never sees half of it.
  const std::wstring temp = out + L".tmp";
  HANDLE f = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return 3;
  DWORD written = 0;
  const BOOL ok = WriteFile(f, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  CloseHandle(f);
  if (!ok || written != text.size()) return 4;
  return MoveFileExW(temp.c_str(), out.c_str(), MOVEFILE_REPLACE_EXISTING) ? 0 : 5;
}
