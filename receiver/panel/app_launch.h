#pragma once
// What opening the panel's window hands to a browser, and the handing over itself: the launcher
// page in the data folder, the app-mode browser's command line (Edge or Chromium, own profile
// folder), else the default browser.
//
// The visit key never goes on a command line (every local user can read those): the browser is
// given an owner-only launcher page that forwards to the keyed address.
#include <atomic>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"

namespace kvpanel {

inline constexpr int kWindowWidth = 1116;
inline constexpr int kWindowHeight = 760;
inline constexpr char kLauncherFile[] = "panel-open.html";
inline constexpr char kProfileFolder[] = "edge-ui";

struct WindowSize {
  int width = kWindowWidth;
  int height = kWindowHeight;
};
// The size asked for, kept 48 pixels inside a known work area but never below 420 x 480.
WindowSize fit_window(WindowSize wanted, bool area_known, int area_width, int area_height);

// The launcher page's text: it forwards at once to the address and sends no referrer.
std::string launcher_page(std::string_view address);

// A file's address for a browser: "file://" and the path with "/" between its parts ("file:///C:/..."
// for a Windows path), every byte outside the unreserved set, "/" and ":" %-escaped.
std::string file_url(const std::string& path);

struct LaunchPlan {
  std::string launcher;               // the launcher page's path, owner-only: it holds the visit key
  std::string launcher_text;          // its text
  std::vector<std::string> app_args;  // the app-mode browser's arguments, [0] its program; empty: none
  std::string default_page;           // what the default browser gets when there is no app browser
                                      // or it fails: the launcher page too
};
// The plan for one window on `address` in the data folder, with `app_browser` (empty: none
// installed). `as_root`: the process runs as the system's superuser, for which Chromium wants its
// sandbox off.
LaunchPlan plan_app_window(const std::string& data_dir, const std::string& app_browser, const std::string& address,
                           WindowSize size, bool as_root);

// Writes the launcher page and starts the app browser, falling back to the default browser; false
// when no browser could be started. Browser processes still running are kept in `started` so that
// the caller can collect them when they end; the wait for a browser's first answer ends early
// when `stop` is set.
bool launch_app_window(const LaunchPlan& plan, std::vector<kvos::Process>& started,
                       const std::atomic<bool>* stop = nullptr);

}  // namespace kvpanel
