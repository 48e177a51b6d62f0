#pragma once
// Every call OBS makes into a module (entry points, proc handlers, menu actions, frontend events,
// hotkeys, tasks, signals, draw callbacks) runs its body through `at_obs_boundary`: no C++ exception
// may leave the module into OBS, which is C (and on Windows built by another compiler with another
// C runtime), where unwinding is undefined. A throw is logged and the call returns as if it did nothing.
#include <exception>
#include <utility>

#include "plugin/core/plugin_log.h"

namespace kvplugin {

void log_boundary_failure(const char* prefix, const char* where, const char* what);

template <class Body>
void at_obs_boundary(const char* prefix, const char* where, Body&& body) noexcept {
  try {
    std::forward<Body>(body)();
  } catch (const std::exception& e) {
    log_boundary_failure(prefix, where, e.what());
  } catch (...) {
    log_boundary_failure(prefix, where, "an unknown error");
  }
}

}  // namespace kvplugin
