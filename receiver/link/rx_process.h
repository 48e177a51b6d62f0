#pragma once
// What the link, the control server and the network choice use of the receiver process. The
// process's start-up owns these values; this library only reads and sets them as described here.
#include <atomic>
#include <cstdint>

namespace kvrx {

// Set once when the receiver begins to stop and never cleared; every loop of the link polls it.
// The control server sets it when it cannot listen.
extern std::atomic<bool> stop_requested;
// Raised right after the panel's accept thread has started, lowered when the receiver begins to
// stop (the telemetry prompt waits for it).
extern std::atomic<bool> panel_up;
// Read by restart supervision when the receiver stops.
extern std::atomic<bool> restart_requested;
// The "--no-save" option: nothing of the link's files is written to (or deleted from) the data
// folder; the pairing files are not read either.
extern std::atomic<bool> no_save;

// Writes "startup +%lld ms: %s" (milliseconds since the process started) the first time a step
// (bit 0 to 31) is marked; later marks of the same step do nothing.
void startup_mark_once(unsigned step, const char* text);
inline constexpr unsigned startup_step_control_listening = 8;
inline constexpr unsigned startup_step_first_login = 9;

}  // namespace kvrx
