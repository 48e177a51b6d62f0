#include "platform/screen.h"

#include <windows.h>

#include "platform/windows/wide.h"

namespace kvos {

bool primary_work_area(int* width, int* height) {
  RECT r{};
  if (!SystemParametersInfoW(SPI_GETWORKAREA, 0, &r, 0)) return false;
  const int w = r.right - r.left, h = r.bottom - r.top;
  if (w <= 0 || h <= 0) return false;
  *width = w;
  *height = h;
  return true;
}

namespace {

BOOL CALLBACK add_title(HWND window, LPARAM out) {
  // Another process's title is read from the window itself, without a message to its owner, so
  // a hung program cannot hold the walk; titles past 1 KiB are cut, as only their start matters.
  wchar_t buf[1024];
  const int n = GetWindowTextW(window, buf, static_cast<int>(sizeof buf / sizeof buf[0]));
  if (n > 0) reinterpret_cast<std::vector<std::string>*>(out)->push_back(win::narrow(std::wstring(buf, n)));
  return TRUE;
}

}  // namespace

bool top_level_window_titles(std::vector<std::string>* titles) {
  titles->clear();
  return EnumWindows(add_title, reinterpret_cast<LPARAM>(titles)) != 0;
}

}  // namespace kvos
