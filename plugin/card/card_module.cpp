#include "plugin/card/card_module.h"

#include "platform/clock.h"
#include "plugin/card/card_follow.h"
#include "plugin/card/card_mode.h"
#include "plugin/card/card_watchdog.h"
#include "plugin/core/plugin_log.h"
#include "plugin/core/request_handler.h"

namespace kvcard {
namespace {

CardWatchdog& watchdog() {
  static CardWatchdog w;
  return w;
}

// OBS's on-air state as the request handler's guard sees it (OBS's UI thread).
kvplugin::OnAirSnapshot on_air_now() {
  kvplugin::RequestServices* services = kvplugin::request_services();
  return services && services->guard ? services->guard->snapshot() : kvplugin::OnAirSnapshot{};
}

void load(kvplugin::Module& m, const std::string& config_dir) {
  CardMode& mode = card_mode();
  mode.reset();
  mode.closing.store(false);
  mode.env.config_dir = config_dir;
  mode.env.clock = m.options.clock;
  mode.env.rx_block_name = m.options.rx_block_name;
  mode.env.on_air = on_air_now;
  mode.env.sleep_ms = [](std::uint32_t ms) { kvos::sleep_ms(ms); };
  WatchdogWork work;
  work.tick = [](std::uint64_t tick) { card_mode().watchdog_tick(tick); };
  if (!watchdog().start(std::move(work)))
    kvplugin::plugin_log_at(LOG_WARNING, "card mode: the card watcher could not start");
}

void event(kvplugin::Module&, int event) {
  CardMode& mode = card_mode();
  card_frontend_event(mode, event);
  if (event == OBS_FRONTEND_EVENT_EXIT || event == OBS_FRONTEND_EVENT_SCRIPTING_SHUTDOWN) {
    // OBS is closing: the watcher's periodic work ends with it.
    watchdog().stop();
    if (mode.dirty.exchange(0)) mode.save();
  }
}

std::string command(kvplugin::OnAirGuard& guard, std::string_view kind, const std::string& request) {
  CardMode& mode = card_mode();
  // The guard the request came with is the one the commands see.
  mode.env.on_air = [&guard] { return guard.snapshot(); };
  std::string reply = mode.command(kind, request);
  mode.env.on_air = on_air_now;
  return reply;
}

void unload(kvplugin::Module&) {
  CardMode& mode = card_mode();
  watchdog().stop();
  card_check_cancel(mode, "OBS is closing", true, 0);
  if (mode.dirty.exchange(0)) mode.save();
  mode.env.on_air = nullptr;
}

}  // namespace

const kvplugin::CardHooks& card_hooks() {
  static const kvplugin::CardHooks hooks{load, event, command, unload};
  return hooks;
}

}  // namespace kvcard
