#pragma once
// The status window's tray icon as a QSystemTrayIcon on Qt's thread. Every call only queues its
// work there, so the status thread never waits for Qt's thread (which may be waiting to join it).
#include <QImage>

#include <atomic>
#include <memory>
#include <string>

#include "plugin/ui/mark.h"
#include "plugin/ui/status_window.h"

namespace kvui {


// The picture of tray icon `index` (0..4), `size` 16 or 32 pixels.
QImage tray_icon_picture(int index, int size);

class QtStatusTray final : public StatusTray {
 public:
  QtStatusTray();
  bool add(int icon, const std::string& tooltip) override;
  void modify(int icon, const std::string& tooltip) override;
  void balloon(const std::string& title, const std::string& text) override;
  void remove() override;

  struct State;

 private:
  std::shared_ptr<State> state_;  // shared with the queued work
};

}  // namespace kvui
