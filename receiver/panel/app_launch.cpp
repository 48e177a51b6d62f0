#include "receiver/panel/app_launch.h"

#include <algorithm>

#include "platform/app_browser.h"
#include "platform/file.h"
#include "receiver/core/files.h"

namespace kvpanel {

namespace {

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

std::string file_url(const std::string& path) {
  static const char* hex = "0123456789ABCDEF";
  std::string out = "file://";
  // A Windows path starts with its drive ("C:"): the address path still starts with "/".
  if (path.empty() || (path[0] != '/' && path[0] != kvos::path_separator)) out += '/';
  for (unsigned char c : path) {
    if (c == static_cast<unsigned char>(kvos::path_separator)) c = '/';
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' ||
                       c == ':' || c == '-' || c == '.' || c == '_' || c == '~';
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

LaunchPlan plan_app_window(const std::string& data_dir, const std::string& app_browser, const std::string& address,
                           WindowSize size, bool as_root) {
  LaunchPlan plan;
  if (data_dir.empty()) return plan;
  plan.launcher = data_dir + kvos::path_separator + kLauncherFile;
  plan.launcher_text = launcher_page(address);
  plan.default_page = plan.launcher;
  if (app_browser.empty()) return plan;
  // Each argument is handed over whole (quoted where the system's command lines need it), so a
  // profile folder with spaces stays one argument.
  plan.app_args = {app_browser,
                   "--app=" + file_url(plan.launcher),
                   "--window-size=" + std::to_string(size.width) + "," + std::to_string(size.height),
                   "--user-data-dir=" + data_dir + kvos::path_separator + kProfileFolder,
                   "--no-first-run",
                   "--no-default-browser-check"};
  if (as_root) plan.app_args.push_back("--no-sandbox");
  return plan;
}

bool launch_app_window(const LaunchPlan& plan, std::vector<kvos::Process>& started, const std::atomic<bool>* stop) {
  if (plan.launcher.empty()) return false;
  // Owner-only and replaced in one step: it holds the visit key.
  if (!kvcore::write_file_atomic(plan.launcher, plan.launcher_text)) return false;
  if (!plan.app_args.empty() &&
      browser_started(kvos::Process::spawn(plan.app_args[0], plan.app_args, kvos::SpawnOptions{}), started, stop))
    return true;
  kvos::Process helper;
  if (plan.default_page.empty() || !kvos::open_in_default_browser(plan.default_page, &helper)) return false;
  // A helper that finds no browser says so by its exit code.
  return !helper.valid() || browser_started(std::move(helper), started, stop);
}

}  // namespace kvpanel
