// A stand-in browser for the tests of the panel's window: it records the arguments it was started
// with, as UTF-8, one a line, into a file beside itself named after it with ".args" added, and
// ends. A copy whose name holds "failing" ends with 1, as a browser that cannot start does.
#include <windows.h>
#include <shellapi.h>

#include <string>

namespace {

std::string utf8(const wchar_t* w) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  std::string s(n > 0 ? static_cast<std::size_t>(n) : 1, '\0');
  WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
  s.resize(n > 0 ? static_cast<std::size_t>(n - 1) : 0);
  return s;
}

}  // namespace

int main() {
  wchar_t self[MAX_PATH + 1] = {};
  const DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return 2;
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (!argv) return 2;
  std::string text;
  for (int i = 1; i < argc; ++i) text += utf8(argv[i]) + "\n";
  LocalFree(argv);
  // Written under another name first and moved in place, so a test that waits for the file reads it whole.
  const std::wstring record = std::wstring(self) + L".args", part = record + L".part";
  HANDLE f = CreateFileW(part.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return 2;
  DWORD wrote = 0;
  const BOOL ok = WriteFile(f, text.data(), static_cast<DWORD>(text.size()), &wrote, nullptr);
  CloseHandle(f);
  if (!ok || !MoveFileExW(part.c_str(), record.c_str(), MOVEFILE_REPLACE_EXISTING)) return 2;
  return std::wstring(self).find(L"failing") != std::wstring::npos ? 1 : 0;
}
