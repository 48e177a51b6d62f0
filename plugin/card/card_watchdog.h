#pragma once
// The card watchdog: the thread that drives card mode's periodic work (every 100 ms; the game sound
// tick and the automatic card sync's queueing every 2 s).
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

namespace kvcard {

// What the watchdog does, set by card mode; the tests give their own. Empty: nothing to do.
struct WatchdogWork {
  std::function<void(std::uint64_t ms)> sleep_ms;  // the thread's pause (a real sleep when empty)
  std::function<std::uint64_t()> now_ms;           // monotonic milliseconds (the system clock when empty)
  std::function<void(std::uint64_t tick)> tick;    // every 2 s, with the tick number
};

class CardWatchdog {
 public:
  ~CardWatchdog() { stop(); }
  // Starts the thread; false (and not started) when it could not be made.
  bool start(WatchdogWork work);
  // Stops it: waits 3 s in 10 ms steps, then logs that it is still running and waits for it, so
  // that nothing it still reads is freed under it. Returns the milliseconds waited.
  int stop();
  bool started() const { return thread_.joinable(); }

 private:
  // Shared with the thread by reference count: what it touches after the stop flag.
  struct Flags {
    std::atomic<bool> stop{false};
    std::atomic<bool> finished{false};
  };
  std::shared_ptr<Flags> flags_;
  std::thread thread_;
};

}  // namespace kvcard
