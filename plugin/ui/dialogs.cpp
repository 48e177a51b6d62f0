/*
 * Builds the plug-in's dialogs and the status texts that one of them shows live. The thread
 * functions build a description and run it through dialog_run, which returns when the dialog has
 * closed. For the status, status_inputs copies the shared state under its locks, and
 * status_texts_of turns that copy into texts without touching shared state, so it can be tested
 * with made-up inputs. The status dialog repeats this on every tick.
 */
#include "plugin/ui/dialogs.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>

#include "platform/thread_name.h"
#include "plugin/core/ctl_pairing.h"
#include "plugin/core/module_entry.h"
#include "plugin/core/srt_shared.h"
#include "receiver/core/text.h"

namespace kvui {
namespace {

std::atomic<bool> status_dialog_open{false};

}  // namespace

namespace {

// Empty arguments are replaced by words so that the sentences stay whole. Only the line is cut;
// the path is given in full.
std::string last_line_text(const std::string& last_line, const std::string& log_path) {
  const std::string line = last_line.empty() ? std::string("(it wrote nothing)") : kvcore::clip_utf8(last_line, kReceiverLineMax);
  return "Its last line was:\n" + line + "\n\nThe whole log is " + (log_path.empty() ? std::string("not kept") : log_path) + ".";
}

}  // namespace

kv_dialog pair_dialog(const std::string& last_line, const std::string& log_path) {
  kv_dialog d;
  d.title = kPairTitle;
  d.body = "Pairing happens in the receiver's panel, which opens from here once the receiver runs. OBS starts it "
           "when it has finished loading.\n\n" + last_line_text(last_line, log_path);
  d.button_text = "OK";
  return d;
}

kv_dialog going_live_dialog(const std::string& peer) {
  kv_dialog d;
  d.title = kGoingLiveTitle;
  const std::string name = peer.empty() ? std::string(kYourGamingPc) : peer;
  // The limit applies to the finished body, not to the name alone, so the length of the name
  // decides where the cut falls.
  d.body = kvcore::clip_utf8("The Korvanel panel on " + name +
                        " just started your stream (it was confirmed there).\n\nIf that wasn't you, stop the stream "
                        "in OBS now.",
                    kGoingLiveBodyMax);
  d.button_text = "OK";
  d.footer = kGoingLiveFooter;
  // Has to agree with the footer, a fixed text that promises 20 seconds.
  d.auto_close_ms = kGoingLiveCloseMs;
  return d;
}

kv_dialog update_offer_dialog(const std::string& title, const std::string& body) {
  kv_dialog d;
  d.title = title;
  d.body = body;
  d.button_text = kUpdateButton;
  d.footer = kUpdateFooter;
  return d;
}

kv_dialog receiver_failed_dialog(const std::string& last_line, const std::string& log_path) {
  kv_dialog d;
  d.title = kReceiverFailedTitle;
  d.body = last_line_text(last_line, log_path) + " OBS tries again by itself; after fixing the cause, restart OBS.";
  d.button_text = "OK";
  return d;
}

kv_dialog status_dialog() {
  kv_dialog d;
  // Filled here as well, since the first tick comes only after the dialog is already on screen.
  status_texts(d.title, d.body);
  d.button_text = "OK";
  // Refreshes the texts on every tick and never closes the dialog by itself.
  d.keep_open = [](kv_dialog& self) {
    // Writes to the dialog being shown, passed in as `self`. The lambda captures nothing, so
    // returning `d` by value leaves no reference to a dead local. It takes the locks of
    // status_inputs on the drawing thread, so nobody may hold one of them while waiting for this
    // dialog.
    status_texts(self.title, self.body);
    return true;
  };
  return d;
}

// The strings are taken by value because the thread runs detached and may outlive those of its
// starter.
void pair_dialog_thread(std::string last_line, std::string log_path) {
  kvos::name_this_thread("korvanel-pair");
  kv_dialog d = pair_dialog(last_line, log_path);
  dialog_run(d);
}

void going_live_dialog_thread(std::string peer) {
  kvos::name_this_thread("korvanel-live");
  kv_dialog d = going_live_dialog(peer);
  dialog_run(d);
}

void status_dialog_thread() {
  kvos::name_this_thread("korvanel-statdlg");
  kv_dialog d = status_dialog();
  dialog_run(d);
}

bool status_dialog_once() {
  bool expected = false;
  // Testing and claiming the flag is one atomic step, so of two clicks at the same moment only one
  // gets through.
  if (!status_dialog_open.compare_exchange_strong(expected, true)) return false;
  try {
    // The join holds the caller until the dialog has closed, which keeps the flag set for as long
    // as it is shown.
    std::thread(status_dialog_thread).join();
  } catch (const std::system_error&) {
    // No thread: no dialog this time; a later click tries again.
  }
  status_dialog_open.store(false);
  // Also true when no thread could be started: false means only that another dialog was open.
  return true;
}

std::string peer_name_now() {
  kvplugin::CtlPairing& p = kvplugin::ctl_pairing();
  std::lock_guard<std::mutex> hold(p.mutex);
  return p.paired ? p.peer : std::string();
}

// The mutexes are taken one after another, never nested, so no lock order has to be kept between
// them. The price is that the parts of the result may stem from slightly different moments.
StatusInputs status_inputs() {
  StatusInputs in;
  {
    kvplugin::SrtShared& s = kvplugin::srt_shared();
    std::lock_guard<std::mutex> hold(s.receivers_lock);
    for (const kvplugin::SrtPortReceiver* r : s.receivers) {
      if (!r || !r->source_attached()) continue;
      in.attached = true;
      // The first receiver with a sender supplies the delay and ends the search. Without one the
      // loop goes on, and `attached` alone tells that a source exists.
      if (r->sender_connected()) {
        in.connected = true;
        in.total_delay_ms = r->stats().total_delay_ms;
        break;
      }
    }
  }
  {
    kvplugin::CtlPairing& p = kvplugin::ctl_pairing();
    std::lock_guard<std::mutex> hold(p.mutex);
    in.paired = p.paired;
    in.peer = p.peer;
  }
  kvplugin::Module& m = kvplugin::module();
  in.has_dock = m.dock.accepted;
  std::lock_guard<std::mutex> hold(m.receiver_view_lock);
  in.receiver = m.receiver_view.running;
  in.receiver_feed = m.receiver_view.feed_state;
  in.receiver_peer = m.receiver_view.peer;
  in.receiver_delay_ms = m.receiver_view.delay_ms;
  return in;
}

namespace {

std::string connected_title(const std::string& peer, double delay_ms) {
  std::string title = "Connected to " + peer;
  // A delay of 0 means not known and is left out. Otherwise it is rounded to whole milliseconds
  // after a middle dot in UTF-8: 42.4 gives "Connected to Rig · 42 ms".
  if (delay_ms > 0) {
    char delay[48];
    std::snprintf(delay, sizeof delay, " \xC2\xB7 %.0f ms", delay_ms);
    title += delay;
  }
  return title;
}

constexpr char kConnectedDetail[] =
    "Your game is coming in. Go live from OBS here, or from the Korvanel panel on your gaming PC.";
constexpr char kWaitingDetail[] =
    "On your gaming PC: turn it on and open Korvanel. It connects by itself. Both PCs need the same network.";

// The receiver's own path: what its feed block says.
int receiver_texts(const StatusInputs& in, std::string& title, std::string& detail) {
  // Comes first because all later texts need the peer's name.
  if (in.receiver_peer.empty()) {
    title = "Not paired with a gaming PC yet";
    detail = std::string("In OBS here, open ") + (in.has_dock ? "Docks > Korvanel" : kPairMenuHint) +
             " to see the code, then type it into Korvanel on your gaming PC.";
    return 0;
  }
  if (in.receiver_feed == 1) {
    title = connected_title(in.receiver_peer, in.receiver_delay_ms);
    detail = kConnectedDetail;
    return 4;
  }
  if (in.receiver_feed == 2) {
    title = "Lost the feed from " + in.receiver_peer;
    detail = "OBS shows Be Right Back meanwhile. It comes back by itself when the gaming PC sends again.";
    return 3;
  }
  // Feed state 0 and any value not handled above count as waiting.
  title = "Waiting for " + in.receiver_peer;
  detail = kWaitingDetail;
  return 3;
}

}  // namespace

int status_texts_of(const StatusInputs& in, std::string& title, std::string& detail) {
  const std::string peer = in.peer.empty() ? std::string(kYourGamingPc) : in.peer;
  // Preset for the last branch, waiting for the sender; the other branches set their own index.
  int index = 3;
  // A running receiver decides the texts unless the SRT path is paired, attached and connected all
  // at once; then that path's peer and delay are shown, even if the receiver is still waiting.
  if (in.receiver && !(in.paired && in.attached && in.connected)) {
    index = receiver_texts(in, title, detail);
  } else if (!in.paired) {
    index = 0;
    if (in.has_dock) {
      title = "Pairing is in the Korvanel dock";
      detail = "In OBS here, open Docks > Korvanel to pair your gaming PC and see its status.";
    } else {
      title = "Pairing is in the Korvanel panel";
      detail = std::string("In OBS here, open ") + kPairMenuHint + " to pair your gaming PC and see its status.";
    }
  } else if (!in.attached) {
    index = 1;
    title = "Korvanel isn't in this OBS scene collection";
    detail = "In the Korvanel panel on your gaming PC, press \"Add it\". Or in OBS here: Sources > + > Korvanel.";
  } else if (in.connected) {
    index = 4;
    title = connected_title(peer, in.total_delay_ms);
    detail = kConnectedDetail;
  } else {
    title = "Waiting for " + peer;
    detail = kWaitingDetail;
  }
  // Cut once here for every branch, since a peer's name can have any length.
  title = kvcore::clip_utf8(title, kStatusTitleMax);
  detail = kvcore::clip_utf8(detail, kStatusDetailMax);
  return index;
}

int status_texts(std::string& title, std::string& detail) { return status_texts_of(status_inputs(), title, detail); }

}  // namespace kvui
