/*
 * Wires usage sharing into the receiver process around one shared telemetry API object.
 * telemetry_start reads the endpoint from the environment, builds the telemetry object and hands
 * it over; without an endpoint, without data or after a failed build it hands over null, and
 * with_telemetry then does nothing. It has to run before start_obs_watcher, which looks for that
 * object once. The watcher's hooks run on its own thread, so with_telemetry takes the API's lock
 * around each use.
 */
#include "receiver/app/telemetry_start.h"

#include <cstdlib>

#include "platform/clock.h"
#include "receiver/app/obs_watcher.h"
#include "receiver/core/log.h"
#include "receiver/link/rx_process.h"
#include "receiver/panel/api_router.h"
#include "receiver/panel/app_window.h"
#include "receiver/support/telemetry_api.h"

namespace kvrx {
namespace {

std::string setting(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Runs `f` on the telemetry object under the telemetry lock, when there is one.
template <class F>
void with_telemetry(F f) {
  kvtel::TelemetryApi& api = kvtel::telemetry_api();
  // The lock is held while f runs and std::mutex is not recursive, so f must not call
  // with_telemetry again.
  std::lock_guard<std::mutex> l(api.lock);
  if (api.telemetry) f(*api.telemetry);
}

}  // namespace

bool telemetry_start(const std::string& data, bool crashed_before) {
  kvpanel::set_feature_hook("telemetry", [](kvpanel::ApiCall& c) {
    auto [status, text] = kvtel::api_telemetry(kvtel::telemetry_api(), c.method, c.arg);
    c.status = status;
    return text;
  });
  // The usage endpoint has no built-in host: without one set no records are made at all.
  const std::string server = setting("KORVANEL_TELEMETRY_SERVER");
  kvtel::Endpoint endpoint;
  if (server.empty()) {
    kvlog::out("usage sharing: no usage endpoint is set; usage sharing is unavailable\n");
  } else if (!kvtel::telemetry_endpoint_parse(server, endpoint)) {
    kvlog::err("usage sharing: KORVANEL_TELEMETRY_SERVER must be https://host or https://host:port; usage sharing "
               "is unavailable until it is set right\n");
  }
  if (endpoint.host.empty() || data.empty()) {
    kvtel::telemetry_api_start(kvtel::telemetry_api(), data, nullptr);
    return false;
  }
  // Filled in before the lambda below, which copies endpoint: a later change would not reach the
  // sender, and a reference would dangle once this function returns.
  endpoint.ca_file = setting("KORVANEL_TLS_CA");
  kvlog::out("usage sharing: records go to https://%s:%d%s\n", kvlog::text(endpoint.host).c_str(), endpoint.port,
             endpoint.ca_file.empty() ? "" : " (peer checked against KORVANEL_TLS_CA)");
  kvtel::Options o;
  o.post = [endpoint](const std::string& body, const std::string& ua, int limit_ms, kvtel::Abort& abort) {
    return kvtel::telemetry_post(body, ua, limit_ms, abort, endpoint);
  };
  std::unique_ptr<kvtel::Telemetry> t;
  try {
    t = kvtel::Telemetry::make(data, kvtel::k_version, kvtel::telemetry_choice_on(data), std::move(o));
  } catch (const std::exception& e) {
    kvlog::err("usage sharing: its sender could not start (%s); usage sharing is unavailable\n", e.what());
  }
  // Done while t is still owned here, before it is handed to the API, so no lock is taken.
  if (t && crashed_before) kvtel::count_previous_crash(*t, data);
  // Read before the move, which leaves t null.
  const bool made = t != nullptr;
  kvtel::telemetry_api_start(kvtel::telemetry_api(), data, std::move(t));
  return made;
}

void telemetry_attach(kvlink::SessionServices& services) {
  services.telemetry_status = [](const std::string& poll, const std::string& kid) {
    return kvtel::telemetry_status_fields(kvtel::telemetry_api(), poll, kid);
  };
  services.telemetry_id = [] { return kvtel::telemetry_link_id(kvtel::telemetry_api()); };
  services.telemetry_forget = [] { return kvtel::telemetry_link_forget(kvtel::telemetry_api()); };
  services.telemetry_settings = [] {
    if (!kvtel::telemetry_settings_request(kvtel::telemetry_api(), panel_up.load())) return false;
    // The prompt flag is raised only after the request was accepted; a refusal returns false and
    // leaves the flag as it was.
    kvpanel::telemetry_prompt.store(true);
    return true;
  };
}

std::thread start_obs_watcher(double deadline) {
  {
    kvtel::TelemetryApi& api = kvtel::telemetry_api();
    std::lock_guard<std::mutex> l(api.lock);
    // An empty thread is not joinable, so the caller has to test joinable() before join(). The
    // lock ends with this block; the watcher's hooks take it again for each call.
    if (!api.telemetry) return {};
  }
  WatcherStats stats;
  stats.count_obs_stream = [] { with_telemetry([](kvtel::Telemetry& t) { t.add_golive(); }); };
  stats.picture_source_card = [] { with_telemetry([](kvtel::Telemetry& t) { t.set_mode(true); }); };
  stats.roll_period = [](std::int64_t now_s) {
    with_telemetry([now_s](kvtel::Telemetry& t) { t.roll_period(now_s, false); });
  };
  return std::thread(obs_watcher_main, std::move(stats), deadline);
}

void telemetry_feed_lost() {
  with_telemetry([](kvtel::Telemetry& t) { t.add_link_drop(); });
}

void telemetry_loss(double share) { kvtel::telemetry_loss_sample(kvtel::telemetry_api(), share); }

void telemetry_finish() {
  // Whole seconds, rounded down: 12999 ms gives 12.
  kvtel::telemetry_api_finish(kvtel::telemetry_api(), static_cast<std::int64_t>(kvos::tick_ms() / 1000));
}

}  // namespace kvrx
