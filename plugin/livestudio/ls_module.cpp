/*
 * Binds the plug-in core's hooks to one engine and one OBS host, both built on first use and never
 * destroyed; load gives the host its frontend and folder before it touches the engine.
 */
#include "plugin/livestudio/ls_module.h"

namespace kvls_obs {
namespace {

void load(kvplugin::Module& m, const std::string& config_dir) {
  obs_host().attach(m.frontend, config_dir);
  live_studio().task_flag_clear();
}

void event(int event) { live_studio().frontend_event(event); }
kvplugin::FeatureAnswer command(std::string_view rest) { return live_studio().command(rest); }
void tick() { live_studio().task_tick(); }
void unload() { live_studio().worker_stop(); }

}  // namespace

ObsHost& obs_host() {
  static ObsHost* host = new ObsHost;  // outlives unload, as the module's tasks may
  return *host;
}

kvls::LiveStudio& live_studio() {
  // Whichever accessor runs first, the host exists before the engine, whose constructor takes it.
  static kvls::LiveStudio* engine = new kvls::LiveStudio(obs_host());
  return *engine;
}

void ls_task_queue() { live_studio().task_queue(); }

const kvplugin::LiveStudioHooks& live_studio_hooks() {
  static const kvplugin::LiveStudioHooks hooks{load, event, command, tick, unload};
  return hooks;
}

}  // namespace kvls_obs
