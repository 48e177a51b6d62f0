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

// The same for a call that returns a value to OBS: `fallback` (null, 0, false) when the body throws,
// so that OBS sees a call that did nothing (a create that returns null makes OBS refuse the source).
template <class T, class Body>
T at_obs_boundary_or(T fallback, const char* prefix, const char* where, Body&& body) noexcept {
  T result = fallback;
  at_obs_boundary(prefix, where, [&] { result = std::forward<Body>(body)(); });
  return result;
}

// The receiver module's calls from OBS, under its own log prefix.
template <class Body>
void from_obs(const char* where, Body&& body) noexcept {
  at_obs_boundary(kLogPrefix, where, std::forward<Body>(body));
}

template <class T, class Body>
T from_obs_or(T fallback, const char* where, Body&& body) noexcept {
  return at_obs_boundary_or(fallback, kLogPrefix, where, std::forward<Body>(body));
}

}  // namespace kvplugin
