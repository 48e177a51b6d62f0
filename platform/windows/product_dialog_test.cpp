// The product's GDI dialog under Wine's null display driver (windows are made, never shown): its
// size at a high DPI, the keys and the click that press or only close it, its ticks and auto-close,
// a close asked from another thread, and the streaming status icon.
#include "platform/product_dialog.h"

#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "testing/manual_clock.h"
#include "testing/windows/own_windows.h"

namespace {

kvos::ProductDialog plain() {
  kvos::ProductDialog d;
  d.caption = "Korvanel";
  d.name = "Korvanel";
  d.title = "Korvanel: you're going live";
  d.body = "The Korvanel panel on your gaming PC just started your stream (it was confirmed there).";
  d.button = "OK";
  d.footer = "This closes by itself in 20 seconds";
  d.accent = 0x7F8A99;
  d.colours = {0x0B0D10, 0xF8FAFC, 0xB7C1CE, 0x262E38, 0x43D7FF, 0x7AE2FF, 0x03151C};
  d.mark = [](int size) { return std::vector<std::uint8_t>(static_cast<std::size_t>(size) * size * 4, 255); };
  d.dpi = 96;
  return d;
}

// The first window of this process of the dialog's class.
HWND own_dialog_window() {
  const std::vector<HWND> w = kvtest::own_windows(L"KorvanelDialog");
  return w.empty() ? nullptr : w.front();
}

// The open dialog's window, waited for with a generous deadline.
HWND wait_for_window() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    if (HWND w = own_dialog_window()) return w;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return nullptr;
}

struct Running {
  kvos::ProductDialog spec;
  kvos::ProductDialogResult result;
  std::atomic<bool> done{false};
  std::thread thread;
  explicit Running(kvos::ProductDialog d) : spec(std::move(d)) {
    thread = std::thread([this] {
      result = kvos::run_product_dialog(spec);
      done = true;
    });
  }
  // A test that stopped at a failed check leaves its dialog open: closed here, so the failure is
  // reported instead of the test waiting for ever on a window nobody closes.
  ~Running() {
    if (!thread.joinable()) return;
    while (!done) {
      if (HWND w = own_dialog_window()) PostMessageW(w, WM_CLOSE, 0, 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    thread.join();
  }
  bool finished_within_30s() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (done) thread.join();
    return done;
  }
};

TEST(ProductDialog, AtOneHundredFortyFourDpiItIsWiderAndSoIsItsButton) {
  for (int dpi : {96, 144}) {
    kvos::ProductDialog d = plain();
    d.dpi = dpi;
    d.tick = [](std::string&, std::string&) { return false; };  // closes on its first tick
    const kvos::ProductDialogResult r = kvos::run_product_dialog(d);
    ASSERT_TRUE(r.shown) << dpi;
    EXPECT_FALSE(r.pressed);
    EXPECT_EQ(r.width, 440 * dpi / 96);
    EXPECT_GE(r.button_width, 96 * dpi / 96);
    EXPECT_EQ(r.button_height, 32 * dpi / 96);
    EXPECT_EQ(r.button_left + r.button_width, r.width - 24 * dpi / 96) << "right-aligned at the margin";
  }
}

TEST(ProductDialog, EnterAndSpacePressEscapeOnlyCloses) {
  struct Case {
    WPARAM key;
    bool pressed;
  } cases[] = {{VK_RETURN, true}, {VK_SPACE, true}, {VK_ESCAPE, false}};
  for (const Case& c : cases) {
    Running run(plain());
    HWND w = wait_for_window();
    ASSERT_NE(w, nullptr);
    PostMessageW(w, WM_KEYDOWN, c.key, 0);
    ASSERT_TRUE(run.finished_within_30s()) << c.key;
    EXPECT_EQ(run.result.pressed, c.pressed) << c.key;
    EXPECT_EQ(own_dialog_window(), nullptr);
  }
}

TEST(ProductDialog, AClickPressesOnlyOnTheButton) {
  for (bool on_button : {false, true}) {
    Running run(plain());
    HWND w = wait_for_window();
    ASSERT_NE(w, nullptr);
    RECT client{};
    GetClientRect(w, &client);
    // The button's middle: right-aligned at the margin of 24, its bottom 24 above the window's.
    const int x = on_button ? client.right - 24 - 20 : 30, y = client.bottom - 24 - 16;
    PostMessageW(w, WM_LBUTTONUP, 0, MAKELPARAM(x, y));
    if (!on_button) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      EXPECT_FALSE(run.done) << "a click beside the button changes nothing";
      PostMessageW(w, WM_CLOSE, 0, 0);
    }
    ASSERT_TRUE(run.finished_within_30s());
    EXPECT_EQ(run.result.pressed, on_button);
  }
}

TEST(ProductDialog, TicksChangeItsTextsAndAutoCloseEndsIt) {
  kvos::ProductDialog d = plain();
  std::atomic<int> ticks{0};
  d.tick = [&](std::string& title, std::string&) {
    title = "Tick " + std::to_string(++ticks);
    return true;
  };
  d.auto_close_ms = 600;
  const auto start = std::chrono::steady_clock::now();
  const kvos::ProductDialogResult r = kvos::run_product_dialog(d);
  EXPECT_TRUE(r.shown);
  EXPECT_FALSE(r.pressed);
  EXPECT_GE(ticks.load(), 3) << "the first tick starts the 600 ms, ticks come every 250 ms";
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(600));
}

// The going-live dialog's 20 s, on a clock the test moves: the first tick starts them, the dialog
// stays through 19.999 s and closes on the tick that sees 20 s gone, untouched and not pressed.
TEST(ProductDialog, AutoCloseCountsFromTheFirstTickOnItsClock) {
  kvtest::ManualClock clock;
  kvos::ProductDialog d = plain();
  d.clock = &clock;
  d.auto_close_ms = 20000;
  std::atomic<int> ticks{0};
  d.tick = [&](std::string&, std::string&) {
    ++ticks;
    return true;
  };
  Running run(d);
  ASSERT_NE(wait_for_window(), nullptr);
  const auto wait_ticks = [&](int more) {
    const int want = ticks + more;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (ticks < want && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return ticks >= want;
  };
  ASSERT_TRUE(wait_ticks(2));  // the first tick has set the deadline
  clock.advance_ms(19999);
  ASSERT_TRUE(wait_ticks(2));
  EXPECT_FALSE(run.done) << "still open 1 ms before its 20 s";
  clock.advance_ms(1);
  ASSERT_TRUE(run.finished_within_30s());
  EXPECT_FALSE(run.result.pressed);
}

TEST(ProductDialog, ACloseFromAnotherThreadReachesItById) {
  kvos::ProductDialog d = plain();
  std::atomic<std::uint64_t> id{0};
  std::atomic<int> gone{0};
  d.shown = [&](std::uint64_t i) {
    if (i) id = i;
    else ++gone;
  };
  Running run(d);
  ASSERT_NE(wait_for_window(), nullptr);
  // The dialog gives its id before its window is made; wait for it all the same.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (id.load() == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_NE(id.load(), 0u);
  EXPECT_FALSE(kvos::close_product_dialog(id + 1000));
  EXPECT_TRUE(kvos::close_product_dialog(id));
  ASSERT_TRUE(run.finished_within_30s());
  EXPECT_FALSE(run.result.pressed);
  EXPECT_EQ(gone.load(), 1);
  EXPECT_FALSE(kvos::close_product_dialog(id)) << "closed and forgotten";
}

// OBS's exit can ask every listed dialog to close while one is still being made: that one closes
// as soon as its window exists instead of staying open after the exit.
TEST(ProductDialog, ACloseAskedWhileTheWindowIsBeingMadeClosesIt) {
  kvos::ProductDialog d = plain();
  std::atomic<int> asked{0}, gone{0};
  d.shown = [&](std::uint64_t i) {
    if (i) asked = kvos::close_product_dialog(i) ? 1 : -1;
    else ++gone;
  };
  Running run(d);
  ASSERT_TRUE(run.finished_within_30s()) << "the dialog stayed open";
  EXPECT_EQ(asked.load(), 1);
  EXPECT_TRUE(run.result.shown);
  EXPECT_FALSE(run.result.pressed);
  EXPECT_EQ(gone.load(), 1);
}



// --- the streaming status icon ---

constexpr UINT kTrayMessage = WM_APP + 41;  // the icon's callback message, as the shell sends it

// This process's status icon window (a message-only window; other programs of the run make theirs).
HWND own_status_window() {
  for (HWND w = FindWindowExW(HWND_MESSAGE, nullptr, L"KorvanelStreamingStatus", nullptr); w;
       w = FindWindowExW(HWND_MESSAGE, w, L"KorvanelStreamingStatus", nullptr)) {
    DWORD pid = 0;
    GetWindowThreadProcessId(w, &pid);
    if (pid == GetCurrentProcessId()) return w;
  }
  return nullptr;
}

std::vector<std::vector<std::uint8_t>> two_pictures(int size) {
  return {std::vector<std::uint8_t>(static_cast<std::size_t>(size) * size * 4, 0x80),
          std::vector<std::uint8_t>(static_cast<std::size_t>(size) * size * 4, 0xFF)};
}

// What the shell reports for the icon: a click or a keyboard select runs the callback on the icon's
// own thread, a mouse move does not; stop ends the thread and takes the window away.
TEST(StatusIconOnWindows, AClickOrSelectRunsTheCallbackOnItsThreadAndStopEndsIt) {
  std::unique_ptr<kvos::StatusIcon> icon = kvos::make_status_icon();
  std::atomic<int> clicks{0};
  std::atomic<DWORD> click_thread{0};
  ASSERT_TRUE(icon->start(two_pictures(16), 16, [&] {
    click_thread = GetCurrentThreadId();
    clicks.fetch_add(1);
  }));
  HWND w = own_status_window();
  ASSERT_NE(w, nullptr) << "no status window of this process";
  const DWORD window_thread = GetWindowThreadProcessId(w, nullptr);
  const struct {
    LPARAM event;
    int clicks_after;
  } cases[] = {{WM_MOUSEMOVE, 0}, {WM_LBUTTONUP, 1}, {WM_RBUTTONUP, 2}, {NIN_SELECT, 3}, {NIN_KEYSELECT, 4}};
  for (const auto& c : cases) {
    PostMessageW(w, kTrayMessage, 1, c.event);
    // A message sent after the posted one returns once the window's thread has handled both.
    SendMessageW(w, WM_NULL, 0, 0);
    EXPECT_EQ(clicks.load(), c.clicks_after) << "event 0x" << std::hex << c.event;
  }
  EXPECT_EQ(click_thread.load(), window_thread);
  icon->stop();
  EXPECT_FALSE(IsWindow(w));
  EXPECT_EQ(own_status_window(), nullptr);
}

// The icon in the notification area, with its tooltip changed and a balloon: needs the shell's tray.
TEST(StatusIconOnWindows, TheIconIsAddedChangedAndRemoved) {
  std::unique_ptr<kvos::StatusIcon> icon = kvos::make_status_icon();
  ASSERT_TRUE(icon->start(two_pictures(16), 16, [] {}));
  const bool added = icon->add(0, "Korvanel: waiting for your gaming PC");
  if (!added && !FindWindowW(L"Shell_TrayWnd", nullptr)) {
    icon->stop();
    GTEST_SKIP() << "no notification area here (Wine's null display driver makes no Shell_TrayWnd): "
                    "Shell_NotifyIconW's add answers false, as on a PC whose taskbar has not started yet";
  }
  ASSERT_TRUE(added) << "the notification area is there, but the add was refused";
  icon->modify(1, "Korvanel: the feed is live");
  icon->balloon("Korvanel", "You're going live");
  icon->stop();
  // Once removed, the same id can be added by a new icon (the shell keeps no stale entry).
  std::unique_ptr<kvos::StatusIcon> again = kvos::make_status_icon();
  ASSERT_TRUE(again->start(two_pictures(16), 16, [] {}));
  EXPECT_TRUE(again->add(0, "Korvanel"));
  again->stop();
}

}  // namespace
