// The X11 projector window on a private Xvfb: its look as the X server reports it, its size
// requests, posted messages across threads, and what outside tools do to it.
#include "platform/projector_window.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "testing/child.h"
#include "testing/temp_dir.h"
#include "testing/xserver.h"

namespace kvos {
namespace {

struct Info : kvtest::XWindowDetails {
  std::string wm_class;
};

// Asks the X server through separate programs, so the tests compare the window with what other
// clients see and not with the window object's own answers. The id is passed in hexadecimal, the
// form both tools are given.
Info info(const std::string& display, std::uint32_t id) {
  char hex[32];
  std::snprintf(hex, sizeof hex, "0x%x", id);
  Info w;
  // Assigns only the base part of `w`; `wm_class` is filled from xprop below and stays empty when
  // that prints nothing.
  static_cast<kvtest::XWindowDetails&>(w) = kvtest::x_window_details(display, "-id", hex);
  std::vector<std::string> lines;
  kvtest::run_program({"/usr/bin/xprop", "-display", display, "-id", hex, "WM_CLASS"}, &lines);
  if (!lines.empty()) w.wm_class = lines.front();
  return w;
}

// The next event of a kind, within a generous limit.
bool next_of(ProjectorWindow& w, WindowEvent::Kind kind, WindowEvent* out = nullptr) {
  // At most 200 waits of 100 ms, so about 20 seconds without events. Events of other kinds are
  // taken from the queue and dropped, and each uses up one round, so a test must ask for kinds in
  // the order they arrive.
  for (int i = 0; i < 200; ++i) {
    WindowEvent e;
    if (!w.next(&e, 100)) continue;
    if (e.kind == kind) {
      if (out) *out = e;
      return true;
    }
  }
  return false;
}

class ProjectorWindowX11 : public ::testing::Test {
 protected:
  // A skip or a failed assertion here keeps the test body from running, so the tests can use
  // `window_` without checking it.
  void SetUp() override {
    if (access("/usr/bin/xwininfo", X_OK) != 0) GTEST_SKIP() << "xwininfo is not installed (Debian package x11-utils)";
    server_ = std::make_unique<kvtest::XServer>(1600, 900);
    if (!server_->started()) GTEST_SKIP() << "Xvfb did not start (Debian package xvfb)";
    // DISPLAY has to name the private server before the window connects, or the test would reach
    // the desktop of whoever runs it.
    env_ = std::make_unique<kvtest::ScopedEnv>("DISPLAY", server_->display());
    window_ = make_projector_window();
    std::string why;
    ASSERT_TRUE(window_->connect(&why)) << why;
  }
  // Members are destroyed in reverse order: the window goes first, while its server is still
  // running, and the server last.
  std::unique_ptr<kvtest::XServer> server_;
  std::unique_ptr<kvtest::ScopedEnv> env_;
  std::unique_ptr<ProjectorWindow> window_;
};

TEST_F(ProjectorWindowX11, ABorderlessWindowOfTheAskedSize) {
  EXPECT_EQ(window_->dpi_mode(), 0);
  const std::vector<ScreenMonitor> monitors = window_->monitors(16);
  ASSERT_EQ(monitors.size(), 1u);
  EXPECT_EQ(monitors[0].width, 1600);
  EXPECT_EQ(monitors[0].height, 900);

  ASSERT_TRUE(window_->create("Korvanel for LIVE Studio", "KorvanelLiveStudioProjector", 480, 270, 640, 360));
  ASSERT_TRUE(window_->show(480, 270, 640, 360, true));
  // Waits until the window has reported a change before the outside tools look at it.
  ASSERT_TRUE(next_of(*window_, WindowEvent::changed));
  Info w = info(server_->display(), window_->native_id());
  EXPECT_EQ(w.width, 640);
  EXPECT_EQ(w.height, 360);
  EXPECT_EQ(w.x, 480);
  EXPECT_EQ(w.y, 270);
  EXPECT_EQ(w.border, 0);
  EXPECT_EQ(w.map_state, "IsViewable");
  EXPECT_NE(w.wm_class.find("\"KorvanelLiveStudioProjector\""), std::string::npos) << w.wm_class;
  EXPECT_TRUE(window_->visible());
  EXPECT_FALSE(window_->iconic());
  EXPECT_EQ(window_->monitor_index(), 0);

  ASSERT_TRUE(window_->resize(360, 640));
  unsigned cw = 0, ch = 0;
  // The new size is expected straight after `resize`, with no event read in between.
  ASSERT_TRUE(window_->client_size(&cw, &ch));
  EXPECT_EQ(cw, 360u);
  EXPECT_EQ(ch, 640u);
  w = info(server_->display(), window_->native_id());
  EXPECT_EQ(w.x, 480);  // the place stays

  // Another thread's message wakes the window thread's wait.
  std::thread([this] { EXPECT_TRUE(window_->post(0x8001, 7)); }).join();
  // The posting thread has already been joined, so the message must have stayed in the queue.
  // Events left over from the resize are skipped on the way to it.
  WindowEvent posted;
  ASSERT_TRUE(next_of(*window_, WindowEvent::posted, &posted));
  EXPECT_EQ(posted.message, 0x8001u);
  EXPECT_EQ(posted.param, 7u);
  WindowEvent none;
  // Empties the queue until 50 ms pass without an event, so the next call can only end by its
  // timeout.
  while (window_->next(&none, 50)) {
  }
  EXPECT_FALSE(window_->next(&none, 10));
  window_->destroy();
  EXPECT_EQ(window_->native_id(), 0u);
}

TEST_F(ProjectorWindowX11, OutsideToolsUnmapItAndPressEscape) {
  if (access("/usr/bin/xdotool", X_OK) != 0) GTEST_SKIP() << "xdotool is not installed (Debian package xdotool)";
  ASSERT_TRUE(window_->create("Korvanel for LIVE Studio", "KorvanelLiveStudioProjector", 0, 0, 320, 180));
  ASSERT_TRUE(window_->show(0, 0, 320, 180, false));
  const std::string id = std::to_string(window_->native_id());
  kvtest::run_program({"/usr/bin/xdotool", "windowunmap", "--sync", id});
  ASSERT_TRUE(next_of(*window_, WindowEvent::changed));
  // An unmapping by another program counts as minimised, which is what lets `restore` bring the
  // window back.
  EXPECT_TRUE(window_->iconic());
  EXPECT_FALSE(window_->visible());
  ASSERT_TRUE(window_->restore());
  EXPECT_TRUE(window_->visible());
  // The key is sent to this window by its id, because the window never takes the focus and would
  // not get ordinary key presses.
  kvtest::run_program({"/usr/bin/xdotool", "key", "--window", id, "Escape"});
  EXPECT_TRUE(next_of(*window_, WindowEvent::escape));
}

// Two monitors of 1920x1080 and 2560x1440 side by side, made with xrandr --setmonitor where the
// X server takes monitors of its own.
TEST(ProjectorWindowMonitors, TheServersMonitorsAreListed) {
  if (access("/usr/bin/xrandr", X_OK) != 0) GTEST_SKIP() << "xrandr is not installed (Debian package x11-xserver-utils)";
  // Wide enough for both monitors side by side (1920 + 2560 = 4480) and as tall as the higher one.
  kvtest::XServer server(4480, 1440);
  if (!server.started()) GTEST_SKIP() << "Xvfb did not start";
  kvtest::ScopedEnv env("DISPLAY", server.display());
  // The first takes over the output Xvfb made, so its automatic whole-screen monitor goes.
  kvtest::run_program({"/usr/bin/xrandr", "--setmonitor", "*main", "1920/508x1080/286+0+0", "screen"});
  // The geometry reads pixels/millimetres for width and height, then the offset: 2560 by 1440
  // pixels, starting at x 1920 where the first monitor ends.
  kvtest::run_program({"/usr/bin/xrandr", "--setmonitor", "second", "2560/677x1440/381+1920+0", "none"});
  auto window = make_projector_window();
  ASSERT_TRUE(window->connect(nullptr));
  const std::vector<ScreenMonitor> monitors = window->monitors(16);
  if (monitors.size() < 2)
    GTEST_SKIP() << "this Xvfb keeps its one screen monitor and takes none from xrandr --setmonitor";
  // After the skip above this fails only for more than two, such as when the automatic
  // whole-screen monitor is still listed beside them.
  ASSERT_EQ(monitors.size(), 2u);
  EXPECT_EQ(monitors[0].left, 0);
  EXPECT_EQ(monitors[0].width, 1920);
  EXPECT_EQ(monitors[1].left, 1920);
  EXPECT_EQ(monitors[1].width, 2560);
}

}  // namespace
}  // namespace kvos
