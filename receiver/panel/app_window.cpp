#include "receiver/panel/app_window.h"

#include <algorithm>

#include "platform/clock.h"
#include "platform/file.h"
#include "platform/screen.h"
#include "receiver/core/files.h"
#include "receiver/core/log.h"

namespace kvpanel {

std::atomic<bool> telemetry_prompt{false};

namespace {

// A file URL of an absolute path: every byte outside the unreserved set and "/" is %-escaped.
std::string file_url(const std::string& path) {
  static const char* hex = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : path) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' ||
                       c == '-' || c == '.' || c == '_' || c == '~';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

void collect_ended(std::vector<kvos::Process>& started) {
  started.erase(std::remove_if(started.begin(), started.end(), [](kvos::Process& p) { return p.wait(0); }),
                started.end());
}

constexpr std::int64_t kStartWaitMs = 3000;

// A browser that ends at once with an error (no display, a broken install) opened nothing; one
// that runs on, or hands the page to a running instance and ends cleanly, did. The wait ends early
// when the receiver stops. A process still running is kept for collecting later.
bool browser_started(kvos::Process p, std::vector<kvos::Process>& started, const std::atomic<bool>* stop) {
  if (!p.valid()) return false;
  for (std::int64_t waited = 0; waited < kStartWaitMs && !(stop && stop->load()); waited += 100) {
    int code = 0;
    if (p.wait(100, &code)) return code == 0;
  }
  started.push_back(std::move(p));
  return true;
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

WindowSize fit_window(WindowSize wanted, bool area_known, int area_width, int area_height) {
  if (!area_known) return wanted;
  if (area_width - 48 < wanted.width) wanted.width = std::max(area_width - 48, 420);
  if (area_height - 48 < wanted.height) wanted.height = std::max(area_height - 48, 480);
  return wanted;
}

std::string launcher_page(std::string_view address) {
  // The address is this receiver's own: digits, lower-case hex and URL punctuation only.
  const std::string a(address);
  return "<!doctype html><html><head><meta charset=\"utf-8\"><meta name=\"referrer\" content=\"no-referrer\">"
         "<meta http-equiv=\"refresh\" content=\"0;url=" + a + "\"><title>Korvanel</title></head>"
         "<body><script>location.replace(\"" + a + "\")</script></body></html>\n";
}

WindowPlaces find_window_places(const std::string& data_dir) {
  WindowPlaces p;
  p.data_dir = data_dir;
  p.chromium = kvos::find_program("chromium");
  if (p.chromium.empty()) p.chromium = kvos::find_program("chromium-browser");
  p.opener = kvos::find_program("xdg-open");
  return p;
}

bool open_app_window(const WindowPlaces& places, const std::string& address, WindowSize size,
                     std::vector<kvos::Process>& started, const std::atomic<bool>* stop) {
  int area_w = 0, area_h = 0;
  const bool area = kvos::primary_work_area(&area_w, &area_h);
  size = fit_window(size, area, area_w, area_h);
  if (places.data_dir.empty() || (places.chromium.empty() && places.opener.empty())) return false;
  const std::string launcher = places.data_dir + "/" + kLauncherFile;
  // Owner-only and replaced in one step: it holds the visit key.
  if (!kvcore::write_file_atomic(launcher, launcher_page(address))) return false;
  const std::string launcher_url = file_url(launcher);
  kvos::SpawnOptions quiet;
  if (!places.chromium.empty()) {
    std::vector<std::string> args = {places.chromium,
                                     "--app=" + launcher_url,
                                     "--window-size=" + std::to_string(size.width) + "," + std::to_string(size.height),
                                     "--user-data-dir=" + places.data_dir + "/" + kProfileFolder,
                                     "--no-first-run",
                                     "--no-default-browser-check"};
    // Chromium refuses to start as root unless its sandbox is turned off.
    if (kvos::current_user_id() == 0) args.push_back("--no-sandbox");
    if (browser_started(kvos::Process::spawn(places.chromium, args, quiet), started, stop)) return true;
    if (places.opener.empty()) return false;
  }
  // The desktop's opener hands the page to the default browser; one that finds none says so by its
  // exit code.
  return browser_started(kvos::Process::spawn(places.opener, {places.opener, launcher}, quiet), started, stop);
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
      prompt = telemetry_prompt.exchange(false);
    } else {
      const bool can_wait = start.show && start.show->valid();
      const bool fired = can_wait && start.show->wait(200);
      prompt = telemetry_prompt.exchange(false);
      if (!can_wait && !prompt) return;
      if (!fired && !prompt) {
        collect_ended(started);
        continue;
      }
    }
    if (start.stop->load()) break;
    collect_ended(started);
    if (!open_app_window(places, prompt ? telemetry : address, WindowSize{}, started, start.stop))
      kvlog::out("panel: could not open the app window; open the address above in a browser\n");
  }
}

}  // namespace kvpanel
