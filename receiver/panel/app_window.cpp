/*
 * Builds the panel's local addresses and runs the loop that opens browser windows on them. The
 * loop works out both addresses and the window places once, then turns each request into a launch
 * plan and starts it. Other threads reach it only through the stop flag, the Show event and
 * telemetry_prompt.
 */
#include "receiver/panel/app_window.h"

#include <algorithm>

#include "platform/app_browser.h"
#include "platform/file.h"
#include "platform/screen.h"
#include "receiver/core/log.h"

namespace kvpanel {

std::atomic<bool> telemetry_prompt{false};

namespace {

// A zero wait polls without blocking; entries whose process has ended are dropped, the rest stay
// for a later pass.
void collect_ended(std::vector<kvos::Process>& started) {
  started.erase(std::remove_if(started.begin(), started.end(), [](kvos::Process& p) { return p.wait(0); }),
                started.end());
}

}  // namespace

std::string panel_url(const kvhttp::Server& server, std::string_view path) {
  std::string url = "http://127.0.0.1:" + std::to_string(server.port) + std::string(path);
  if (!server.visit_key.empty()) url += "?k=" + server.visit_key;
  return url;
}

std::string telemetry_url(const kvhttp::Server& server) {
  const std::string base = panel_url(server, "/live.html");
  // Without a visit key the address has no query yet, and the parameter starts it.
  return base + (base.find('?') == std::string::npos ? "?telemetry=1" : "&telemetry=1");
}

WindowPlaces find_window_places(const std::string& data_dir) {
  WindowPlaces p;
  p.data_dir = data_dir;
  p.app_browser = kvos::find_app_browser(kvos::app_browser_search());
  return p;
}

bool open_app_window(const WindowPlaces& places, const std::string& address, WindowSize size,
                     std::vector<kvos::Process>& started, const std::atomic<bool>* stop) {
  int area_w = 0, area_h = 0;
  const bool area = kvos::primary_work_area(&area_w, &area_h);
  // With the default 1116 x 760, a 1000 x 700 work area gives 952 x 652.
  size = fit_window(size, area, area_w, area_h);
  // Chromium refuses to start as root unless its sandbox is turned off.
  const LaunchPlan plan =
      plan_app_window(places.data_dir, places.app_browser, address, size, kvos::current_user_id() == 0);
  return launch_app_window(plan, started, stop);
}

void app_window_thread(AppWindowStart start) {
  if (!start.server || !start.stop) return;
  const std::string address = panel_url(*start.server, "/live.html");
  const std::string telemetry = telemetry_url(*start.server);
  const WindowPlaces places = find_window_places(start.data_dir);
  std::vector<kvos::Process> started;
  bool open_now = start.open_now;
  while (!start.stop->load()) {
    bool prompt = false;
    if (open_now) {
      open_now = false;
      // Taking the flag here puts a request raised before the first window into that window,
      // instead of opening a second one.
      prompt = telemetry_prompt.exchange(false);
    } else {
      const bool can_wait = start.show && start.show->valid();
      // The 200 ms limit bounds how long a stop or a telemetry request, neither of which signals
      // this event, goes unnoticed.
      const bool fired = can_wait && start.show->wait(200);
      prompt = telemetry_prompt.exchange(false);
      // Without a usable event the loop cannot pause, so the thread ends once no prompt is
      // pending.
      if (!can_wait && !prompt) return;
      if (!fired && !prompt) {
        collect_ended(started);
        continue;
      }
    }
    // Stop may have been set during the wait; checking again keeps a window from opening at
    // shutdown.
    if (start.stop->load()) break;
    collect_ended(started);
    if (!open_app_window(places, prompt ? telemetry : address, WindowSize{}, started, start.stop))
      kvlog::out("panel: could not open the app window; open the address above in a browser\n");
  }
}

}  // namespace kvpanel
