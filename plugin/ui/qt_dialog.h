#pragma once
// The dialogs drawn with Qt on Qt's GUI thread (OBS's UI thread). A call from another thread hands
// the dialog to that thread and waits until it closed; a call on that thread runs a local loop.
// Without a QApplication (a program with no window) a dialog acts as a window that could not be
// made: it returns at once and nothing is pressed.
#include <QRect>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "platform/clock.h"
#include "plugin/ui/dialog.h"

namespace kvui {

struct QtDialogOptions {
  const kvos::Clock* clock = nullptr;  // the system clock when null (the auto-close deadline)
  int dpi = 0;                         // 0: the screen's
};

// Lengths at 96 DPI.
inline constexpr int kDialogWidth = 440;
inline constexpr int kDialogMargin = 24;
inline constexpr int kButtonMinWidth = 96;
inline constexpr int kTickMs = 250;
// A title or body longer than these is cut with an ellipsis, so the button stays on the screen.
inline constexpr std::size_t kTitleShownMax = 200;
inline constexpr std::size_t kBodyShownMax = 1200;

class DialogWidget final : public QWidget {
 public:
  DialogWidget(kv_dialog& dialog, const QtDialogOptions& options, std::uint64_t id, std::function<void()> closed);
  ~DialogWidget() override;

  QRect button_rect() const { return button_; }
  bool hover() const { return hover_; }
  int dpi() const { return dpi_; }
  // The height the last paint needed (0 before the first paint).
  int painted_height() const { return painted_height_; }
  std::uint64_t id() const { return id_; }
  // True once it closed (its kv_dialog is no longer touched).
  bool finished() const { return finished_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void timerEvent(QTimerEvent* event) override;

 private:
  int layout(QPainter* painter);  // measures, and paints when given a painter; returns the height
  int px(double length) const { return static_cast<int>(length * dpi_ / 96.0 + 0.5); }
  void press_and_close();
  void refit();  // the window's height to what its texts need now
  void finish();
  void release_caller();

  kv_dialog* dialog_;
  const kvos::Clock& clock_;
  int dpi_;
  std::uint64_t id_;
  int slot_ = -1;
  std::function<void()> closed_;
  QRect button_;
  bool hover_ = false;
  bool finished_ = false;
  bool in_tick_ = false;
  int timer_ = 0;
  std::uint64_t deadline_ms_ = 0;
  int painted_height_ = 0;
  bool refit_queued_ = false;
};

class QtDialogBackend final : public DialogBackend {
 public:
  explicit QtDialogBackend(QtDialogOptions options = {}) : options_(options) {}
  void run(kv_dialog& dialog) override;
  void message_box(const std::string& title, const std::string& text) override;
  void post_close(std::uint64_t id) override;
  void wait_step(std::uint32_t ms) override;

 private:
  void close_here(std::uint64_t id);

  QtDialogOptions options_;
  // Only touched on Qt's thread.
  std::map<std::uint64_t, QWidget*> widgets_;
};

// True on Qt's GUI thread of a running QApplication.
bool on_qt_thread();
// True when there is a QApplication to draw windows in.
bool qt_widgets_available();

}  // namespace kvui
