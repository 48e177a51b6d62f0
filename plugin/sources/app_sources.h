#pragma once
// App sound sources in a scene: one `korvanel_dorezo_app` per app track of the gaming PC's feed,
// put beside the Gaming PC source so the user can mix each app on its own. OBS's UI thread only.
#include <obs.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "plugin/core/module_entry.h"

namespace kvsources {

using kvplugin::app_role_name;

// "Korvanel: <track>", with " (app sound)" after a track called Camera or Mic (any case) so that it
// never reads as the camera or mic source; at most 79 bytes, never cut inside a character.
std::string app_source_name(std::string_view track);

// The item named "Korvanel Play PC" whose source is a Gaming PC source, at the top of the scene or
// inside one of its groups; null when none (no new reference).
obs_sceneitem_t* find_play_pc_item(obs_scene_t* scene);

// Adds an app sound source for each app track of the default receiver's feed (with `roles_only`,
// only the role-named tracks) that the scene does not show yet; gives how many were added.
// A name that belongs to a source of another kind is left alone.
int app_sources_add(obs_scene_t* scene, bool roles_only);

// The UI task: with the Gaming PC source in the current scene, adds the role-named app sources
// there. `param` is the plug-in's kvplugin::Module.
void app_sources_task(void* param);

// Queues `app_sources_task` for the module unless the plug-in is closing or one is still pending;
// true when queued. Callers: scene and collection changes, and a change of the role-named tracks.
bool app_sources_queue(kvplugin::Module& m);

// The pending mark of the task (cleared by the task as its first step).
std::atomic<std::uint32_t>& app_sources_pending();

}  // namespace kvsources
