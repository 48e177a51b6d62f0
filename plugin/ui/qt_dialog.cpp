/*
 * Shows a kv_dialog as a Qt window and holds the calling thread until that window is gone. On Qt's
 * thread the backend's run turns a nested event loop; from another thread it queues the window's
 * creation and blocks on a Waiter. The widget works on the caller's own kv_dialog, so texts
 * changed there appear at the next timer tick. Every way of closing ends in finish, which drops
 * the pointer to that dialog before the caller is let go. run and post_close touch the map of open
 * widgets on Qt's thread only.
 */
#include "plugin/ui/qt_dialog.h"

#include <QApplication>
#include <QCloseEvent>
#include <QEventLoop>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>

#include "plugin/ui/painter.h"
#include "receiver/core/text.h"

namespace kvui {
namespace {

// Ids are not reused, so a close meant for a dialog already gone finds no widget instead of
// hitting a newer one.
std::atomic<std::uint64_t> next_id{1};

// The waiting side of a dialog handed to Qt's thread.
struct Waiter {
  std::mutex lock;
  std::condition_variable cv;
  // Set and tested under the lock: a release that comes before wait is not lost, and a spurious
  // wake-up does not end the wait.
  bool done = false;
  void release() {
    std::lock_guard<std::mutex> hold(lock);
    done = true;
    cv.notify_all();
  }
  void wait() {
    std::unique_lock<std::mutex> hold(lock);
    cv.wait(hold, [&] { return done; });
  }
};

// Releases its waiter when the last holder lets go: the dialog's close, or a queued call that Qt
// dropped without running (its application went away), so a caller never waits for nothing.
struct Release {
  explicit Release(std::shared_ptr<Waiter> w) : waiter(std::move(w)) {}
  // Runs on whichever thread drops the last reference.
  ~Release() { waiter->release(); }
  std::shared_ptr<Waiter> waiter;
};

// The length is passed along, so a zero byte within the text does not end it.
QString qt_text(const std::string& text) { return QString::fromUtf8(text.data(), static_cast<int>(text.size())); }

QString shown(const std::string& text, std::size_t max) {
  // `max` counts bytes, not characters. A text of exactly `max` bytes is shown whole, without the
  // ellipsis.
  if (text.size() <= max) return qt_text(text);
  return qt_text(kvcore::clip_utf8(text, max)) + QChar(0x2026);
}

int screen_dpi() {
  QScreen* screen = QGuiApplication::primaryScreen();
  // Rounded to the nearest whole number, 143.6 to 144. Without a screen it is 96, and smaller
  // values are raised to 96.
  int dpi = screen ? static_cast<int>(screen->logicalDotsPerInchX() + 0.5) : 96;
  return dpi < 96 ? 96 : dpi;
}

// Runs `job` on Qt's thread: at once when called there, else queued.
template <typename Job>
void on_qt(Job job) {
  QCoreApplication* app = QCoreApplication::instance();
  // Without an application there is no thread to run on, and the job is dropped.
  if (!app) return;
  if (QThread::currentThread() == app->thread()) {
    job();
  } else {
    QMetaObject::invokeMethod(app, std::move(job), Qt::QueuedConnection);
  }
}

}  // namespace

bool on_qt_thread() {
  QCoreApplication* app = QCoreApplication::instance();
  return app && QThread::currentThread() == app->thread();
}

// Widgets need a QApplication; a QCoreApplication or QGuiApplication alone does not do.
bool qt_widgets_available() { return qobject_cast<QApplication*>(QCoreApplication::instance()) != nullptr; }

// Keeps a pointer to the caller's dialog, which must therefore live until `closed` has been
// called. Both paths of run see to that by not returning earlier.
DialogWidget::DialogWidget(kv_dialog& dialog, const QtDialogOptions& options, std::uint64_t id,
                           std::function<void()> closed)
    : QWidget(nullptr, Qt::Dialog | Qt::WindowStaysOnTopHint | Qt::MSWindowsFixedSizeDialogHint),
      dialog_(&dialog),
      clock_(options.clock ? *options.clock : kvos::system_clock()),
      dpi_(options.dpi > 0 ? (options.dpi < 96 ? 96 : options.dpi) : screen_dpi()),
      id_(id),
      closed_(std::move(closed)) {
  // Closing also deletes the widget, so nobody else may delete it.
  setAttribute(Qt::WA_DeleteOnClose);
  // Qt no longer clears the window before a paint, so layout has to fill all of it first.
  setAttribute(Qt::WA_OpaquePaintEvent);
  // Without tracking, move events come only while a button is held, and the hover colour would not
  // follow the mouse.
  setMouseTracking(true);
  setWindowTitle(QStringLiteral("Korvanel"));
  setFocusPolicy(Qt::StrongFocus);
  // Written into the caller's dialog, so an accent left unset reads as the default from here on.
  if (!dialog_->accent) dialog_->accent = kDefaultAccent;
  const int width = px(kDialogWidth);
  // The same code measures and paints, so the window's height fits what will be drawn.
  const int height = layout(nullptr);
  setFixedSize(width, height);
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect area = screen->availableGeometry();
    move(area.left() + (area.width() - width) / 2, area.top() + (area.height() - height) / 2);
  }
  slot_ = open_dialog_add(id_);
  timer_ = startTimer(kTickMs);
}

// Covers a widget deleted without a close event, whose caller would otherwise wait forever. After
// a normal close, finish returns at once.
DialogWidget::~DialogWidget() { finish(); }

// With a null painter it only measures; with one it draws too. Both walk `y` down by the same
// steps and return the full height. Both also set button_, so the mouse handlers have its place
// before the first paint.
int DialogWidget::layout(QPainter* p) {
  const int width = px(kDialogWidth);
  const int margin = px(kDialogMargin);
  const int inner = width - 2 * margin;
  const kv_dialog& d = *dialog_;

  if (p) p->fillRect(QRect(0, 0, width, height()), rgb(kBackground));
  // The mark and the product's name beside it.
  if (p) {
    draw_logo(*p, margin, margin, px(24));
    p->setFont(make_ui_font(px(14), true, false));
    p->setPen(rgb(kSecondaryText));
    p->drawText(QRect(px(56), margin, inner, px(24)), Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("Korvanel"));
  }
  int y = px(64);
  // Measured with the font as this window draws it (resolved against the window's own font, on
  // its own device): metrics of the bare font can come out shorter than the drawn text, which was
  // then cut off at the bottom.
  auto metrics_of = [&](const QFont& font) {
    if (p) {
      p->setFont(font);
      return p->fontMetrics();
    }
    return QFontMetrics(font.resolve(this->font()), this);
  };
  auto paragraph = [&](const QString& text, const QFont& font, std::uint32_t colour) {
    const QFontMetrics metrics = metrics_of(font);
    // The height of 100000 is only room to wrap in; the box returned is as tall as the text needs.
    const QRect box = metrics.boundingRect(QRect(margin, y, inner, 100000), Qt::TextWordWrap, text);
    if (p) {
      p->setPen(rgb(colour));
      p->drawText(QRect(margin, y, inner, box.height()), int(Qt::TextWordWrap) | Qt::AlignLeft | Qt::AlignTop, text);
    }
    y += box.height();
  };
  paragraph(shown(d.title, kTitleShownMax), make_ui_font(px(20), true, true), kPrimaryText);
  y += px(8);
  paragraph(shown(d.body, kBodyShownMax), make_ui_font(px(14), false, false), kSecondaryText);
  // An empty footer takes no space at all, neither line nor gaps.
  if (!d.footer.empty()) {
    y += px(8);
    const QFont font = make_ui_font(px(12), false, false);
    const QFontMetrics metrics = metrics_of(font);
    const int line = metrics.height();
    const QColor accent = rgb(d.accent.value_or(kDefaultAccent));
    if (p) {
      p->save();
      p->setRenderHint(QPainter::Antialiasing, true);
      p->setPen(Qt::NoPen);
      p->setBrush(accent);
      const qreal r = px(4);
      p->drawEllipse(QPointF(margin + r, y + line / 2.0), r, r);
      p->restore();
      p->setFont(font);
      p->setPen(accent);
      const int left = margin + px(16);
      // Limited twice: first in bytes by kFooterMax, then in width, with an ellipsis on the right.
      const QString text = metrics.elidedText(qt_text(kvcore::clip_utf8(d.footer, kFooterMax)), Qt::ElideRight, width - margin - left);
      p->drawText(QRect(left, y, width - margin - left, line), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, text);
    }
    y += line + px(16);
  }
  y += px(24);
  if (p) p->fillRect(QRect(0, y, width, 1), rgb(kDivider));
  y += 1 + px(16);
  const QFont button_font = make_ui_font(px(14), true, false);
  const QString label = qt_text(d.button_text.empty() ? std::string("OK") : kvcore::clip_utf8(d.button_text, kButtonTextMax));
  const int text_width = metrics_of(button_font).horizontalAdvance(label);
  // Half of px(32) is left on each side of the label, and a short label still gets the minimum
  // width.
  const int button_width = std::max(text_width + px(32), px(kButtonMinWidth));
  // Lined up with the right margin and kept for hit tests and hover repaints.
  button_ = QRect(width - margin - button_width, y, button_width, px(32));
  if (p) {
    fill_round_rect(*p, button_, px(16), rgb(hover_ ? kButtonHover : kButton));
    p->setFont(button_font);
    p->setPen(rgb(kButtonText));
    p->drawText(button_, Qt::AlignCenter | Qt::TextSingleLine, label);
  }
  y += px(32) + px(24);
  return y;
}

void DialogWidget::paintEvent(QPaintEvent*) {
  // A paint can still arrive between finish and the widget's deletion, when there is no dialog
  // left to read.
  if (!dialog_) return;
  QPainter painter(this);
  painted_height_ = layout(&painter);
  // What was drawn needs another height (texts changed, or the drawn font measures otherwise):
  // the window follows on the next turn of the event loop, never cutting the text off.
  if (painted_height_ != height() && !refit_queued_) {
    // One refit waits at a time, however many paints come before it runs. Qt drops the call if the
    // widget is destroyed first.
    refit_queued_ = true;
    QMetaObject::invokeMethod(this, [this] { refit(); }, Qt::QueuedConnection);
  }
}

void DialogWidget::refit() {
  // Cleared first, so that the next paint can ask for another refit.
  refit_queued_ = false;
  if (!dialog_) return;
  // Takes the larger of the measured and the last painted height: 300 measured and 304 painted
  // gives 304. When a text gets shorter, the old painted height holds the window until the next
  // paint, which then queues the refit that shrinks it.
  const int needed = std::max(layout(nullptr), painted_height_);
  if (needed == height()) return;
  setFixedSize(width(), needed);
  update();
}

void DialogWidget::press_and_close() {
  // Must come before close, because finish clears dialog_. Escape and the window's own close
  // button leave `pressed` as it was.
  if (dialog_) dialog_->pressed = true;
  close();
}

void DialogWidget::keyPressEvent(QKeyEvent* event) {
  switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Space:
      press_and_close();
      return;
    case Qt::Key_Escape:
      close();
      return;
    default:
      QWidget::keyPressEvent(event);
  }
}

void DialogWidget::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton && button_.contains(event->pos())) press_and_close();
}

void DialogWidget::mouseMoveEvent(QMouseEvent* event) {
  const bool over = button_.contains(event->pos());
  // Cursor and button change only when the mouse crosses the button's edge, not on every move.
  if (over == hover_) return;
  hover_ = over;
  setCursor(over ? Qt::PointingHandCursor : Qt::ArrowCursor);
  update(button_);
}

// A mouse that leaves the window sends no further move events, so the hover colour has to be taken
// back here.
void DialogWidget::leaveEvent(QEvent*) {
  if (!hover_) return;
  hover_ = false;
  setCursor(Qt::ArrowCursor);
  update(button_);
}

void DialogWidget::timerEvent(QTimerEvent* event) {
  // keep_open may run an event loop of its own, in which this timer fires again; in_tick_ stops
  // the callback from being entered twice.
  if (event->timerId() != timer_ || finished_ || in_tick_) return;
  in_tick_ = true;
  bool close_now = false;
  if (dialog_->keep_open && !dialog_->keep_open(*dialog_)) close_now = true;
  // The callback may have closed the dialog (an exit that came while it ran): then it is gone.
  if (!finished_ && !close_now && dialog_->auto_close_ms) {
    const std::uint64_t now = clock_.tick_ms();
    // The countdown starts at the first tick, not when the window is made; 0 means not started.
    // With a first tick at 1000 and auto_close_ms of 5000, the dialog closes at the first tick at
    // or after 6000.
    if (!deadline_ms_) {
      deadline_ms_ = now + dialog_->auto_close_ms;
    } else if (now >= deadline_ms_) {
      close_now = true;
    }
  }
  // Must be cleared before the close below: finish does not release the caller while it is set.
  in_tick_ = false;
  if (finished_) {
    // Closed while the callback ran: its caller may go on only now that the callback returned.
    release_caller();
    return;
  }
  if (close_now) {
    close();
    return;
  }
  refit();   // changed texts may need another height
  update();  // changed texts show
}

void DialogWidget::closeEvent(QCloseEvent* event) {
  finish();
  event->accept();
}

void DialogWidget::finish() {
  if (finished_) return;
  // Set first, so that the close event, the destructor and a nested call do the work once between
  // them.
  finished_ = true;
  if (timer_) killTimer(timer_);
  timer_ = 0;
  // The caller's dialog may vanish as soon as it is released, so nothing may point to it by then.
  dialog_ = nullptr;
  open_dialog_remove(slot_, id_);
  slot_ = -1;
  // Within a tick the callback may still be using the dialog, so the release is left to
  // timerEvent.
  if (!in_tick_) release_caller();
}

void DialogWidget::release_caller() {
  if (closed_) {
    // Moved out before the call, so the callback runs once at most, even if it leads back here.
    auto closed = std::move(closed_);
    closed_ = nullptr;
    closed();
  }
}

void QtDialogBackend::run(kv_dialog& dialog) {
  if (!qt_widgets_available()) return;  // no window can be made here
  // Blocking Qt's thread would freeze the very window being waited for, so events keep running in
  // a nested loop.
  if (on_qt_thread()) {
    const std::uint64_t id = next_id.fetch_add(1);
    QEventLoop loop;
    bool closed = false;
    auto* widget = new DialogWidget(dialog, options_, id, [this, id, &loop, &closed] {
      widgets_.erase(id);
      closed = true;
      loop.quit();
    });
    widgets_[id] = widget;
    widget->show();
    widget->raise();
    widget->activateWindow();
    // A quit before exec has no effect, so a dialog closed while it was being shown would leave
    // the loop running forever.
    if (!closed) loop.exec();
    return;
  }
  auto waiter = std::make_shared<Waiter>();
  auto release = std::make_shared<Release>(waiter);
  // The dialog is captured by reference, which holds because this thread stays blocked until the
  // widget has let go of it.
  QMetaObject::invokeMethod(
      QCoreApplication::instance(),
      [this, &dialog, release] {
        const std::uint64_t id = next_id.fetch_add(1);
        // The widget leaves the map before the caller is released, so its id no longer finds
        // anything once run returns.
        auto* widget = new DialogWidget(dialog, options_, id, [this, id, release]() mutable {
          widgets_.erase(id);
          release.reset();
        });
        widgets_[id] = widget;
        widget->show();
        widget->raise();
        widget->activateWindow();
      },
      Qt::QueuedConnection);
  // Gives up this thread's own share. While it was held, the count could not reach zero and the
  // wait below would never end.
  release.reset();
  waiter->wait();
}

void QtDialogBackend::message_box(const std::string& title, const std::string& text) {
  if (!qt_widgets_available()) return;
  // Copies both texts, so the queued call does not depend on the caller's strings.
  auto make = [title, text] {
    auto* box = new QMessageBox(QMessageBox::Information, qt_text(title), qt_text(text), QMessageBox::Ok);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowFlag(Qt::WindowStaysOnTopHint, true);
    return box;
  };
  if (on_qt_thread()) {
    QMessageBox* box = make();
    // exec blocks with its own event loop, and the box deletes itself when it closes.
    box->exec();
    return;
  }
  auto waiter = std::make_shared<Waiter>();
  auto release = std::make_shared<Release>(waiter);
  QMetaObject::invokeMethod(
      QCoreApplication::instance(),
      [make, release] {
        QMessageBox* box = make();
        // Released when the box goes, however it goes.
        QObject::connect(box, &QObject::destroyed, [release]() mutable { release.reset(); });
        box->show();
        box->raise();
        box->activateWindow();
      },
      Qt::QueuedConnection);
  // The same handover as in run: the queued call, and then the box, hold the remaining shares.
  release.reset();
  waiter->wait();
}

void QtDialogBackend::close_here(std::uint64_t id) {
  auto it = widgets_.find(id);
  // An unknown id is ignored. Closing runs the callback that erases this entry, so `it` must not
  // be used afterwards.
  if (it != widgets_.end()) it->second->close();
}

void QtDialogBackend::post_close(std::uint64_t id) {
  // On Qt's thread the close happens now: a queued one could not run while the caller waits.
  on_qt([this, id] { close_here(id); });
}

// A plain sleep that runs no Qt events.
void QtDialogBackend::wait_step(std::uint32_t ms) { kvos::sleep_ms(ms); }

}  // namespace kvui
