#pragma once
// Capture card mode's part of the module's life: its state at load, card.json at the end of OBS's
// loading, its commands through the receiver's requests.
#include "plugin/core/module_entry.h"

namespace kvcard {

const kvplugin::CardHooks& card_hooks();

}  // namespace kvcard
