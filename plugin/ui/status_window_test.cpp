/*
 * Tests the status watcher step by step with a recording tray, the status window with its real
 * thread, the environment switch and the drawn icons. FakeTray writes each call down as a line of
 * text, and take() hands the lines over and empties the list, so each check sees only what
 * happened since the one before.
 */
#include "plugin/ui/status_window.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "plugin/ui/dialogs.h"
#include "plugin/ui/painter.h"
#include "plugin/ui/qt_tray.h"
#include "plugin/ui/ui_test_support.h"

namespace {

// The window's thread writes the calls while the test's thread waits or reads, hence the lock. The
// counter is atomic so that it can be polled without taking the lock.
struct FakeTray final : kvui::StatusTray {
  bool add(int icon, const std::string& tooltip) override {
    std::lock_guard<std::mutex> hold(lock);
    calls.push_back("add " + std::to_string(icon) + " " + tooltip);
    return tray_up;
  }
  void modify(int icon, const std::string& tooltip) override {
    std::lock_guard<std::mutex> hold(lock);
    calls.push_back("modify " + std::to_string(icon) + " " + tooltip);
    ++modifies;
  }
  void balloon(const std::string& title, const std::string& text) override {
    std::lock_guard<std::mutex> hold(lock);
    calls.push_back("balloon " + title + " | " + text);
  }
  void remove() override {
    std::lock_guard<std::mutex> hold(lock);
    calls.push_back("remove");
  }
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> hold(lock);
    // Leaves an empty list behind in the same locked step, so no call is lost or seen twice.
    return std::exchange(calls, {});
  }
  std::mutex lock;
  std::vector<std::string> calls;
  std::atomic<int> modifies{0};
  bool tray_up = true;
};

// StatusWatcher takes a plain function pointer, which cannot carry captured data, so the inputs
// are global. They are changed only while no window thread is running.
kvui::StatusInputs inputs;
int fake_texts(std::string& title, std::string& detail) { return kvui::status_texts_of(inputs, title, detail); }

using Calls = std::vector<std::string>;

TEST(StatusWatcher, IconTooltipAndBalloonsOnlyOnEnteringOrLeavingConnected) {
  FakeTray tray;
  kvui::StatusWatcher watcher(tray, fake_texts);
  inputs = {true, "Rig", true, false, 0};
  watcher.start();
  EXPECT_EQ(tray.take(), (Calls{"add 0 Korvanel"}));
  watcher.pass();
  EXPECT_EQ(tray.take(), (Calls{"modify 3 Korvanel: Waiting for Rig"})) << "no balloon for the first status";
  watcher.pass();
  EXPECT_EQ(tray.take(), Calls{}) << "nothing changed";
  inputs.connected = true;
  watcher.pass();
  // The balloon comes before the icon changes, and the recorded order checks that too.
  EXPECT_EQ(tray.take(), (Calls{"balloon Korvanel connected | Connected to Rig", "modify 4 Korvanel: Connected to Rig"}));
  inputs.total_delay_ms = 80;
  watcher.pass();
  // The delay changes the title but not the index, so the tooltip is renewed without a balloon.
  // The two escaped bytes are the UTF-8 middle dot.
  EXPECT_EQ(tray.take(), (Calls{"modify 4 Korvanel: Connected to Rig \xC2\xB7 80 ms"})) << "a new title, still 4";
  inputs.connected = false;
  watcher.pass();
  EXPECT_EQ(tray.take(), (Calls{"balloon Korvanel lost the gaming PC | It reconnects by itself when the gaming PC is back.",
                                "modify 3 Korvanel: Waiting for Rig"}));
  inputs.paired = false;
  watcher.pass();
  EXPECT_EQ(tray.take(), (Calls{"modify 0 Korvanel: Pairing is in the Korvanel panel"})) << "no dock in this OBS";
  watcher.stop();
  EXPECT_EQ(tray.take(), (Calls{"remove"}));
}

TEST(StatusWatcher, ATrayThatIsNotUpYetIsAddedOnALaterPassAndTooltipsAreCut) {
  FakeTray tray;
  tray.tray_up = false;
  kvui::StatusWatcher watcher(tray, fake_texts);
  inputs = {true, std::string(300, 'r'), true, false, 0};
  watcher.start();
  watcher.pass();
  // One add comes from start() and one from pass(), both turned down; modify must wait for an add
  // that succeeds.
  EXPECT_EQ(tray.take(), (Calls{"add 0 Korvanel", "add 0 Korvanel"})) << "not modified before it was added";
  tray.tray_up = true;
  inputs.connected = true;
  watcher.pass();
  const Calls calls = tray.take();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0], "add 0 Korvanel");
  EXPECT_EQ(calls[1].rfind("balloon Korvanel connected | Connected to rrr", 0), 0u);
  // The name of 300 letters is plain ASCII, so the cut falls exactly on the limit: 9 characters of
  // "modify 4 " plus 127.
  EXPECT_EQ(calls[2].size(), std::string("modify 4 ").size() + kvui::kTooltipMax);
  watcher.stop();
  EXPECT_EQ(tray.take(), (Calls{"remove"}));
}

TEST(StatusWindow, ItsThreadFollowsTheStatusUntilStopped) {
  FakeTray tray;
  inputs = {false, "", false, false, 0};
  kvui::StatusWindow window(tray, fake_texts);
  ASSERT_TRUE(window.start());
  // The first pass comes after about a second, so the test waits for a modify instead of sleeping
  // for a fixed time.
  EXPECT_TRUE(kvuitest::pump_until([&] { return tray.modifies.load() >= 1; }));
  window.stop();
  EXPECT_FALSE(window.running());
  const Calls calls = tray.take();
  // At least add, one modify and remove; a slow run may record more in between.
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls.front(), "add 0 Korvanel");
  EXPECT_EQ(calls.back(), "remove");
}

TEST(StatusWindow, KorvanelNoTrayBeginningWithOneTurnsItOff) {
  struct Case {
    const char* value;
    bool wanted;
  } cases[] = {{nullptr, true}, {"1", false}, {"10", false}, {"1yes", false}, {"0", true}, {"", true}, {"yes", true}};
  for (const Case& c : cases) {
    if (c.value) {
      setenv("KORVANEL_NO_TRAY", c.value, 1);
    } else {
      unsetenv("KORVANEL_NO_TRAY");
    }
    EXPECT_EQ(kvui::status_window_wanted(), c.wanted) << (c.value ? c.value : "(unset)");
  }
  // Leaves the variable unset for whatever runs later in this process.
  unsetenv("KORVANEL_NO_TRAY");
}

TEST(TrayIcons, MarkAndDotPerIndex) {
  for (int size : {16, 32}) {
    const QImage bare = kvui::tray_icon_picture(0, size);
    ASSERT_EQ(bare.size(), QSize(size, size));
    // The same relative spot in both sizes, since 11/16 equals 22/32.
    const QPoint dot = size == 16 ? QPoint(11, 11) : QPoint(22, 22);
    struct Case {
      int index;
      std::uint32_t colour;
    } cases[] = {{1, kvui::kDotGrey}, {2, kvui::kDotAmber}, {3, kvui::kDotAmber}, {4, kvui::kDotGreen}};
    for (const Case& c : cases) {
      const QImage icon = kvui::tray_icon_picture(c.index, size);
      EXPECT_EQ(QColor(icon.pixel(dot)), kvui::rgb(c.colour)) << size << " " << c.index;
    }
    for (int y = 0; y < size; ++y)
      for (int x = 0; x < size; ++x) {
        const int alpha = qAlpha(bare.pixel(x, y));
        // Half-transparent edge pixels would fail here: each pixel is either fully clear or fully
        // solid.
        EXPECT_TRUE(alpha == 0 || alpha == 255) << "every coloured pixel is opaque";
      }
  }
}

}  // namespace
