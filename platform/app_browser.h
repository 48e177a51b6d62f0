#pragma once
// The browsers that can show the panel in a window of its own: this system's app-mode browser
// (Microsoft Edge on Windows, Chromium on Linux) and the user's default browser.
#include <string>
#include <vector>

#include "platform/process.h"

namespace kvos {

// Where the app-mode browser is looked for; the first place that names an existing program file
// wins: the default values of registry keys (Windows' "App Paths" registrations, "HKLM\..." or
// "HKCU\..."; not looked at elsewhere), then program files in the order given.
struct AppBrowserSearch {
  std::vector<std::string> registry_keys;
  std::vector<std::string> programs;
};
// This system's places. Windows: the App Paths registration of msedge.exe (the machine's, then the
// user's), then msedge.exe in the program folders (x86 first, where Edge installs itself) and in the
// user's own programs folder. Linux: chromium, then chromium-browser, through PATH.
AppBrowserSearch app_browser_search();
// The program the places name (quotes around a registered path taken off), or empty when none of
// them names an existing program file.
std::string find_app_browser(const AppBrowserSearch& search);

// Hands a page (a file) to the user's default browser. Where a helper program does that (Linux:
// xdg-open), its process comes back in `helper` and its exit code tells whether a browser took the
// page; where the shell answers at once (Windows' "open" verb), `helper` stays empty and the result
// is the shell's answer. False when nothing could be asked to open it.
bool open_in_default_browser(const std::string& page, Process* helper);

}  // namespace kvos
