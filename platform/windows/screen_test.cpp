// The desktop as the seam reads it on Windows: the work area and the top-level windows' titles.
#include "platform/screen.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "testing/windows/wine.h"

namespace kvos {
namespace {

TEST(WindowsScreen, WorkAreaLiesWithinThePrimaryScreen) {
  int w = 0, h = 0;
  ASSERT_TRUE(primary_work_area(&w, &h));
  EXPECT_GT(w, 0);
  EXPECT_GT(h, 0);
  EXPECT_LE(w, GetSystemMetrics(SM_CXSCREEN));
  EXPECT_LE(h, GetSystemMetrics(SM_CYSCREEN));
}

// A window of this test, hidden as most top-level windows are, is listed under its UTF-8 title;
// one without a title is not listed at all.
TEST(WindowsScreen, TitlesOfTopLevelWindows) {
  if (!kvtest::window_can_be_made()) GTEST_SKIP() << kvtest::k_no_display;
  const std::wstring wide = L"Korvanel screen test \u00e9\u2713 " + std::to_wstring(GetCurrentProcessId());
  const std::string utf8 = "Korvanel screen test \xc3\xa9\xe2\x9c\x93 " + std::to_string(GetCurrentProcessId());
  WNDCLASSW wc{};
  wc.lpfnWndProc = DefWindowProcW;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = L"KorvanelScreenTest";
  ASSERT_TRUE(RegisterClassW(&wc) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS);
  HWND titled = CreateWindowExW(0, wc.lpszClassName, wide.c_str(), WS_OVERLAPPED, 0, 0, 10, 10, nullptr, nullptr,
                                GetModuleHandleW(nullptr), nullptr);
  HWND untitled = CreateWindowExW(0, wc.lpszClassName, L"", WS_OVERLAPPED, 0, 0, 10, 10, nullptr, nullptr,
                                  GetModuleHandleW(nullptr), nullptr);
  ASSERT_NE(titled, nullptr);
  ASSERT_NE(untitled, nullptr);
  std::vector<std::string> titles;
  ASSERT_TRUE(top_level_window_titles(&titles));
  EXPECT_EQ(std::count(titles.begin(), titles.end(), utf8), 1);
  EXPECT_EQ(std::count(titles.begin(), titles.end(), std::string()), 0);
  DestroyWindow(titled);
  DestroyWindow(untitled);
  ASSERT_TRUE(top_level_window_titles(&titles));
  EXPECT_EQ(std::count(titles.begin(), titles.end(), utf8), 0);
}

}  // namespace
}  // namespace kvos
