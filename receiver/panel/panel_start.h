#pragma once
// The panel's share of the receiver's start and stop: the server bound on 127.0.0.1, its token,
// visit key and identity picture made, panel.port, panel.key and panel.dock written, the accept
// thread and the app window thread started; at stop both joined.
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/named_objects.h"
#include "receiver/panel/http_server.h"

namespace kvpanel {

struct PanelOptions {
  int ui_port = 0;             // 0: no panel; -1: any free port; > 0: that port
  bool ui_root_given = false;  // the UI folder below was named on the command line
  std::string ui_root;
  bool open_window = false;    // open the app window at start (--ui-window without --background)
  kvos::NamedEvent* show = nullptr;  // the Show event: each signal opens the window again
  // Puts further static-file hooks in front of the panel's files before the server accepts.
  std::function<void(kvhttp::FileHook& hook)> file_hooks;
};

// Starts the panel when it is on. False when it is off or its port could not be had ("UI port %d
// is busy" is printed then); the receiver runs on without it.
bool panel_start(const PanelOptions& options);
// At stop (the stop flag set): lowers panel_up and joins the accept and app window threads.
void panel_stop();
// The panel's own secrets (the API token and the visit key), which no diagnostics report may
// carry; empty while the panel is off.
std::vector<std::string> panel_secrets();
// No panel connection is open (the shutdown waits for this).
bool panel_idle();
// A restart was granted: a receiver started within the next minute keeps this run's visit key, so
// that the page left open in the browser gets back in once the new receiver answers.
void panel_keep_visit_for_restart();
// The visit key to start with: this run's predecessor's when it kept it for a restart that began
// less than a minute before `now_unix_ms`, else empty. The keep mark is used up either way.
std::string kept_visit_key(const std::string& key_file, const std::string& keep_file, std::int64_t now_unix_ms);

}  // namespace kvpanel
