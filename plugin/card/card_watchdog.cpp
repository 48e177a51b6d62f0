#include "plugin/card/card_watchdog.h"

#include <obs.h>

#include <chrono>
#include <system_error>

#include "platform/clock.h"
#include "plugin/core/plugin_log.h"

namespace kvcard {
namespace {

constexpr std::uint64_t kPollMs = 100;
constexpr std::uint64_t kTickMs = 2000;
constexpr int kStopWaitMs = 3000;

}  // namespace

bool CardWatchdog::start(WatchdogWork work) {
  if (thread_.joinable()) return true;
  flags_ = std::make_shared<Flags>();
  if (!work.sleep_ms) work.sleep_ms = [](std::uint64_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
  if (!work.now_ms) work.now_ms = [] { return kvos::system_clock().tick_ms(); };
  try {
    thread_ = std::thread([flags = flags_, work = std::move(work)] {
      std::uint64_t last = work.now_ms(), tick = 0;
      try {
        while (!flags->stop.load()) {
          work.sleep_ms(kPollMs);
          if (flags->stop.load()) break;
          const std::uint64_t now = work.now_ms();
          if (now - last < kTickMs) continue;
          last = now;
          if (work.tick) work.tick(tick);
          ++tick;
        }
      } catch (const std::exception& e) {
        kvplugin::plugin_log_at(LOG_WARNING, "card mode: watcher ended: %s", e.what());
      }
      flags->finished.store(true);
    });
  } catch (const std::system_error&) {
    flags_.reset();
    return false;
  }
  return true;
}

int CardWatchdog::stop() {
  if (!thread_.joinable()) return 0;
  flags_->stop.store(true);
  const auto started = std::chrono::steady_clock::now();
  const auto waited = [&] {
    return static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
  };
  while (!flags_->finished.load() && waited() < kStopWaitMs) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!flags_->finished.load())
    kvplugin::plugin_log_at(LOG_INFO, "card mode: watcher still running after %d ms: waiting for it to end", waited());
  // Joined in every case: unload frees what the thread reads, so it must be gone first.
  thread_.join();
  const int ms = waited();
  kvplugin::plugin_log_at(LOG_INFO, "card mode: watcher stopped in %d ms", ms);
  flags_.reset();
  return ms;
}

}  // namespace kvcard
