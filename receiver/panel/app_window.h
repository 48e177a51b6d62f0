#pragma once
// The panel's window of its own: the system's app-mode browser (Edge on Windows, Chromium on Linux)
// with a separate profile in the data folder, else the default browser. A thread opens it at start
// when asked to, again whenever a second start of the receiver signals the Show event, and with the
// telemetry settings when the gaming PC asks.
#include <atomic>
#include <string>
#include <string_view>
#include <vector>

#include "platform/named_objects.h"
#include "platform/process.h"
#include "receiver/panel/app_launch.h"
#include "receiver/panel/http_server.h"

namespace kvpanel {

// Raised by the link's telemetry settings request; taken (read and cleared) by the window thread.
extern std::atomic<bool> telemetry_prompt;

// "http://127.0.0.1:<port>" + path, then "?k=" + the visit key when there is one.
std::string panel_url(const kvhttp::Server& server, std::string_view path);
// The panel address of "/live.html" asking for the telemetry settings.
std::string telemetry_url(const kvhttp::Server& server);

// Where a window opens: the data folder (launcher page and profile) and the app-mode browser.
struct WindowPlaces {
  std::string data_dir;
  std::string app_browser;  // Edge or Chromium; empty: none installed (the default browser opens it)
};
// The places of this host: its app-mode browser as the system's search finds it.
WindowPlaces find_window_places(const std::string& data_dir);

// Opens one window on the address, sized to the primary screen's work area; false when no browser
// could be started (see launch_app_window).
bool open_app_window(const WindowPlaces& places, const std::string& address, WindowSize size,
                     std::vector<kvos::Process>& started, const std::atomic<bool>* stop = nullptr);

struct AppWindowStart {
  bool open_now = false;                   // --ui-window without --background
  const kvhttp::Server* server = nullptr;  // bound, with its visit key
  kvos::NamedEvent* show = nullptr;        // the Show event
  const std::atomic<bool>* stop = nullptr;
  std::string data_dir;
};
// The thread body: runs until the stop flag is set (seen within 200 ms).
void app_window_thread(AppWindowStart start);

}  // namespace kvpanel
