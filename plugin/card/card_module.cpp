#include "plugin/card/card_module.h"

#include "plugin/card/card_mode.h"
#include "plugin/card/card_watchdog.h"
#include "plugin/core/plugin_log.h"

namespace kvcard {
namespace {

CardWatchdog& watchdog() {
  static CardWatchdog w;
  return w;
}

void load(kvplugin::Module& m, const std::string& config_dir) {
  CardMode& mode = card_mode();
  mode.reset();
  mode.env.config_dir = config_dir;
  mode.env.clock = m.options.clock;
  mode.env.rx_block_name = m.options.rx_block_name;
  if (!watchdog().start(WatchdogWork{}))
    kvplugin::plugin_log_at(LOG_WARNING, "card mode: the card watcher could not start");
}

void event(kvplugin::Module&, int event) {
  // The sources of the scene collection exist only once OBS finished loading.
  if (event == OBS_FRONTEND_EVENT_FINISHED_LOADING) card_mode().load();
  // OBS is closing: the watcher's periodic work ends with it.
  if (event == OBS_FRONTEND_EVENT_EXIT) watchdog().stop();
}

std::string command(kvplugin::OnAirGuard& guard, std::string_view kind, const std::string& request) {
  CardMode& mode = card_mode();
  mode.env.on_air = [&guard] { return guard.snapshot(); };
  std::string reply = mode.command(kind, request);
  mode.env.on_air = nullptr;
  return reply;
}

void unload(kvplugin::Module&) {
  watchdog().stop();
  card_mode().env.on_air = nullptr;
}

}  // namespace

const kvplugin::CardHooks& card_hooks() {
  static const kvplugin::CardHooks hooks{load, event, command, unload};
  return hooks;
}

}  // namespace kvcard
