/*
 * Ties the dialogs, the Tools items, the test report and the status window to the module's life
 * cycle through one table of hooks. load sets the dialog backend, adds the menu items and starts
 * the status window if it is wanted; exit and unload close open dialogs, and unload then stops the
 * status thread. Dialogs run on detached threads so that the calling thread is not held up, and
 * those threads carry their own copies of the strings they show.
 */
#include "plugin/ui/ui_module.h"

#include <memory>
#include <system_error>
#include <thread>

#include "plugin/core/event_log.h"
#include "plugin/core/obs_boundary.h"
#include "plugin/ui/dialogs.h"
#include "plugin/core/update_offer.h"
#include "plugin/ui/report.h"
#include "plugin/ui/ui_backends.h"

namespace kvui {
namespace {

struct UiState {
  std::unique_ptr<StatusWindow> status;
};

// Allocated once and never deleted, so no destructor runs on it at process exit.
UiState& state() {
  static UiState* s = new UiState;  // dialog threads may outlive the unload
  return *s;
}

// When the thread cannot be started, fn is dropped after a log line and its work never happens. fn
// must capture by value, because it can run on after the caller has returned.
template <typename Fn>
void detached(Fn fn) {
  try {
    std::thread(fn).detach();
  } catch (const std::system_error&) {
    kvplugin::plugin_log("a window thread could not be started");
  }
}

std::string receiver_log_path(const kvplugin::Module& m) {
  // A data folder set in the options wins over the default one; if neither gives a path, the
  // result is empty and callers have no log to read.
  const std::string data = m.options.data_dir.empty() ? kvplugin::plugin_data_dir() : m.options.data_dir;
  return data.empty() ? std::string() : data + "/" + kvplugin::kReceiverLogBase + ".log";
}

// Pairing is in the receiver's panel: the running receiver opens its window; without one the
// user learns why, with the receiver's last line.
void pair_menu(void* param) {
  kvplugin::from_obs("the Tools menu item \"Korvanel: Pair with gaming PC\"", [&] {
    const kvplugin::Module& m = *static_cast<kvplugin::Module*>(param);
    if (kvplugin::show_receiver_panel(m.options.receiver_name)) {
      kvplugin::plugin_log("pairing: the Korvanel Receiver opens its panel window");
      return;
    }
    const std::string log = receiver_log_path(m);
    std::string line = log.empty() ? std::string() : kvplugin::last_log_line(log);
    // The log line is read before the thread starts, and both strings are copied into it.
    detached([line, log] { pair_dialog_thread(line, log); });
  });
}
void status_menu(void*) {
  kvplugin::from_obs("the Tools menu item \"Korvanel: Status\"", [&] { detached([] { status_dialog_once(); }); });
}
void report_menu(void*) {
  kvplugin::from_obs("the Tools menu item \"Korvanel: Save test report\"", [&] { save_test_report(); });
}

void load(kvplugin::Module& m) {
  UiState& s = state();
  // The backend is set before the first menu item exists, so no item can open a dialog without it.
  set_dialog_backend(&host_dialog_backend());
  // The menu keeps the address of m, so the module has to outlive its items.
  m.frontend->add_tools_menu_item(kPairMenuText, pair_menu, &m);
  m.frontend->add_tools_menu_item(kStatusMenuText, status_menu, &m);
  m.frontend->add_tools_menu_item(kReportMenuText, report_menu, &m);
  if (status_window_wanted()) {
    s.status = std::make_unique<StatusWindow>(host_status_tray(), status_texts);
    // A window whose thread did not start is dropped at once; the Tools items work without it.
    if (!s.status->start()) s.status.reset();
  }
}

void exit(kvplugin::Module&) { close_open_dialogs(kExitCloseMs); }

void unload(kvplugin::Module&) {
  close_open_dialogs(kUnloadCloseMs);
  UiState& s = state();
  // Null when the status window was turned off or could not start.
  if (s.status) {
    s.status->stop();
    s.status.reset();
  }
}

void going_live(const std::string& peer) {
  detached([peer] { going_live_dialog_thread(peer); });
}

// Asks about a checked update; without a window nobody is asked and the offer waits.
void update_offer(const std::string& path, const std::string& version, const std::string& sha256) {
  kvplugin::UpdateHandOver offer{path, version, sha256};
  // Copied here, so the detached thread does not read the module's options later.
  kvplugin::UpdateConfig config = kvplugin::module().options.update;
  detached([offer, config] {
    // Stays at nobody with the headless backend. Otherwise a pressed button means now, and a
    // dialog that ends without one means later.
    kvplugin::UpdateAnswer answer = kvplugin::UpdateAnswer::nobody;
    if (!dynamic_cast<HeadlessBackend*>(&dialog_backend())) {
      kv_dialog d = update_offer_dialog(kvplugin::kUpdateTitle, kvplugin::update_body(offer.version, kvplugin::kCtlVersion));
      dialog_run(d);
      answer = d.pressed ? kvplugin::UpdateAnswer::now : kvplugin::UpdateAnswer::later;
    }
    kvplugin::update_after_answer(
        offer, answer,
        [] {
          kvplugin::Frontend* f = kvplugin::module().frontend;
          // Looked up afresh at each call; without a frontend the answer is that nothing is being
          // streamed or recorded.
          return f && (f->streaming_active() || f->recording_active());
        },
        config);
  });
}

void receiver_failed(const std::string& last_line) {
  const std::string log = receiver_log_path(kvplugin::module());
  // The line goes in as an argument, so a percent sign in it is not taken as a format.
  kvplugin::plugin_log("the Korvanel Receiver didn't start: %s", last_line.c_str());
  detached([last_line, log] {
    kv_dialog d = receiver_failed_dialog(last_line, log);
    dialog_run(d);
  });
}

// Filled by position, so the order here must follow the fields of UiHooks.
const kvplugin::UiHooks hooks{load, exit, unload, going_live, update_offer, receiver_failed};

}  // namespace

const kvplugin::UiHooks& ui_hooks() { return hooks; }

}  // namespace kvui
