#pragma once
// Usage sharing in the receiver process: the telemetry object made at start-up when an endpoint
// is set (KORVANEL_TELEMETRY_SERVER; there is no built-in one), the previous run's crash counted,
// the panel's /api/telemetry route, the link's telemetry hooks, the OBS watcher that feeds it, and
// the exit flush.
#include <string>
#include <thread>

#include "receiver/link/control_session.h"

namespace kvrx {

// Makes the telemetry object (or none) and sets the panel route; true when usage sharing can run.
bool telemetry_start(const std::string& data, bool crashed_before);
// The link session's telemetry hooks: the status poll's part, telemetry.id, telemetry.forget and
// telemetry.settings.
void telemetry_attach(kvlink::SessionServices& services);
// The OBS watcher, which runs only while there is a telemetry object; an empty thread otherwise.
std::thread start_obs_watcher(double deadline);
// The feed was lost (the status monitor counted it).
void telemetry_feed_lost();
// The media loop's per-second loss share.
void telemetry_loss(double share);
// The exit flush: at most one record leaves, within 3 s.
void telemetry_finish();

}  // namespace kvrx
