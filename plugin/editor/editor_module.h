#pragma once
// The scene editor host of the plug-in: one host for each module load, made with that load's
// frontend and clock and never destroyed (late callbacks find it closed), reached by the core
// through its editor hooks.
#include "plugin/core/module_entry.h"
#include "plugin/editor/editor_core.h"

namespace kvedit_obs {

// The hooks the module file hands to the core.
const kvplugin::EditorHooks& editor_hooks();
// The latest load's editor (closed after its unload), or null before the first start.
kvedit::EditorCore* editor_core();

}  // namespace kvedit_obs
