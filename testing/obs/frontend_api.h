#pragma once
// OBS's frontend API (obs_frontend_*) for a module loaded in the libobs test host. Without OBS's
// window the real obs-frontend-api answers nothing and never fires events; a test program linked
// with the kv_obs_frontend_api object library defines those C functions itself, so a module it
// loads calls them here, and they are answered by the frontend the test installs (a
// kvtest::FakeFrontend, whose fire() then reaches the module's event callbacks).
#include "plugin/core/frontend.h"

namespace kvtest {

// The frontend that answers from now on; null: the answers of a frontend without OBS's window.
void set_frontend_api(kvplugin::Frontend* frontend);

}  // namespace kvtest
