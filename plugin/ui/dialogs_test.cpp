/*
 * Checks the exact wording of the dialogs, the choice of status texts, and that only one status
 * dialog can be open. Most tests call the building functions directly and need no window. The one
 * that reads the pairing state changes data shared by the whole process, and the last one installs
 * a Qt backend; both put things back at their end so that later tests start from the usual state.
 */
#include "plugin/ui/dialogs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "plugin/core/ctl_pairing.h"
#include "plugin/ui/qt_dialog.h"
#include "plugin/ui/ui_test_support.h"

namespace {

using kvuitest::pump_until;

TEST(Dialogs, TheirTexts) {
  const kvui::kv_dialog pair = kvui::pair_dialog("Control server: bind 0.0.0.0:47821 failed", "/d/receiver.log");
  EXPECT_EQ(pair.title, "Korvanel's receiver isn't running");
  EXPECT_EQ(pair.body.rfind("Pairing happens in the receiver's panel", 0), 0u) << pair.body;
  // The line feeds on both sides are part of the search, so the receiver's line must stand on a
  // line of its own.
  EXPECT_NE(pair.body.find("\nControl server: bind 0.0.0.0:47821 failed\n"), std::string::npos) << pair.body;
  EXPECT_NE(pair.body.find("/d/receiver.log"), std::string::npos);
  EXPECT_EQ(pair.body.find("Dock"), std::string::npos) << "no dock in this OBS";
  EXPECT_EQ(pair.button_text, "OK");
  EXPECT_TRUE(pair.footer.empty());
  // 0 means that it never closes by itself; the user has to read it and act.
  EXPECT_EQ(pair.auto_close_ms, 0u);

  const kvui::kv_dialog update = kvui::update_offer_dialog("Korvanel 1.2 is ready", "What changed");
  EXPECT_EQ(update.button_text, "Update now");
  EXPECT_EQ(update.footer, "Close this window to update later");
  EXPECT_EQ(update.title, "Korvanel 1.2 is ready");
}

TEST(Dialogs, AReceiverThatDidNotStartShowsItsLastLineAndItsLog) {
  const kvui::kv_dialog d =
      kvui::receiver_failed_dialog("FFmpeg DLLs not found in /usr/bin", "/home/u/.local/share/Korvanel/receiver.log");
  EXPECT_EQ(d.title, "Korvanel's receiver didn't start");
  EXPECT_NE(d.body.find("\nFFmpeg DLLs not found in /usr/bin\n"), std::string::npos) << d.body;
  EXPECT_NE(d.body.find("/home/u/.local/share/Korvanel/receiver.log"), std::string::npos);
  EXPECT_EQ(d.button_text, "OK");
  EXPECT_NE(kvui::receiver_failed_dialog("", "").body.find("(it wrote nothing)"), std::string::npos);
  const kvui::kv_dialog long_line = kvui::receiver_failed_dialog(std::string(1000, 'x'), "");
  // A run of 201 would show that more than the limit got through; exactly 200 is allowed.
  EXPECT_EQ(long_line.body.find(std::string(201, 'x')), std::string::npos) << "the line is cut at 200 bytes";
}

TEST(Dialogs, GoingLiveNamesThePeerOrYourGamingPcAndIsCutAt299Bytes) {
  struct Case {
    std::string peer, starts;
  } cases[] = {{"Gamer-Rig", "The Korvanel panel on Gamer-Rig just started your stream (it was confirmed there)."},
               {"", "The Korvanel panel on your gaming PC just started your stream"}};
  for (const Case& c : cases) {
    const kvui::kv_dialog d = kvui::going_live_dialog(c.peer);
    EXPECT_EQ(d.title, "Korvanel: you're going live");
    // Compares only the beginning, so the second case can leave out the rest of the sentence.
    EXPECT_EQ(d.body.rfind(c.starts, 0), 0u) << d.body;
    EXPECT_NE(d.body.find("\n\nIf that wasn't you, stop the stream in OBS now."), std::string::npos);
    EXPECT_EQ(d.footer, "This closes by itself in 20 seconds");
    EXPECT_EQ(d.auto_close_ms, 20000u);
  }
  // A long name in two-byte characters: cut at 299 bytes, never inside a character.
  std::string long_name;
  // 200 characters of two bytes each make a name of 400 bytes, longer than the whole body may be.
  for (int i = 0; i < 200; ++i) long_name += "\xC3\xA9";
  const kvui::kv_dialog d = kvui::going_live_dialog(long_name);
  EXPECT_LE(d.body.size(), 299u);
  // The text before the name takes 22 bytes, which leaves 277 for it. That is 138 whole
  // characters, or 276 bytes, so the body ends at 298: one byte below the limit, because half a
  // character may not stay.
  EXPECT_GE(d.body.size(), 298u);
  // 0xC3 is the first byte of each pair, so finding it last would mean that a character was split.
  EXPECT_NE(static_cast<unsigned char>(d.body.back()), 0xC3);
}

TEST(StatusTexts, FollowPairingSourceAndSender) {
  // The inputs are filled by position (paired, peer, attached, connected, delay, dock), so moving
  // a field in StatusInputs changes what these cases mean. All leave `receiver` false, which keeps
  // the receiver's own texts out. The first case is attached and connected yet unpaired: pairing
  // is asked about before anything else.
  struct Case {
    kvui::StatusInputs in;
    int index;
    std::string title, detail_starts;
  } cases[] = {
      {{false, "Rig", true, true, 40, true}, 0, "Pairing is in the Korvanel dock", "In OBS here, open Docks > Korvanel"},
      {{true, "Rig", false, false, 0}, 1, "Korvanel isn't in this OBS scene collection",
       "In the Korvanel panel on your gaming PC, press \"Add it\". Or in OBS here: Sources > + > Korvanel."},
      {{true, "Rig", true, true, 42.4}, 4, "Connected to Rig \xC2\xB7 42 ms", "Your game is coming in."},
      {{true, "Rig", true, true, 0}, 4, "Connected to Rig", "Your game is coming in."},
      {{true, "", true, false, 0}, 3, "Waiting for your gaming PC", "On your gaming PC: turn it on and open Korvanel."},
  };
  for (const Case& c : cases) {
    std::string title, detail;
    EXPECT_EQ(kvui::status_texts_of(c.in, title, detail), c.index);
    EXPECT_EQ(title, c.title);
    EXPECT_EQ(detail.rfind(c.detail_starts, 0), 0u) << detail;
  }
  std::string title, detail;
  // "Waiting for " and 400 letters make 412 bytes. All are single-byte characters, so the cut
  // lands exactly on the limit of 159.
  kvui::status_texts_of({true, std::string(400, 'n'), true, false, 0}, title, detail);
  EXPECT_EQ(title.size(), kvui::kStatusTitleMax);
}

// The receiver's own path (its feed block), which the Gaming PC source reads: what the status says
// while the plug-in's older SRT path knows nothing; and a dock only where OBS has one.
TEST(StatusTexts, FollowTheReceiversFeedBlockAndNameADockOnlyWhereThereIsOne) {
  // Leaves paired, attached and connected false, so the receiver's state alone picks the texts.
  auto receiver = [](std::string peer, std::uint32_t feed, int delay, bool dock = false) {
    kvui::StatusInputs in;
    in.has_dock = dock;
    in.receiver = true;
    in.receiver_peer = std::move(peer);
    in.receiver_feed = feed;
    in.receiver_delay_ms = delay;
    return in;
  };
  // These two have no running receiver and differ only in the dock, so they show the fallback for
  // an unpaired plug-in with and without one.
  kvui::StatusInputs no_receiver;
  kvui::StatusInputs no_receiver_dock;
  no_receiver_dock.has_dock = true;
  struct Case {
    kvui::StatusInputs in;
    int index;
    std::string title, detail_starts;
  } cases[] = {
      {receiver("", 0, 0), 0, "Not paired with a gaming PC yet",
       "In OBS here, open Tools > \"Korvanel: Pair with gaming PC\" to see the code"},
      {receiver("", 0, 0, true), 0, "Not paired with a gaming PC yet", "In OBS here, open Docks > Korvanel"},
      {receiver("Rig", 1, 212), 4, "Connected to Rig \xC2\xB7 212 ms", "Your game is coming in."},
      {receiver("Rig", 1, 0), 4, "Connected to Rig", "Your game is coming in."},
      {receiver("Rig", 2, 0), 3, "Lost the feed from Rig", "OBS shows Be Right Back meanwhile."},
      {receiver("Rig", 0, 0), 3, "Waiting for Rig", "On your gaming PC: turn it on"},
      {no_receiver, 0, "Pairing is in the Korvanel panel", "In OBS here, open Tools > \"Korvanel: Pair with gaming PC\""},
      {no_receiver_dock, 0, "Pairing is in the Korvanel dock", "In OBS here, open Docks > Korvanel"},
  };
  for (const Case& c : cases) {
    std::string title, detail;
    EXPECT_EQ(kvui::status_texts_of(c.in, title, detail), c.index) << c.title;
    EXPECT_EQ(title, c.title);
    EXPECT_EQ(detail.rfind(c.detail_starts, 0), 0u) << detail;
    // Without a dock neither text may send the user to one.
    if (!c.in.has_dock) {
      EXPECT_EQ(title.find("dock"), std::string::npos) << title;
      EXPECT_EQ(detail.find("Dock"), std::string::npos) << detail;
    }
  }
  // The older SRT path connected wins: it has the total delay of what OBS shows.
  kvui::StatusInputs both = receiver("Rig", 0, 0);
  both.paired = true;
  both.peer = "Rig";
  both.attached = true;
  both.connected = true;
  // Differs from the receiver's delay, which is 0 here, so the 90 in the title can come only from
  // the SRT path.
  both.total_delay_ms = 90;
  std::string title, detail;
  EXPECT_EQ(kvui::status_texts_of(both, title, detail), 4);
  EXPECT_EQ(title, "Connected to Rig \xC2\xB7 90 ms");
}

TEST(StatusTexts, ReadThePairingState) {
  auto& p = kvplugin::ctl_pairing();
  {
    // The inner block gives the mutex back before status_inputs and peer_name_now lock it
    // themselves; std::mutex can't be locked twice by one thread, so holding on to it would hang
    // the test.
    std::lock_guard<std::mutex> hold(p.mutex);
    p.paired = true;
    p.peer = "Desk-PC";
  }
  const kvui::StatusInputs in = kvui::status_inputs();
  EXPECT_TRUE(in.paired);
  EXPECT_EQ(in.peer, "Desk-PC");
  EXPECT_FALSE(in.attached) << "no SRT source in this plug-in yet";
  EXPECT_EQ(kvui::peer_name_now(), "Desk-PC");
  // Undoes the pairing, since this state lives on after the test. The checks above are EXPECTs,
  // which don't leave the function, so this part is reached even when one of them fails.
  std::lock_guard<std::mutex> hold(p.mutex);
  p.paired = false;
  p.peer.clear();
}

TEST(StatusDialog, OnlyOneAtATime) {
  kvui::QtDialogBackend backend;
  kvui::set_dialog_backend(&backend);
  // -1 until the call has returned, then 1 if it ran the dialog or 0 if it was turned away.
  std::atomic<int> first{-1};
  // status_dialog_once returns only when its dialog has closed, so it gets a thread of its own and
  // leaves this one free to find and close the dialog.
  std::thread a([&] { first.store(kvui::status_dialog_once() ? 1 : 0); });
  ASSERT_TRUE(pump_until([] { return kvui::open_dialogs().count.load() == 1; }));
  kvui::DialogWidget* w = kvuitest::the_dialog();
  ASSERT_NE(w, nullptr);
  // Made on the test's own thread: it has to come back at once, or the close below would never be
  // reached.
  EXPECT_FALSE(kvui::status_dialog_once()) << "a second click opens no second one";
  // Its keep-open callback refreshes the texts and never closes it: still open after ticks.
  EXPECT_EQ(kvui::open_dialogs().count.load(), 1);
  w->close();
  // Waits for the result before joining, so this thread isn't stuck in join while the dialog is
  // still closing.
  EXPECT_TRUE(pump_until([&] { return first.load() >= 0; }));
  a.join();
  EXPECT_EQ(first.load(), 1);
  // The backend is a local object, so the pointer to it must be withdrawn before it is destroyed;
  // null brings the headless one back.
  kvui::set_dialog_backend(nullptr);
}

}  // namespace
