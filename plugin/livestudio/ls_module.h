#pragma once
// The LIVE Studio sound feature as the module runs it: one engine on the one OBS host, reached by
// the plug-in core through its hooks (load, frontend events, "ls " commands, the supervisor's
// rounds, unload) and by the panels' mute changes.
#include "plugin/core/module_entry.h"
#include "plugin/livestudio/engine.h"
#include "plugin/livestudio/obs_host.h"

namespace kvls_obs {

const kvplugin::LiveStudioHooks& live_studio_hooks();
// After a mute change from the panels: the re-check at once while the feature is on.
void ls_task_queue();

kvls::LiveStudio& live_studio();
ObsHost& obs_host();

}  // namespace kvls_obs
