/*
 * These tests drive real dialogs through the Qt backend, mostly with the test body on Qt's thread
 * and the dialog's caller on a DialogWorker thread. A test acts on the window from the dialog's
 * keep_open callback: it looks at or grabs the widget there, posts input events, and returns false
 * to close. The number of callback calls then tells what ended the dialog. Results are checked
 * after the worker has returned, when the dialog's fields no longer change. The last tests need no
 * dialog window: they cover running without a backend and the pictures the painter makes.
 */
#include "plugin/ui/qt_dialog.h"

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include <QApplication>
#include <QFontDatabase>
#include <QImage>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QScreen>

#include <memory>
#include <vector>

#include "plugin/ui/dialog.h"
#include "plugin/ui/painter.h"
#include "plugin/ui/ui_test_support.h"
#include "testing/manual_clock.h"

namespace {

using kvuitest::DialogWorker;
using kvuitest::pump_until;
using kvuitest::the_dialog;

// Installs a fresh backend for each test and takes it out again afterwards. The installed pointer
// does not own the backend, so backend_ has to live for as long as a dialog may use it.
class QtDialogs : public ::testing::Test {
 protected:
  // Replaces the backend, with other options if a test needs them. The assignment destroys the
  // previous backend before the new one is installed, so call this only while no dialog is open.
  void use(kvui::QtDialogOptions options) {
    backend_ = std::make_unique<kvui::QtDialogBackend>(options);
    kvui::set_dialog_backend(backend_.get());
  }
  void SetUp() override { use({}); }
  void TearDown() override {
    // Pumps events until the open count is back to zero, since a closing dialog may still need
    // Qt's thread. Only then is the backend uninstalled.
    EXPECT_TRUE(pump_until([] { return kvui::open_dialogs().count.load() == 0; })) << "a dialog was left open";
    kvui::set_dialog_backend(nullptr);
  }
  std::unique_ptr<kvui::QtDialogBackend> backend_;
};

// Sets only the title and body. A test adds the callback, the auto-close time or the footer it is
// about.
kvui::kv_dialog sample() {
  kvui::kv_dialog d;
  d.title = "A title";
  d.body = "A body\nwith two lines";
  return d;
}

// QColor built from a QRgb ignores alpha, so comparisons made through this helper are about red,
// green and blue only.
QColor pixel(const QImage& image, QPoint at) { return QColor(image.pixel(at)); }

// On the first tick, hands `event` to the dialog; on a later tick closes it (false) so a test whose
// event does not close it still ends.
void post_on_first_tick(kvui::kv_dialog& d, std::function<std::vector<QEvent*>(kvui::DialogWidget&)> events,
                        int* ticks) {
  // The callback copies `events` but keeps `ticks` as a pointer, so the counter must outlive the
  // dialog.
  d.keep_open = [events, ticks](kvui::kv_dialog&) {
    ++*ticks;
    if (*ticks == 1) {
      kvui::DialogWidget* w = the_dialog();
      if (!w) return false;
      // postEvent takes ownership of the event, which is why the events are made with new. They
      // are delivered after this callback has returned, not inside it.
      for (QEvent* e : events(*w)) QCoreApplication::postEvent(w, e);
      return true;
    }
    return false;
  };
}

TEST_F(QtDialogs, EnterAndSpacePressEscapeClosesWithoutPressing) {
  struct Case {
    int key;
    bool pressed;
  } cases[] = {{Qt::Key_Return, true}, {Qt::Key_Enter, true}, {Qt::Key_Space, true}, {Qt::Key_Escape, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    kvui::kv_dialog d = sample();
    int ticks = 0;
    post_on_first_tick(d, [&](kvui::DialogWidget&) {
      return std::vector<QEvent*>{new QKeyEvent(QEvent::KeyPress, c.key, Qt::NoModifier)};
    }, &ticks);
    DialogWorker worker(d);
    ASSERT_TRUE(worker.wait());
    EXPECT_EQ(d.pressed, c.pressed);
    // One tick means the posted key did the closing. Had the key been ignored, the second tick
    // would have returned false and left the count at 2.
    EXPECT_EQ(ticks, 1) << "the key closed it, not the later tick";
  }
}

TEST_F(QtDialogs, AClickInsideTheButtonPressesOutsideNot) {
  struct Case {
    bool inside;
  } cases[] = {{true}, {false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.inside);
    kvui::kv_dialog d = sample();
    int ticks = 0;
    post_on_first_tick(d, [&](kvui::DialogWidget& w) {
      // The point (5, 5) lies inside the window but within its 24-pixel margin, so it cannot hit
      // the button.
      const QPoint at = c.inside ? w.button_rect().center() : QPoint(5, 5);
      return std::vector<QEvent*>{
          new QMouseEvent(QEvent::MouseButtonPress, at, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier),
          new QMouseEvent(QEvent::MouseButtonRelease, at, Qt::LeftButton, Qt::NoButton, Qt::NoModifier)};
    }, &ticks);
    DialogWorker worker(d);
    ASSERT_TRUE(worker.wait());
    EXPECT_EQ(d.pressed, c.inside);
    // The inside click closes the dialog before a second tick. After the outside click the dialog
    // stays open until the second tick returns false.
    EXPECT_EQ(ticks, c.inside ? 1 : 2);
  }
}

TEST_F(QtDialogs, TheKeepOpenCallbackClosesAndItsChangedTextsShow) {
  kvui::kv_dialog d = sample();
  QImage before, after;
  int ticks = 0;
  d.keep_open = [&](kvui::kv_dialog& self) {
    ++ticks;
    kvui::DialogWidget* w = the_dialog();
    if (!w) return false;
    if (ticks == 1) {
      // The picture is taken before the texts change, so it holds the old ones. The second tick
      // takes the other picture and closes the dialog.
      before = w->grab().toImage();
      self.title = "Another title entirely";
      self.body = "A changed body";
      return true;
    }
    after = w->grab().toImage();
    return false;
  };
  DialogWorker worker(d);
  ASSERT_TRUE(worker.wait());
  EXPECT_EQ(ticks, 2);
  EXPECT_FALSE(d.pressed);
  ASSERT_FALSE(before.isNull());
  ASSERT_FALSE(after.isNull());
  EXPECT_NE(before, after) << "the new texts were drawn";
}

// The window is as tall as what it draws, with the font as the window draws it, also when the
// keep-open callback lengthens the body (the status dialog refreshes its texts).
TEST_F(QtDialogs, TheWindowFitsItsTextsAndGrowsWithThem) {
  kvui::kv_dialog d = sample();
  d.body = "Waiting for Gaming-Rig. On your gaming PC: turn it on and open Korvanel. It connects by itself.";
  struct Seen {
    int height = 0, painted = 0;
  };
  std::vector<Seen> seen;
  d.keep_open = [&](kvui::kv_dialog& self) {
    kvui::DialogWidget* w = the_dialog();
    if (!w) return false;
    (void)w->grab();  // paints it as it is now
    // Grabbing first matters: painted_height() reports the last paint, so without it the two
    // numbers could belong to different texts.
    seen.push_back({w->height(), w->painted_height()});
    if (seen.size() == 1) {
      std::string longer;
      // Eight copies of 59 bytes make 472, well under the 1200-byte limit for a body, so the text
      // is shown whole and the window has to grow for it.
      for (int i = 0; i < 8; ++i) longer += "A longer body that wraps over several lines of the dialog. ";
      self.body = longer;
    }
    return seen.size() < 3;
  };
  DialogWorker worker(d);
  ASSERT_TRUE(worker.wait());
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_GT(seen[0].painted, 0);
  EXPECT_EQ(seen[0].height, seen[0].painted) << "measured as drawn";
  // The second sample only has to be taller than the first. An exact fit is asked of the first and
  // the third, when the texts have been stable since the tick before.
  EXPECT_GT(seen[1].height, seen[0].height) << "the window grew with the body";
  EXPECT_EQ(seen[2].height, seen[2].painted) << "and holds all of it";
}

TEST_F(QtDialogs, AutoCloseComes20000MsAfterTheFirstTick) {
  kvtest::ManualClock clock;
  // The deadline follows this manual clock, so the real time between ticks does not count towards
  // the 20 seconds.
  use({&clock, 0});
  kvui::kv_dialog d = sample();
  d.auto_close_ms = 20000;
  int ticks = 0;
  d.keep_open = [&](kvui::kv_dialog&) {
    ++ticks;
    // The deadline is taken after this first call; each later tick moves the clock on.
    if (ticks == 2) clock.advance_ms(19999);
    if (ticks == 3) clock.advance_ms(1);
    // A backstop: if the deadline never fired, the tenth call would close the dialog and the count
    // of 3 below would fail instead of the test hanging.
    return ticks < 10;
  };
  DialogWorker worker(d);
  ASSERT_TRUE(worker.wait());
  EXPECT_EQ(ticks, 3) << "open at 19,999 ms, closed at 20,000 ms";
  EXPECT_FALSE(d.pressed);
}

TEST_F(QtDialogs, WidthAndButtonFollowTheDpi) {
  struct Case {
    int dpi, width, button_min;
  } cases[] = {{96, 440, 96}, {144, 660, 144}, {72, 440, 96}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dpi);
    use({nullptr, c.dpi});
    kvui::kv_dialog d = sample();
    int width = 0, button = 0;
    d.keep_open = [&](kvui::kv_dialog&) {
      if (kvui::DialogWidget* w = the_dialog()) {
        width = w->width();
        button = w->button_rect().width();
      }
      return false;
    };
    DialogWorker worker(d);
    ASSERT_TRUE(worker.wait());
    EXPECT_EQ(width, c.width);
    EXPECT_GE(button, c.button_min);
  }
}

TEST_F(QtDialogs, GrabbedPixelsShowBackgroundButtonAndHover) {
  use({nullptr, 96});  // the lengths below are at 96 DPI
  kvui::kv_dialog d = sample();
  d.footer = "A footer line";
  QImage plain, hovered;
  QRect button;
  bool hover_seen = false;
  int ticks = 0;
  d.keep_open = [&](kvui::kv_dialog&) {
    ++ticks;
    kvui::DialogWidget* w = the_dialog();
    if (!w) return false;
    if (ticks == 1) {
      plain = w->grab().toImage();
      button = w->button_rect();
      // The move is queued, so the hover state is read on the next tick, once the widget has
      // handled it.
      QCoreApplication::postEvent(
          w, new QMouseEvent(QEvent::MouseMove, button.center(), Qt::NoButton, Qt::NoButton, Qt::NoModifier));
      return true;
    }
    hover_seen = w->hover();
    hovered = w->grab().toImage();
    return false;
  };
  DialogWorker worker(d);
  ASSERT_TRUE(worker.wait());
  ASSERT_FALSE(plain.isNull());
  // Six pixels in from the left edge, rather than the centre, keeps the sample away from the
  // middle of the button's label.
  const QPoint on_button(button.left() + 6, button.center().y());
  EXPECT_EQ(pixel(plain, {2, 2}), kvui::rgb(kvui::kBackground));
  EXPECT_EQ(pixel(plain, on_button), kvui::rgb(kvui::kButton));
  // The divider row is 17 pixels above the button's top: with the top at 200, row 183 is sampled.
  EXPECT_EQ(pixel(plain, {2, button.top() - 16 - 1}), kvui::rgb(kvui::kDivider)) << "the divider over the button";
  EXPECT_TRUE(hover_seen);
  EXPECT_EQ(pixel(hovered, on_button), kvui::rgb(kvui::kButtonHover));
}

TEST_F(QtDialogs, WithNineOpenTheNinthStillShowsButExitLeavesIt) {
  std::vector<std::unique_ptr<kvui::kv_dialog>> dialogs;
  std::vector<std::unique_ptr<DialogWorker>> workers;
  for (int i = 0; i < 9; ++i) {
    // Each dialog has its own allocation, so the reference given to its worker stays good when the
    // vector grows.
    dialogs.push_back(std::make_unique<kvui::kv_dialog>(sample()));
    workers.push_back(std::make_unique<DialogWorker>(*dialogs.back()));
    // One at a time, so the ninth is the last one made.
    ASSERT_TRUE(pump_until([&] { return kvui::open_dialogs().count.load() == i + 1; }));
  }
  // Called on Qt's thread, as OBS's exit event is: the closes happen at once.
  EXPECT_FALSE(kvui::close_open_dialogs(2000)) << "the unlisted ninth stays";
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(workers[i]->wait()) << i;
  EXPECT_EQ(kvui::open_dialogs().count.load(), 1);
  // The other eight have closed, so the one widget left must be the ninth. Closing it by hand lets
  // its worker return and the count reach zero for TearDown.
  kvui::DialogWidget* ninth = the_dialog();
  ASSERT_NE(ninth, nullptr);
  EXPECT_TRUE(ninth->isVisible());
  ninth->close();
  EXPECT_TRUE(workers[8]->wait());
}

TEST_F(QtDialogs, ACloseFromAnotherThreadReachesEveryListedDialog) {
  std::vector<std::unique_ptr<kvui::kv_dialog>> dialogs;
  std::vector<std::unique_ptr<DialogWorker>> workers;
  for (int i = 0; i < 3; ++i) {
    dialogs.push_back(std::make_unique<kvui::kv_dialog>(sample()));
    workers.push_back(std::make_unique<DialogWorker>(*dialogs.back()));
  }
  ASSERT_TRUE(pump_until([&] { return kvui::open_dialogs().count.load() == 3; }));
  // -1 means the closer is still running; 0 and 1 are the result of close_open_dialogs.
  std::atomic<int> closed{-1};
  std::thread closer([&] { closed.store(kvui::close_open_dialogs(30000) ? 1 : 0); });
  // Qt's thread has to keep handling events while the closer waits, because the widgets close on
  // it. Joining before this pump would block the thread the closer depends on.
  EXPECT_TRUE(pump_until([&] { return closed.load() >= 0; }));
  closer.join();
  EXPECT_EQ(closed.load(), 1);
  for (auto& w : workers) EXPECT_TRUE(w->wait());
  for (auto& d : dialogs) EXPECT_FALSE(d->pressed);
}

// The caller frees its dialog as soon as dialog_run returns, and that destroys the callback
// together with its captures. So dialog_run must not return while the callback is still on the
// stack, even though the dialog was closed from inside it.
TEST_F(QtDialogs, ADialogClosedAtExitWhileItsCallbackRunsLetsItsCallerGoOnlyAfterIt) {
  auto d = std::make_unique<kvui::kv_dialog>(sample());
  std::atomic<bool> callback_done{false};
  std::atomic<bool> caller_saw_callback_done{false};
  auto text = std::make_shared<std::string>("kept by the callback");
  d->keep_open = [&callback_done, text](kvui::kv_dialog&) {
    // OBS's exit comes while the callback runs (on the same thread).
    EXPECT_TRUE(kvui::close_open_dialogs(2000));
    std::size_t sum = 0;
    for (int i = 0; i < 1000; ++i) sum += text->size();  // still its own captures
    EXPECT_EQ(sum, 1000 * text->size());
    callback_done.store(true);
    // The dialog is already closed here, so returning true must not keep it open; the pump below
    // would otherwise time out.
    return true;
  };
  kvui::kv_dialog* raw = d.get();
  std::atomic<bool> done{false};
  std::thread worker([&] {
    kvui::dialog_run(*raw);
    // Read right after dialog_run returns: an early return would record false here.
    caller_saw_callback_done.store(callback_done.load());
    d.reset();  // the caller frees its dialog at once
    done.store(true);
  });
  EXPECT_TRUE(pump_until([&] { return done.load(); }));
  worker.join();
  EXPECT_TRUE(caller_saw_callback_done.load());
}

TEST_F(QtDialogs, AVeryLongTitleIsCutSoTheButtonStaysOnTheScreen) {
  kvui::kv_dialog d = sample();
  // 2000 characters are ten times the 200 that are shown, so an uncut title would wrap over far
  // more lines.
  d.title = std::string(2000, 'W');
  d.button_text = std::string(100, 'B');
  int height = 0;
  QRect button;
  d.keep_open = [&](kvui::kv_dialog&) {
    if (kvui::DialogWidget* w = the_dialog()) {
      height = w->height();
      button = w->button_rect();
    }
    return false;
  };
  DialogWorker worker(d);
  ASSERT_TRUE(worker.wait());
  const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
  EXPECT_GT(height, 0);
  EXPECT_LE(height, screen.height());
  EXPECT_LE(button.bottom(), height);
  EXPECT_GE(button.left(), 0) << "a long button text is cut to its 31 bytes";
}

TEST_F(QtDialogs, ADialogRunOnQtsOwnThreadRunsALocalLoop) {
  kvui::kv_dialog d = sample();
  int ticks = 0;
  post_on_first_tick(d, [](kvui::DialogWidget&) {
    return std::vector<QEvent*>{new QKeyEvent(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier)};
  }, &ticks);
  // No worker is involved: this call blocks the test, and its own loop has to deliver both the
  // tick and the posted key.
  kvui::dialog_run(d);  // on this (Qt's) thread
  EXPECT_TRUE(d.pressed);
}

TEST(HeadlessDialogs, NeverPressForTheUser) {
  kvui::set_dialog_backend(nullptr);
  kvui::kv_dialog d = sample();
  // Starts as true so that the check below proves dialog_run resets it, rather than finding a
  // default.
  d.pressed = true;
  kvui::dialog_run(d);
  EXPECT_FALSE(d.pressed);
  EXPECT_EQ(kvui::open_dialogs().count.load(), 0);
  // With nothing open there is nothing to wait for, so even a zero timeout succeeds.
  EXPECT_TRUE(kvui::close_open_dialogs(0));
}

TEST(Painter, FontsFallBackToSegoeUiAndTheNoticePictureIsBgra) {
  // The fallback can be seen only where the variable font is not installed; elsewhere these two
  // checks are skipped.
  if (!QFontDatabase().families().contains("Segoe UI Variable Text")) {
    EXPECT_EQ(kvui::ui_font_family(true), "Segoe UI");
    EXPECT_EQ(kvui::ui_font_family(false), "Segoe UI");
  }
  EXPECT_EQ(kvui::make_ui_font(20, true, true).pixelSize(), 20);
  const QImage notice = kvui::notice_picture(1280, 720, "Waiting for the gaming PC", "It connects by itself");
  ASSERT_EQ(notice.size(), QSize(1280, 720));
  EXPECT_EQ(notice.format(), QImage::Format_ARGB32);
  EXPECT_EQ(QColor(notice.pixel(0, 0)), kvui::rgb(kvui::kBackground));
  // The mark's cyan frame, centred, its top 120 px above the middle.
  const int top = 360 - 120, left = (1280 - 96) / 2;
  // With top 240 and left 592 this samples pixel (610, 288), on the left part of the frame.
  EXPECT_EQ(QColor(notice.pixel(left + 18, top + 48)), kvui::rgb(kvui::kButton));
  const uchar* bytes = notice.constScanLine(0);
  // ARGB32 is a 32-bit value per pixel, so on a little-endian machine its bytes lie in memory as
  // blue, green, red, alpha.
  EXPECT_EQ(bytes[0], 0x10);  // B
  EXPECT_EQ(bytes[1], 0x0D);  // G
  EXPECT_EQ(bytes[2], 0x0B);  // R
  EXPECT_EQ(bytes[3], 0xFF);  // A
  bool title_drawn = false;
  // Searches rows 368 to 423, just below the middle row 360, for any pixel that is not background,
  // so it does not depend on the font's exact shapes.
  for (int x = 0; x < 1280 && !title_drawn; ++x)
    for (int y = 368; y < 424 && !title_drawn; ++y)
      if (QColor(notice.pixel(x, y)) != kvui::rgb(kvui::kBackground)) title_drawn = true;
  EXPECT_TRUE(title_drawn);
}

// The SRT source's slates: the notice picture as 1280x720 BGRA rows, every alpha byte 255.
TEST(Painter, SlatesAreTheNoticePictureAsOpaqueBgraBytes) {
  std::vector<std::uint8_t> bgra;
  ASSERT_TRUE(kvui::slate_picture("Waiting for the gaming PC",
                                  "Korvanel connects by itself when the gaming PC starts sending", &bgra));
  ASSERT_EQ(bgra.size(), 1280u * 720u * 4u);
  const QImage notice = kvui::notice_picture(1280, 720, "Waiting for the gaming PC",
                                             "Korvanel connects by itself when the gaming PC starts sending");
  // Row 400 lies in the band where the title is drawn, so the comparison covers text and not only
  // background. It starts at byte 1280 * 4 * 400 = 2,048,000.
  EXPECT_EQ(std::memcmp(bgra.data() + 1280 * 4 * 400, notice.constScanLine(400), 1280 * 4), 0) << "row 400";
  bool opaque = true;
  for (std::size_t i = 3; i < bgra.size(); i += 4) opaque = opaque && bgra[i] == 255;
  EXPECT_TRUE(opaque);
}

}  // namespace
