// OBS's entry points of the korvanel-receiver module; the plug-in itself lives in plugin/core.
#include <obs-module.h>

#include "plugin/audio/audio_items.h"
#include "plugin/audio/audio_module.h"
#include "plugin/card/card_module.h"
#include "plugin/core/frontend.h"
#include "plugin/core/module_entry.h"
#include "plugin/core/obs_boundary.h"
#include "plugin/editor/editor_module.h"
#include "plugin/module/dongle_hooks.h"
#include "plugin/livestudio/ls_module.h"
#include "plugin/music/music_check.h"
#include "plugin/dongle/dongle_commands.h"
#include "plugin/dongle/dongle_module.h"
#include "plugin/sources/app_sources.h"
#include "plugin/sources/obs_sources.h"
#include "plugin/sources/srt_source.h"
#include "plugin/ui/slate.h"
#include "plugin/ui/report.h"
#include "plugin/ui/ui_module.h"
#include "receiver/link/network_marks.h"

namespace {

bool module_load_body() {
  // The SRT beacon goes out on the networks the receiver counts as home: the same marks and zones.
  kvnet::install_network_category_lookups();
  kvsources::register_sources();
  static const kvsources::SrtSourceHooks srt_hooks{kvui::slate_picture, kvui::save_test_report};
  kvsources::set_srt_source_hooks(&srt_hooks);
  kvsources::register_srt_sources();
  kvplugin::module().queue_app_sources.store(kvsources::app_sources_queue);
  kvplugin::module().add_app_sources.store(kvsources::app_sources_add);
  kvplugin::module().editor.store(&kvedit_obs::editor_hooks());
  kvmodule::set_dongle_hooks();
  kvplugin::module().dongle_load.store([](const char* config_path) {
    kvdongle::dongle_module_load(config_path, kvdongle::dongle_host_is_live, kvdongle::dongle_host_add_to_scene,
                                 kvplugin::module().options.clock);
  });
  kvplugin::module().dongle_unload.store(kvdongle::dongle_module_unload);
  kvplugin::module().dongle_command.store(kvdongle::dongle_link_command);
  kvplugin::module().ui.store(&kvui::ui_hooks());
  kvplugin::module().audio.store(&kvaudio::audio_hooks());
  kvplugin::module().card_hooks.store(&kvcard::card_hooks());
  kvplugin::module().music.store(&kvmusic::music_hooks());
  kvplugin::module().live_studio.store(&kvls_obs::live_studio_hooks());
  kvaudio::set_ls_task(kvls_obs::ls_task_queue);
  return kvplugin::module_load(kvplugin::obs_frontend());
}

}  // namespace

extern "C" {

MODULE_EXPORT void obs_module_set_pointer(obs_module_t* module) { kvplugin::module().handle = module; }

// The libobs API this module was built against.
MODULE_EXPORT uint32_t obs_module_ver(void) { return LIBOBS_API_VER; }

MODULE_EXPORT const char* obs_module_description(void) { return kvplugin::kModuleDescription; }

// A load that throws still answers true, as the projector does: OBS then calls unload, which takes
// down whatever the load had set up (callbacks, menus, threads) before the throw.
MODULE_EXPORT bool obs_module_load(void) { return kvplugin::from_obs_or(true, "loading the module", module_load_body); }

MODULE_EXPORT void obs_module_post_load(void) {
  kvplugin::from_obs("the module's post-load", [] { kvplugin::module_post_load(); });
}

MODULE_EXPORT void obs_module_unload(void) {
  kvplugin::from_obs("unloading the module", [] { kvplugin::module_unload(); });
}

}  // extern "C"
