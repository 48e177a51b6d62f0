#pragma once
// The panel's window of its own: Chromium in app mode with a separate profile in the data folder,
// else the default browser. A thread opens it at start when asked to, again whenever a second start
// of the receiver signals the Show event, and with the telemetry settings when the gaming PC asks.
//
// The visit key never goes on a command line (every local user can read those): the browser is
// given an owner-only launcher page in the data folder that forwards to the keyed address.
#include <atomic>
#include <string>
#include <string_view>
#include <vector>

#include "platform/named_objects.h"
#include "platform/process.h"
#include "receiver/panel/http_server.h"

namespace kvpanel {

inline constexpr int kWindowWidth = 1116;
inline constexpr int kWindowHeight = 760;
inline constexpr char kLauncherFile[] = "panel-open.html";
inline constexpr char kProfileFolder[] = "edge-ui";

// Raised by the link's telemetry settings request; taken (read and cleared) by the window thread.
extern std::atomic<bool> telemetry_prompt;

// "http://127.0.0.1:<port>" + path, then "?k=" + the visit key when there is one.
std::string panel_url(const kvhttp::Server& server, std::string_view path);
// The panel address of "/live.html" asking for the telemetry settings.
std::string telemetry_url(const kvhttp::Server& server);

struct WindowSize {
  int width = kWindowWidth;
  int height = kWindowHeight;
};
// The size asked for, kept 48 pixels inside a known work area but never below 420 x 480.
WindowSize fit_window(WindowSize wanted, bool area_known, int area_width, int area_height);

// The launcher page's text: it forwards at once to the address and sends no referrer.
std::string launcher_page(std::string_view address);

// Where a window opens: the data folder (launcher page and profile) and the browsers it may use.
struct WindowPlaces {
  std::string data_dir;
  std::string chromium;  // the Chromium program; empty: none installed
  std::string opener;    // the desktop's "open with the default browser" program; empty: none
};
// The browsers of this host: Chromium (chromium, chromium-browser) and xdg-open, found through PATH.
WindowPlaces find_window_places(const std::string& data_dir);

// Opens one window on the address; false when no browser could be started. Started browser
// processes are kept in `started` so that the thread can collect them when they end. The wait for
// the desktop's opener ends early when `stop` is set.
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
