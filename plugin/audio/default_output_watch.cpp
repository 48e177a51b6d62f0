/*
 * Counts changes of the default sound output in an atomic that the platform watch's callback
 * raises and readers load without a lock. The mutex guards only the watch pointer, which is
 * non-null exactly while a started watch is held.
 */
#include "plugin/audio/default_output_watch.h"

#include <atomic>
#include <memory>
#include <mutex>

#include "platform/default_output_watch.h"
#include "plugin/core/event_log.h"

namespace kvaudio {
namespace {

std::atomic<std::uint32_t> g_changes{0};
std::mutex g_lock;
std::unique_ptr<kvos::DefaultOutputWatch> g_watch;

}  // namespace

std::uint32_t default_output_changes() { return g_changes.load(); }

bool default_output_watch_start() {
  std::lock_guard<std::mutex> lock(g_lock);
  if (g_watch) return true;
  auto watch = std::make_unique<kvos::DefaultOutputWatch>([] { g_changes.fetch_add(1); });
  if (!watch->start()) {
    kvplugin::plugin_log("sound: no sound server answered; changes of the default output are not counted");
    return false;
  }
  // Kept only once started, so a failed start leaves null and a later call tries again.
  g_watch = std::move(watch);
  return true;
}

void default_output_watch_stop() {
  std::unique_ptr<kvos::DefaultOutputWatch> watch;
  {
    std::lock_guard<std::mutex> lock(g_lock);
    // Moved out here and stopped after the lock is released; a second stop finds null.
    watch = std::move(g_watch);
  }
  if (watch) watch->stop();
}

bool default_output_watch_running() {
  std::lock_guard<std::mutex> lock(g_lock);
  return g_watch != nullptr;
}

}  // namespace kvaudio
