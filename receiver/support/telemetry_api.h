#pragma once
// The user's choice about usage sharing and what the gaming PC adds to it: the panel endpoint
// /api/telemetry with its choice reply, the measurements carried in the gaming PC's status polls
// (kept honest by the telemetry epoch), the link's telemetry.settings, telemetry.id and
// telemetry.forget, the first-setup timing and the receiver's own loss samples.
//
// One lock (the telemetry lock) serialises all of it; the telemetry object's own mutexes are
// taken inside it. Nothing here waits for the network.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "platform/clock.h"
#include "receiver/support/telemetry.h"

namespace kvtel {

struct TelemetryApi {
  std::mutex lock;
  std::unique_ptr<Telemetry> telemetry;  // null: usage sharing is unavailable
  std::string dir;
  const kvos::Clock* clock = &kvos::system_clock();
  std::uint64_t epoch = 0;
  bool notice_seen = false;
  bool choice_unsaved = false;
  std::uint64_t setup_start = 0;
  bool setup_armed = false;
  std::uint64_t armed_epoch = 0;
  std::string last_identity;
  bool settings_accepted = false;
  std::uint64_t settings_at = 0;
  // The epoch the last loss sample was taken in; a sample right after a change is skipped.
  std::uint64_t loss_epoch = 0;
};

// The process's one object.
TelemetryApi& telemetry_api();

// Installs the telemetry object (null: none) with the start-up state read from the data folder.
void telemetry_api_start(TelemetryApi& api, const std::string& dir, std::unique_ptr<Telemetry> telemetry,
                         const kvos::Clock* clock = &kvos::system_clock());
// Ends the object after its exit flush (now in tick seconds); nothing when there is none.
void telemetry_api_finish(TelemetryApi& api, std::int64_t now_s);

// KORVANEL_TELEMETRY_SERVER-style text "https://host[:port]" into an endpoint; false for anything
// else (another scheme, a path, an empty host).
bool telemetry_endpoint_parse(std::string_view text, Endpoint& out);

std::pair<int, std::string> api_telemetry(TelemetryApi& api, std::string_view method, std::string_view body);
// With the telemetry lock held.
std::string telemetry_choice_json(const TelemetryApi& api);
// Takes the lock: the choice JSON for the panel's state, empty without a telemetry object.
std::string telemetry_state_member(TelemetryApi& api);

std::string telemetry_status_fields(TelemetryApi& api, std::string_view poll, const std::string& identity);
void telemetry_setup_done(TelemetryApi& api, std::int64_t seconds);
// The panel's sync test started: first-setup timing is armed while sharing is on.
void telemetry_setup_arm(TelemetryApi& api);
// A panel status found the armed sync test passed.
void telemetry_setup_passed(TelemetryApi& api);

// telemetry.settings: true when accepted (the caller raises the panel window's prompt).
bool telemetry_settings_request(TelemetryApi& api, bool panel_running);
// telemetry.id: the id, empty without one.
std::string telemetry_link_id(TelemetryApi& api);
// telemetry.forget: (ok, old id).
std::pair<bool, std::string> telemetry_link_forget(TelemetryApi& api);

// The media loop's once-a-second loss sample. The feed loop must never wait for the panel's file
// writes, so a busy lock skips this second's sample.
void telemetry_loss_sample(TelemetryApi& api, double loss_pct);

}  // namespace kvtel
