// A stand-in for OBS Studio (copied in as obs64.exe) that the installer tests close and start: it
// notes each start with its working folder and each request to close in standin.log beside itself,
// and once asked to close it ends only when the test has made standin.go there, so that a test can
// see whether a program waits for it.
#include <windows.h>

#include <string>

namespace {

std::wstring g_folder;
bool g_close_asked = false;

std::wstring beside(const wchar_t* name) { return g_folder + L"\\" + name; }

void note(const std::string& line) {
  HANDLE f = CreateFileW(beside(L"standin.log").c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return;
  const std::string text = line + "\r\n";
  DWORD n = 0;
  WriteFile(f, text.data(), static_cast<DWORD>(text.size()), &n, nullptr);
  CloseHandle(f);
}

std::string narrow(const std::wstring& w) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, w.c_str(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.c_str(), static_cast<int>(w.size()), out.data(), n, nullptr, nullptr);
  return out;
}

LRESULT CALLBACK on_message(HWND window, UINT message, WPARAM w, LPARAM l) {
  switch (message) {
    case WM_CLOSE:
      if (!g_close_asked) note("close asked");
      g_close_asked = true;
      return 0;
    case WM_TIMER:
      if (g_close_asked && GetFileAttributesW(beside(L"standin.go").c_str()) != INVALID_FILE_ATTRIBUTES) {
        note("closed");
        DestroyWindow(window);
      }
      return 0;
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProcW(window, message, w, l);
  }
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) {
  wchar_t path[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  g_folder.assign(path, n);
  g_folder.resize(g_folder.rfind(L'\\'));
  wchar_t cwd[MAX_PATH];
  const DWORD c = GetCurrentDirectoryW(MAX_PATH, cwd);
  note("start " + narrow(std::wstring(cwd, c)));
  WNDCLASSW cls{};
  cls.lpfnWndProc = on_message;
  cls.hInstance = instance;
  cls.lpszClassName = L"KorvanelObsStandIn";
  RegisterClassW(&cls);
  // A top-level window, as OBS has: a polite close is a message to it.
  HWND window = CreateWindowExW(0, cls.lpszClassName, L"OBS stand-in", WS_OVERLAPPEDWINDOW, 0, 0, 200, 100, nullptr,
                                nullptr, instance, nullptr);
  if (!window) return 1;
  SetTimer(window, 1, 50, nullptr);
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  return 0;
}
