#pragma once
// Whether now is a safe moment to update: never while OBS streams or records, while the gaming
// PC's feed arrives or the recorder writes, nor while a game's anti-cheat guard runs.
#include <cstdint>
#include <functional>
#include <string_view>

namespace kvsupport {

// The anti-cheat services asked about, in this order.
inline constexpr const char* k_anti_cheat_services[] = {
    "EasyAntiCheat_EOS", "EasyAntiCheat", "BEService", "vgc",       "FACEIT",   "FACEITService", "EAAntiCheatService",
    "ESEADriver2",       "mhyprot2",      "GameGuard", "xhunter1", "PnkBstrA", "PnkBstrB"};

enum class ServiceState {
  absent,        // no such service on this PC
  stopped,
  active,        // running, paused, starting or stopping
  query_failed,  // it exists but its state could not be read
  no_access,     // it could not be opened for another reason than not existing
};
// Asks the service manager about one service; `manager_ok` false means no manager could be asked.
struct ServiceTable {
  bool manager_ok = true;
  std::function<ServiceState(std::string_view name)> query;
};
// The table this program asks: this system has no such services, so every one is absent. Tests
// put their own in its place.
ServiceTable& anti_cheat_services();

// "game", "unknown_safety" or null.
const char* anti_cheat_reason(const ServiceTable& table);

// What the safety decision looks at, read by the caller.
struct SafetyInputs {
  bool obs_block = false;      // OBS's live-state block exists and carries its magic
  bool obs_settled = false;    // its header was read without a writer in between
  std::uint64_t obs_publish_ns = 0, now_ns = 0;  // monotonic
  bool obs_live = false;       // streaming, recording or reconnecting
  bool feed_receiving = false;
  bool recorder_busy = false;  // recording or finishing a recording
};
// The first reason in order ("live_or_recording", "unknown_safety", "sending_or_capture", "game"),
// or null when it is safe.
const char* update_safety_from(const SafetyInputs& in, const ServiceTable& services);

}  // namespace kvsupport
