// OBS's entry points of the korvanel-projector module; the projector itself lives in projector/obs.
#include <obs-module.h>

#include "plugin/core/frontend.h"
#include "plugin/core/obs_boundary.h"
#include "projector/obs/projector_obs.h"
#include "projector/core/projector_text.h"

extern "C" {

MODULE_EXPORT void obs_module_set_pointer(obs_module_t* module) { kvproj_obs::set_module_pointer(module); }

// The libobs API this module was built against.
MODULE_EXPORT uint32_t obs_module_ver(void) { return LIBOBS_API_VER; }

MODULE_EXPORT const char* obs_module_description(void) { return kvproj_obs::kModuleDescription; }

// True in every case: a projector that could not come up says so in OBS's log, and OBS goes on.
MODULE_EXPORT bool obs_module_load(void) {
  kvplugin::at_obs_boundary(kvproj::kLogPrefix, "loading the module",
                            [] { kvproj_obs::module_load(kvplugin::obs_frontend()); });
  return true;
}

MODULE_EXPORT void obs_module_post_load(void) {}

MODULE_EXPORT void obs_module_unload(void) {
  kvplugin::at_obs_boundary(kvproj::kLogPrefix, "unloading the module", [] { kvproj_obs::module_unload(); });
}

}  // extern "C"
