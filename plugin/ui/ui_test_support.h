#pragma once
// Waiting helpers for the windows' tests: the main thread is Qt's, so every wait keeps Qt's events
// going until the awaited thing happened (with a generous deadline).
#include <QApplication>
#include <QThread>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "plugin/ui/dialog.h"
#include "plugin/ui/qt_dialog.h"
#include "testing/qt_pump.h"

namespace kvuitest {

inline bool pump_until(const std::function<bool()>& done, int timeout_ms = 30000) {
  return kvtest::qt_pump_until(done, timeout_ms);
}

// Runs dialog_run on a thread of its own.
class DialogWorker {
 public:
  explicit DialogWorker(kvui::kv_dialog& dialog)
      : thread_([this, &dialog] {
          kvui::dialog_run(dialog);
          done_.store(true);
        }) {}
  ~DialogWorker() {
    if (thread_.joinable()) {
      pump_until([this] { return done_.load(); });
      thread_.join();
    }
  }
  bool done() const { return done_.load(); }
  bool wait(int timeout_ms = 30000) { return pump_until([this] { return done_.load(); }, timeout_ms); }

 private:
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// The one open dialog window (null when none or more than one).
inline kvui::DialogWidget* the_dialog() {
  kvui::DialogWidget* found = nullptr;
  for (QWidget* w : QApplication::topLevelWidgets()) {
    auto* d = dynamic_cast<kvui::DialogWidget*>(w);
    if (!d || d->finished()) continue;
    if (found) return nullptr;
    found = d;
  }
  return found;
}

}  // namespace kvuitest
