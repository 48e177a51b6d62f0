// The projector window on the Windows desktop: a borderless window of exactly the asked size that
// keeps it against outside resizes, never takes the focus, refuses maximising, and turns the
// window system's close, Escape and posted messages into events for its thread.
#include "platform/projector_window.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <thread>

#include "testing/windows/own_run.h"

namespace kvos {
namespace {

const bool kOwnRun = kvtest::own_run::for_suite("ProjectorWindowWin32");

// A window thread connected to the window system.
std::unique_ptr<ProjectorWindow> connected() {
  std::string why;
  if (!kvtest::own_run::has_display(&why)) {
    ADD_FAILURE() << why;
    return nullptr;
  }
  auto w = make_projector_window();
  if (!w->connect(&why)) {
    ADD_FAILURE() << why;
    return nullptr;
  }
  return w;
}

// The next event of a kind, skipping the others; false when none came within 30 s.
bool next_of(ProjectorWindow& w, WindowEvent::Kind kind, WindowEvent* out) {
  const ULONGLONG deadline = GetTickCount64() + 30000;
  while (GetTickCount64() < deadline) {
    if (w.next(out, 1000) && out->kind == kind) return true;
  }
  return false;
}

TEST(ProjectorWindowWin32, TheWindowThreadIsPerMonitorAware) {
  auto w = connected();
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->dpi_mode(), 0) << "per-monitor aware, version 2";
}

TEST(ProjectorWindowWin32, ABorderlessWindowOfTheAskedSizeThatKeepsIt) {
  auto w = connected();
  ASSERT_NE(w, nullptr);
  const std::vector<ScreenMonitor> monitors = w->monitors(16);
  ASSERT_FALSE(monitors.empty());
  int primaries = 0;
  for (const ScreenMonitor& m : monitors) {
    EXPECT_GT(m.width, 0);
    EXPECT_GT(m.height, 0);
    EXPECT_GE(m.dpi, 96u);
    primaries += m.primary ? 1 : 0;
  }
  EXPECT_EQ(primaries, 1);
  EXPECT_LE(w->monitors(1).size(), 1u);
  w->monitors(16);

  ASSERT_TRUE(w->create("Korvanel test projector", "KorvanelTestProjector", 20, 30, 320, 180));
  const auto hwnd = static_cast<HWND>(w->native_display());
  ASSERT_NE(hwnd, nullptr);
  EXPECT_EQ(static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(hwnd)), w->native_id());
  EXPECT_FALSE(w->visible()) << "made, not shown yet";
  const LONG_PTR style = GetWindowLongPtrW(hwnd, GWL_STYLE), ex = GetWindowLongPtrW(hwnd, GWL_EXSTYLE);
  EXPECT_TRUE(style & WS_POPUP);
  EXPECT_FALSE(style & (WS_CAPTION | WS_THICKFRAME)) << "no frame";
  EXPECT_TRUE(ex & WS_EX_APPWINDOW) << "on the taskbar";

  const HWND before = GetForegroundWindow();
  ASSERT_TRUE(w->show(20, 30, 320, 180, false));
  EXPECT_TRUE(w->visible());
  EXPECT_FALSE(w->iconic());
  EXPECT_EQ(GetForegroundWindow(), before) << "shown without taking the focus";
  unsigned cw = 0, ch = 0;
  ASSERT_TRUE(w->client_size(&cw, &ch));
  EXPECT_EQ(cw, 320u);
  EXPECT_EQ(ch, 180u);
  EXPECT_GE(w->monitor_index(), 0);

  // Someone else's resize is turned back to the window's own size.
  SetWindowPos(hwnd, nullptr, 0, 0, 500, 500, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  ASSERT_TRUE(w->client_size(&cw, &ch));
  EXPECT_EQ(cw, 320u);
  EXPECT_EQ(ch, 180u);
  SendMessageW(hwnd, WM_SYSCOMMAND, SC_MAXIMIZE, 0);
  EXPECT_FALSE(IsZoomed(hwnd)) << "maximising is refused";
  ASSERT_TRUE(w->client_size(&cw, &ch));
  EXPECT_EQ(cw, 320u);
  // Its owner's resize is taken.
  ASSERT_TRUE(w->resize(400, 300));
  ASSERT_TRUE(w->client_size(&cw, &ch));
  EXPECT_EQ(cw, 400u);
  EXPECT_EQ(ch, 300u);

  // Minimised from outside, then shown again without the focus.
  ShowWindow(hwnd, SW_MINIMIZE);
  EXPECT_TRUE(w->iconic());
  EXPECT_FALSE(w->visible());
  ASSERT_TRUE(w->restore());
  EXPECT_FALSE(w->iconic());
  w->destroy();
  EXPECT_FALSE(w->visible());
}

TEST(ProjectorWindowWin32, CloseEscapeAndPostedMessagesBecomeEvents) {
  auto w = connected();
  ASSERT_NE(w, nullptr);
  ASSERT_TRUE(w->create("Korvanel test projector", "KorvanelTestProjector", 0, 0, 64, 64));
  ASSERT_TRUE(w->show(0, 0, 64, 64, true));
  const auto hwnd = static_cast<HWND>(w->native_display());
  WindowEvent e;
  EXPECT_FALSE(w->next(&e, 0) && e.kind == WindowEvent::posted) << "nothing posted yet";

  std::thread other([&] { EXPECT_TRUE(w->post(0x8001, 77)); });
  other.join();
  ASSERT_TRUE(next_of(*w, WindowEvent::posted, &e));
  EXPECT_EQ(e.message, 0x8001u);
  EXPECT_EQ(e.param, 77u);

  PostMessageW(hwnd, WM_CLOSE, 0, 0);
  ASSERT_TRUE(next_of(*w, WindowEvent::close, &e));
  EXPECT_TRUE(IsWindow(hwnd)) << "the window stays until its owner ends it";
  PostMessageW(hwnd, WM_KEYDOWN, VK_ESCAPE, 0);
  ASSERT_TRUE(next_of(*w, WindowEvent::escape, &e));
  // A wait with nothing to come ends at its time.
  const ULONGLONG start = GetTickCount64();
  while (w->next(&e, 50)) {
    ASSERT_LT(GetTickCount64() - start, 30000u) << "events keep coming";
  }
  w->destroy();
}

}  // namespace
}  // namespace kvos
