#include "receiver/panel/panel_start.h"

#include <atomic>
#include <exception>
#include <thread>

#include <cstdlib>

#include "platform/clock.h"
#include "platform/file.h"
#include "platform/program.h"
#include "receiver/core/files.h"
#include "receiver/core/hex_base64.h"
#include "receiver/core/log.h"
#include "receiver/core/secrets.h"
#include "receiver/link/rx_process.h"
#include "receiver/panel/api_router.h"
#include "receiver/panel/app_window.h"
#include "receiver/panel/http_server.h"
#include "receiver/panel/panel_access.h"

namespace kvpanel {
namespace {

// Connection threads are detached and may outlive any scope; the server and its files live as
// long as the process.
kvhttp::Server& server() {
  static kvhttp::Server* s = new kvhttp::Server;
  return *s;
}
kvhttp::PanelFiles& files() {
  static kvhttp::PanelFiles* f = new kvhttp::PanelFiles;
  return *f;
}

std::thread g_accept, g_window;
// Set once the token and the visit key are made; a gaming PC's report may be gathered before that.
std::atomic<bool> g_secrets_made{false};

std::string data_file(const char* name) {
  try {
    return kvcore::data_path(name);
  } catch (const std::exception&) {
    return {};  // a data folder the path check refuses gets no panel files
  }
}

std::string without_trailing_slash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// The port a previous run wrote to panel.port; 0 when there is none that reads as a port.
std::uint32_t previous_port(const std::string& port_file) {
  std::string text;
  if (port_file.empty() || !kvcore::read_small_file(port_file, 16, &text)) return 0;
  char* end = nullptr;
  const long port = std::strtol(text.c_str(), &end, 10);
  if (end == text.c_str() || (*end != '\n' && *end != 0) || port < 1 || port > 65535) return 0;
  return static_cast<std::uint32_t>(port);
}

}  // namespace

std::vector<std::string> panel_secrets() {
  if (!g_secrets_made.load(std::memory_order_acquire)) return {};
  return {server().token, server().visit_key};
}

bool panel_start(const PanelOptions& options) {
  if (options.ui_port == 0) return false;
  kvhttp::Server& s = server();
  kvhttp::PanelFiles& f = files();
  f.ui_root = without_trailing_slash(options.ui_root_given ? options.ui_root
                                                           : kvhttp::default_ui_root(kvos::current_program_path()));
  s.token = kvcore::random_hex_token();
  s.api = api;
  s.port = options.ui_port > 0 ? static_cast<std::uint32_t>(options.ui_port) : 0;
  s.stop = &kvrx::stop_requested;
  s.port_file = data_file("panel.port");
  s.key_file = data_file("panel.key");
  const std::string kept = kept_visit_key(s.key_file, data_file("panel.keep"), kvos::system_clock().unix_ms());
  // After a restart the page left open comes back to the port it knows, when that is free.
  const std::uint32_t before = kept.empty() || options.ui_port > 0 ? 0 : previous_port(s.port_file);
  bool bound = false;
  if (before != 0) {
    s.port = before;
    bound = kvhttp::server_bind(s);
    if (!bound) s.port = 0;
  }
  if (!bound && !kvhttp::server_bind(s)) return false;

  s.cookie_name = "kv_live";
  if (kept.empty()) {
    kvhttp::new_visit_key(s);
  } else {
    s.visit_key = kept;
    s.key_written = true;
  }
  g_secrets_made.store(true, std::memory_order_release);
  kvhttp::make_identity_picture(f);
  // The innermost static file hook; the start-up's hooks (the VOD guide) go in front of it and hand
  // every other path on to it.
  const bool pages = kvhttp::ui_folder_present(f);
  if (!pages)
    kvlog::out("panel: the panel pages are missing: no folder %s (install Korvanel again); the panel shows only "
               "that\n", f.ui_root.empty() ? "(none)" : f.ui_root.c_str());
  s.file_hook = [&f, pages](std::string_view path, std::string& body) {
    if (kvhttp::panel_file_hook(f, path, body)) return true;
    if (pages || path != "/live.html") return false;
    body = kvhttp::missing_pages_page(f.ui_root);
    return true;
  };
  if (options.file_hooks) options.file_hooks(s.file_hook);
  const std::string dock = data_file("panel.dock");
  if (!f.dock_path.empty() && !dock.empty()) kvcore::write_file_atomic(dock, kvhttp::dock_file_text(f));

  try {
    g_accept = std::thread([&s] { kvhttp::server_accept_loop(s); });
  } catch (const std::exception&) {
    kvlog::err("panel: the accept thread could not start; the panel is off for this run\n");
    return false;
  }
  kvrx::panel_up.store(true);
  kvlog::out("panel: http://127.0.0.1:%d/live.html\n", static_cast<int>(s.port));

  AppWindowStart window;
  window.open_now = options.open_window;
  window.server = &s;
  window.show = options.show;
  window.stop = &kvrx::stop_requested;
  window.data_dir = kvcore::data_dir();
  try {
    g_window = std::thread(app_window_thread, std::move(window));
  } catch (const std::exception&) {
    kvlog::err("panel: the app window thread could not start; open the address above in a browser\n");
  }
  return true;
}

std::string kept_visit_key(const std::string& key_file, const std::string& keep_file, std::int64_t now_unix_ms) {
  if (key_file.empty() || keep_file.empty()) return {};
  std::string mark, key;
  const bool marked = kvcore::read_small_file(keep_file, 64, &mark);
  if (marked) kvos::remove_file(keep_file);
  if (!marked || !kvcore::read_small_file(key_file, 64, &key)) return {};
  char* end = nullptr;
  const long long at = std::strtoll(mark.c_str(), &end, 10);
  if (end == mark.c_str() || (*end != '\n' && *end != 0)) return {};
  if (now_unix_ms < at || now_unix_ms - at > 60'000) return {};
  if (!key.empty() && key.back() == '\n') key.pop_back();
  return kvcore::is_hex_lower(key, 32) ? key : std::string();
}

void panel_keep_visit_for_restart() {
  const kvhttp::Server& s = server();
  if (s.visit_key.empty() || !s.key_written) return;
  const std::string keep = data_file("panel.keep");
  if (!keep.empty()) kvcore::write_file_atomic(keep, std::to_string(kvos::system_clock().unix_ms()) + "\n");
}

void panel_stop() {
  kvrx::panel_up.store(false);
  if (g_accept.joinable()) g_accept.join();
  if (g_window.joinable()) g_window.join();
}

bool panel_idle() { return server().open_count.load() == 0; }

}  // namespace kvpanel
