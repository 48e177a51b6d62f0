// The dock's Qt steps, found at run time by Qt 5's export names, on a plain widget standing in for
// obs-browser's panel (offscreen QApplication).
#include <gtest/gtest.h>
#include <util/base.h>

#include <QApplication>
#include <QPointer>
#include <QWidget>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "plugin/core/dock.h"
#include "testing/temp_dir.h"

namespace {

// OBS's log lines, caught while a test runs.
class LogCapture {
 public:
  LogCapture() { base_set_log_handler(&LogCapture::handle, this); }
  ~LogCapture() { base_set_log_handler(nullptr, nullptr); }
  bool has(const std::string& text) const {
    for (const std::string& l : lines)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  std::vector<std::string> lines;

 private:
  static void handle(int, const char* format, va_list args, void* param) {
    char buf[1024];
    std::vsnprintf(buf, sizeof buf, format, args);
    static_cast<LogCapture*>(param)->lines.push_back(buf);
  }
};

TEST(DockQt, EveryStepResolvesFromTheLoadedQt) {
  const kvplugin::QtSteps q = kvplugin::qt_steps_resolve();
  EXPECT_NE(q.set_minimum_size, nullptr);
  EXPECT_NE(q.window, nullptr);
  EXPECT_NE(q.set_visible, nullptr);
  EXPECT_NE(q.resize, nullptr);
  EXPECT_NE(q.delete_later, nullptr);
  QWidget w;
  q.set_minimum_size(&w, 260, 160);
  EXPECT_EQ(w.minimumSize(), QSize(260, 160));
  QWidget child(&w);
  EXPECT_EQ(q.window(&child), &w);
}

TEST(DockQt, FirstShowFloatsThePanelOnceAndExitQueuesItsDeletion) {
  LogCapture log;
  kvtest::TempDir config;
  QPointer<QWidget> panel = new QWidget;
  kvplugin::Dock dock{panel.data(), true};

  // Docked in OBS's main window: not forced visible, no marker.
  QWidget main_window;
  QWidget* docked = new QWidget(&main_window);
  kvplugin::Dock in_main{docked, true};
  kvplugin::dock_first_show(in_main, config.path(), &main_window);
  EXPECT_FALSE(docked->isVisible());
  EXPECT_FALSE(kvtest::exists(config.file("dock-shown")));

  kvplugin::dock_first_show(dock, config.path(), &main_window);
  EXPECT_TRUE(panel->isVisible());
  EXPECT_EQ(panel->size(), QSize(360, 640));
  EXPECT_EQ(kvtest::read_file(config.file("dock-shown")), "1\n");
  EXPECT_TRUE(log.has("[korvanel] dock: shown the first time (Docks > Korvanel hides it)"));

  // The marker keeps it from being forced visible again.
  panel->hide();
  panel->resize(100, 100);
  kvplugin::dock_first_show(dock, config.path(), &main_window);
  EXPECT_FALSE(panel->isVisible());

  // Only EXIT acts; the deletion is queued, not done at once.
  kvplugin::dock_frontend_event(OBS_FRONTEND_EVENT_SCENE_CHANGED, &dock);
  EXPECT_TRUE(dock.accepted);
  kvplugin::dock_frontend_event(OBS_FRONTEND_EVENT_EXIT, &dock);
  EXPECT_FALSE(dock.accepted);
  EXPECT_EQ(dock.widget, nullptr);
  EXPECT_TRUE(log.has("[korvanel] dock: panel delete queued at EXIT (dock left to OBS)"));
  ASSERT_FALSE(panel.isNull());
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(panel.isNull());

  // A second EXIT finds nothing accepted and says nothing.
  const std::size_t n = log.lines.size();
  kvplugin::dock_frontend_event(OBS_FRONTEND_EVENT_EXIT, &dock);
  EXPECT_EQ(log.lines.size(), n);
}

}  // namespace
