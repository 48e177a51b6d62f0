#pragma once
// The receivers a restart starts: restart supervision spawns them outside the test's own children,
// so a test finds them by name, ends them through their own stop event and leaves none behind.
#include <string>
#include <vector>

namespace kvtest {

// The processes besides `except` whose command line names this receiver (`--name NAME`).
std::vector<int> receivers_named(const std::string& name, int except);
// The process has ended (or only waits to be reaped).
bool process_gone(int pid);
// Whether a command line (its words joined by blanks) starts a receiver of this name.
bool names_receiver(const std::string& command_line, const std::string& name);
// Ends a receiver through its own stop event, as a second start of it would; true once it is gone.
bool stop_receiver(int pid);
// Waits, in 50 ms steps, until `done` holds or `timeout_ms` has passed.
template <typename F>
bool wait_until_true(F done, int timeout_ms);

// Whatever happens to the test, no successor of that receiver outlives it.
struct SuccessorsEnded {
  std::string name;
  int first_pid = 0;
  ~SuccessorsEnded() {
    for (int pid : receivers_named(name, first_pid)) stop_receiver(pid);
  }
};

}  // namespace kvtest

#include <chrono>
#include <thread>

namespace kvtest {

template <typename F>
bool wait_until_true(F done, int timeout_ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

}  // namespace kvtest
