// The real module in the libobs test host with a QApplication on this thread (OBS's UI thread, as
// in OBS itself): its Tools items open the plug-in's dialogs, and OBS's exit event closes them.
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QThread>
#include <QWidget>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/file.h"
#include "testing/obs/fake_frontend.h"
#include "testing/obs/frontend_api.h"
#include "testing/obs/obs_host.h"
#include "testing/qt_leaks.h"
#include "testing/qt_pump.h"
#include "testing/temp_dir.h"

#ifndef KV_RECEIVER_MODULE_PATH
#error "KV_RECEIVER_MODULE_PATH must name the built korvanel-receiver module"
#endif

namespace {

bool pump_until(const std::function<bool()>& done, int timeout_ms = 30000) {
  return kvtest::qt_pump_until(done, timeout_ms);
}

// The module's dialog windows now showing ("Korvanel" is their caption).
std::vector<QWidget*> dialogs_shown() {
  std::vector<QWidget*> out;
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->isVisible() && w->windowTitle() == "Korvanel") out.push_back(w);
  return out;
}

class ModuleWindows : public kvtest::ObsHostTest {
 protected:
  void SetUp() override {
    ObsHostTest::SetUp();
    if (IsSkipped()) return;
    static bool loaded = false;
    if (!loaded) {
      loaded = true;
      kvtest::set_frontend_api(&frontend());
      load_error_ = host_->load_module(KV_RECEIVER_MODULE_PATH);
    }
    ASSERT_EQ(load_error_, "");
  }
  static kvtest::FakeFrontend& frontend() {
    static auto* f = new kvtest::FakeFrontend;  // the module keeps pointers into it until shutdown
    return *f;
  }
  void press(const std::string& text) {
    for (const auto& item : frontend().menu)
      if (item.text == text) return item.callback(item.param);
    ADD_FAILURE() << "no Tools item " << text;
  }
  static inline std::string load_error_;
};

TEST_F(ModuleWindows, ToolsItemsOpenTheDialogsAndOBSsExitClosesThem) {
  press("Korvanel: Pair with gaming PC");
  ASSERT_TRUE(pump_until([] { return dialogs_shown().size() == 1; }));
  press("Korvanel: Status");
  ASSERT_TRUE(pump_until([] { return dialogs_shown().size() == 2; }));
  press("Korvanel: Status");  // a second status dialog is not opened
  const QImage picture = dialogs_shown()[0]->grab().toImage();
  EXPECT_EQ(QColor(picture.pixel(2, 2)), QColor(0x0B, 0x0D, 0x10)) << "the dark background";

  frontend().fire(OBS_FRONTEND_EVENT_EXIT);
  EXPECT_TRUE(dialogs_shown().empty()) << "closed within the exit event";
  // Their threads go on and end; once the first status dialog's thread ended, a press opens one
  // again (presses before that do nothing).
  ASSERT_TRUE(pump_until([&] {
    if (!dialogs_shown().empty()) return true;
    press("Korvanel: Status");
    return pump_until([] { return !dialogs_shown().empty(); }, 200);
  }));
  EXPECT_EQ(dialogs_shown().size(), 1u);
  dialogs_shown()[0]->close();
  EXPECT_TRUE(pump_until([] { return dialogs_shown().empty(); }));
}

}  // namespace

int main(int argc, char** argv) {
  // Own names and folders for this program, set before the module makes any.
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  setenv("KORVANEL_NO_AUTOSETUP", "1", 1);
  setenv("KORVANEL_SESSION", ("t" + std::to_string(kvos::current_process_id()) + "-windows").c_str(), 1);
  kvtest::TempDir data, config, runtime;
  setenv("XDG_DATA_HOME", data.path().c_str(), 1);
  setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
  setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
  QApplication app(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
