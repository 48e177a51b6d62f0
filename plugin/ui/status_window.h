#pragma once
// The status window: its own thread that follows the status texts about once a second and shows them
// as a tray icon (icon per status, tooltip, a balloon when the gaming PC comes or goes).
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace kvui {

inline constexpr std::size_t kTooltipMax = 127;
inline constexpr char kConnectedBalloon[] = "Korvanel connected";
inline constexpr char kLostBalloon[] = "Korvanel lost the gaming PC";
inline constexpr char kLostBalloonText[] = "It reconnects by itself when the gaming PC is back.";

// The notification area, as the status window drives it. Icons 0..4: the bare mark, a grey dot,
// two amber ones and a green one.
class StatusTray {
 public:
  virtual ~StatusTray() = default;
  virtual bool add(int icon, const std::string& tooltip) = 0;  // false: no tray yet, try later
  virtual void modify(int icon, const std::string& tooltip) = 0;
  virtual void balloon(const std::string& title, const std::string& text) = 0;
  virtual void remove() = 0;
};

// The once-a-second step of the status window, apart from its thread so that it can be driven by
// hand.
class StatusWatcher {
 public:
  using Texts = int (*)(std::string& title, std::string& detail);
  StatusWatcher(StatusTray& tray, Texts texts) : tray_(tray), texts_(texts) {}
  void start();  // the icon with the bare mark and the tooltip "Korvanel"
  void pass();
  void stop();   // takes the icon away when it was added
  bool added() const { return added_; }

 private:
  StatusTray& tray_;
  Texts texts_;
  int last_index_ = -1;  // -1: no status seen yet
  std::string last_title_;
  bool added_ = false;
};

class StatusWindow {
 public:
  StatusWindow(StatusTray& tray, StatusWatcher::Texts texts) : watcher_(tray, texts) {}
  ~StatusWindow() { stop(); }
  bool start();  // false when its thread could not be started
  void stop();   // clears the run flag and joins
  bool running() const { return thread_.joinable(); }

 private:
  void run();
  StatusWatcher watcher_;
  std::thread thread_;
  std::mutex lock_;
  std::condition_variable wake_;
  bool run_ = false;
};

// KORVANEL_NO_TRAY beginning with "1" turns the status window off.
bool status_window_wanted();

}  // namespace kvui
