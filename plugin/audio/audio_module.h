#pragma once
// What the module file plugs into the plug-in's core for OBS's sound sources: the control path's
// sound kinds, the "chan " commands, the meters' once-a-second expiry and the release at unload.
#include "plugin/core/module_entry.h"

namespace kvaudio {

const kvplugin::AudioHooks& audio_hooks();

}  // namespace kvaudio
