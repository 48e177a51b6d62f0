#pragma once
// The supervisor thread "korvanel-obsstate": every 250 ms it watches the receiver's feed block,
// takes the receiver's requests from it and hands them to OBS's UI thread, and hands the
// live-state publisher to the UI thread; it also restarts the receiver when it stops.
#include <cstdint>

namespace kvplugin {

struct Module;

inline constexpr int kSupervisorPeriodMs = 250;
inline constexpr std::uint64_t kTickNs = 240'000'000ull;
inline constexpr std::int64_t kFeedQuietNs = 5'000'000'000ll;

// Starts the thread; false when it could not be created.
bool supervisor_start(Module& m);
// Asks the thread to stop and joins it; returns at once when it does not run.
void supervisor_stop_join(Module& m);

// Queues one publish on OBS's UI thread unless one is pending already.
void queue_live_state_publish(Module& m);

}  // namespace kvplugin
