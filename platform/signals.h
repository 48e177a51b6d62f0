#pragma once
// Console and termination signals (Ctrl+C, the terminal closing, a polite kill) turned into one
// stop flag. The handler only stores into the flag, so it is safe in any signal context.
#include <atomic>

namespace kvos {

// Routes SIGINT, SIGTERM and SIGHUP to `flag` (set true) for the rest of the process. False when
// the handlers could not be installed.
bool route_stop_signals(std::atomic<bool>* flag);

// Asks another process to stop the way a terminal or service manager would (SIGTERM).
bool ask_process_to_stop(int pid);

}  // namespace kvos
