/*
 * Shows the status icon in the notification area and opens the status dialog when it is clicked.
 * Each public call packs its arguments into a job that runs later on Qt's thread, where the icon
 * is created, changed and deleted. The jobs share one State, and its atomic flag is what a caller
 * on another thread may read. The pictures are drawn here too: the logo with a coloured dot for
 * the state.
 */
#include "plugin/ui/qt_tray.h"

#include <QApplication>
#include <QIcon>
#include <QPainter>
#include <QPixmap>
#include <QStyle>
#include <QSystemTrayIcon>
#include <QThread>

#include <thread>

#include "plugin/ui/dialog.h"
#include "plugin/ui/dialogs.h"
#include "plugin/ui/painter.h"
#include "plugin/ui/qt_dialog.h"

namespace kvui {

// Every queued job holds a shared_ptr to this, so a job that runs after the QtStatusTray is gone
// still finds valid memory.
struct QtStatusTray::State {
  std::atomic<bool> available{false};
  QSystemTrayIcon* icon = nullptr;  // only touched on Qt's thread
};

namespace {

QString qt_text(const std::string& text) { return QString::fromUtf8(text.data(), static_cast<int>(text.size())); }

// Without a QApplication the job is dropped. The connection is queued even when the caller is on
// Qt's thread, so the job never runs inside the call, and jobs from one thread run in the order
// they were queued.
template <typename Job>
void queue_on_qt(Job job) {
  if (!qt_widgets_available()) return;
  QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(job), Qt::QueuedConnection);
}

int tray_size() {
  int small = 16;
  if (QStyle* style = QApplication::style()) small = style->pixelMetric(QStyle::PM_SmallIconSize);
  // Only two sizes are drawn, so a style that asks for 20 pixels gets the 32-pixel picture.
  return small <= 16 ? 16 : 32;
}

QIcon tray_icon(int index) { return QIcon(QPixmap::fromImage(tray_icon_picture(index, tray_size()))); }

}  // namespace

QImage tray_icon_picture(int index, int size) {
  QImage picture(size, size, QImage::Format_ARGB32);
  picture.fill(Qt::transparent);
  QPainter painter(&picture);
  draw_logo(painter, 0, 0, size);
  // Zero means no dot, which is what index 0 gets.
  std::uint32_t dot = 0;
  if (index == 1) dot = kDotGrey;
  if (index == 2 || index == 3) dot = kDotAmber;
  if (index == 4) dot = kDotGreen;
  if (dot) {
    const bool big = size > 16;
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setPen(Qt::NoPen);
    painter.setBrush(rgb(kBackground));
    // A background disc two pixels wider on each side separates the dot from the logo: 21 around
    // 17, or 11 around 7. Its outer edge runs one pixel past the picture and is clipped.
    painter.drawEllipse(big ? QRectF(12, 12, 21, 21) : QRectF(6, 6, 11, 11));
    painter.setBrush(rgb(dot));
    painter.drawEllipse(big ? QRectF(14, 14, 17, 17) : QRectF(8, 8, 7, 7));
  }
  painter.end();
  // Every pixel with any colour is fully opaque, as the notification area draws icons best.
  for (int y = 0; y < size; ++y) {
    // Antialiased edges have partial alpha: a value of 128 becomes 255 with the colour kept, while
    // alpha 0 stays transparent.
    auto* line = reinterpret_cast<QRgb*>(picture.scanLine(y));
    for (int x = 0; x < size; ++x)
      if (qAlpha(line[x])) line[x] = qRgb(qRed(line[x]), qGreen(line[x]), qBlue(line[x])) | 0xFF000000u;
  }
  return picture;
}

QtStatusTray::QtStatusTray() : state_(std::make_shared<State>()) {}

bool QtStatusTray::add(int icon, const std::string& tooltip) {
  if (!qt_widgets_available()) return false;
  queue_on_qt([state = state_, icon, tip = qt_text(tooltip)] {
    if (state->icon) return;
    if (!QSystemTrayIcon::isSystemTrayAvailable()) return;
    state->icon = new QSystemTrayIcon(tray_icon(icon));
    state->icon->setToolTip(tip);
    QObject::connect(state->icon, &QSystemTrayIcon::activated, [](QSystemTrayIcon::ActivationReason reason) {
      if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::Context ||
          reason == QSystemTrayIcon::DoubleClick || reason == QSystemTrayIcon::MiddleClick) {
        try {
          // The dialog gets a thread of its own so the click handler returns at once. If no thread
          // can be started, the click does nothing.
          std::thread([] { status_dialog_once(); }).detach();
        } catch (const std::system_error&) {
        }
      }
    });
    state->icon->show();
    state->available.store(true);
  });
  // This is the state known now, not the outcome of the job just queued: a first call usually
  // returns false, and a later one returns true once the icon is shown. Repeated calls create no
  // second icon.
  return state_->available.load();
}

void QtStatusTray::modify(int icon, const std::string& tooltip) {
  queue_on_qt([state = state_, icon, tip = qt_text(tooltip)] {
    if (!state->icon) return;
    state->icon->setIcon(tray_icon(icon));
    state->icon->setToolTip(tip);
  });
}

void QtStatusTray::balloon(const std::string& title, const std::string& text) {
  queue_on_qt([state = state_, title = qt_text(title), text = qt_text(text)] {
    if (state->icon) state->icon->showMessage(title, text, QSystemTrayIcon::Information);
  });
}

void QtStatusTray::remove() {
  queue_on_qt([state = state_] {
    // The icon has no parent and State does not delete it, so this job is what frees it. Clearing
    // the pointer lets a later add create a new one.
    delete state->icon;
    state->icon = nullptr;
    state->available.store(false);
  });
}

}  // namespace kvui
