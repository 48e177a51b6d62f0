/*
 * Follows the status texts on a thread of its own and passes changes on to the tray.
 * StatusWindow::run wakes every 100 ms and lets StatusWatcher::pass act on each tenth wake; pass
 * compares index and title with the last ones seen and does nothing when both are equal. Stopping
 * clears run_, wakes the thread and joins it.
 */
#include "plugin/ui/status_window.h"

#include <chrono>
#include <cstdlib>
#include <system_error>

#include "platform/thread_name.h"
#include "plugin/ui/dialog.h"
#include "receiver/core/text.h"

namespace kvui {

void StatusWatcher::start() { added_ = tray_.add(0, "Korvanel"); }

void StatusWatcher::pass() {
  std::string title, detail;
  const int index = texts_(title, detail);
  // Explorer's counterpart may come up after the plug-in: the icon is added on a later pass.
  if (!added_) added_ = tray_.add(0, "Korvanel");
  if (index == last_index_ && title == last_title_) return;
  const std::string tooltip = kvcore::clip_utf8("Korvanel: " + title, kTooltipMax);
  // Index 4 is the connected status. A balloon needs an earlier status to compare with, so the
  // first pass shows none even when already connected.
  if (last_index_ >= 0 && (index == 4) != (last_index_ == 4)) {
    if (index == 4) {
      tray_.balloon(kConnectedBalloon, title);
    } else {
      tray_.balloon(kLostBalloon, kLostBalloonText);
    }
  }
  if (added_) tray_.modify(index, tooltip);
  last_index_ = index;
  last_title_ = title;
}

void StatusWatcher::stop() {
  if (added_) tray_.remove();
  added_ = false;
}

bool StatusWindow::start() {
  if (thread_.joinable()) return true;
  {
    std::lock_guard<std::mutex> hold(lock_);
    run_ = true;
  }
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    run_ = false;
    return false;
  }
  return true;
}

void StatusWindow::stop() {
  {
    // Changing run_ under the lock keeps the wake-up from falling between the thread's check and
    // its wait.
    std::lock_guard<std::mutex> hold(lock_);
    run_ = false;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void StatusWindow::run() {
  kvos::name_this_thread("korvanel-status");
  watcher_.start();
  for (int passes = 1;; ++passes) {
    {
      std::unique_lock<std::mutex> hold(lock_);
      wake_.wait_for(hold, std::chrono::milliseconds(100), [&] { return !run_; });
      if (!run_) break;
    }
    // Ten waits of 100 ms make about one second.
    if (passes % 10 == 0) watcher_.pass();
  }
  watcher_.stop();
}

bool status_window_wanted() {
  const char* value = std::getenv("KORVANEL_NO_TRAY");
  return !(value && value[0] == '1');
}

}  // namespace kvui
