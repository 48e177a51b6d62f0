#pragma once
// What a Windows test asks of the system it runs on: whether that is Wine, and whether it can
// make a window at all (a Wine prefix with neither an X display nor the null display driver cannot).
#include <windows.h>

namespace kvtest {

inline bool under_wine() {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version");
}

inline bool window_can_be_made() {
  WNDCLASSW wc{};
  wc.lpfnWndProc = DefWindowProcW;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = L"KorvanelTestProbe";
  if (!RegisterClassW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) return false;
  HWND w = CreateWindowExW(0, wc.lpszClassName, L"probe", WS_OVERLAPPED, 0, 0, 10, 10, nullptr, nullptr,
                           wc.hInstance, nullptr);
  if (!w) return false;
  DestroyWindow(w);
  return true;
}

// The reason a window test gives when it cannot run.
inline constexpr const char* k_no_display =
    "this Wine prefix has no display driver (no X display, and not the null driver tools/wine-run.sh sets), so "
    "no window or dialog can be made";

}  // namespace kvtest
