/*
 * Turns readings the caller has already taken into a reason to hold an update back, or null. OBS
 * is judged first, then the feed and the recorder; the services are asked only when none of these
 * objects.
 */
#include "receiver/support/update_safety.h"

namespace kvsupport {

ServiceTable& anti_cheat_services() {
  static ServiceTable table{true, [](std::string_view) { return ServiceState::absent; }};
  return table;
}

const char* anti_cheat_reason(const ServiceTable& table) {
  if (!table.manager_ok || !table.query) return "unknown_safety";
  bool uncertain = false;
  for (const char* name : k_anti_cheat_services) {
    switch (table.query(name)) {
      case ServiceState::active: return "game";
      case ServiceState::query_failed:
      // The loop goes on, because an active service later in the list outranks an uncertain one.
      case ServiceState::no_access: uncertain = true; break;
      case ServiceState::absent:
      case ServiceState::stopped: break;
    }
  }
  return uncertain ? "unknown_safety" : nullptr;
}

const char* update_safety_from(const SafetyInputs& in, const ServiceTable& services) {
  constexpr std::uint64_t kOld = 3'000'000'000ull, kAhead = 1'000'000'000ull;
  if (in.obs_block) {
    // Taking the earlier time from the later keeps the unsigned difference from wrapping.
    const bool stale = in.now_ns > in.obs_publish_ns ? in.now_ns - in.obs_publish_ns > kOld
                                                     : in.obs_publish_ns - in.now_ns > kAhead;
    if (!in.obs_settled || stale) return "unknown_safety";
    if (in.obs_live) return "live_or_recording";
  }
  if (in.feed_receiving || in.recorder_busy) return "sending_or_capture";
  return anti_cheat_reason(services);
}

}  // namespace kvsupport
