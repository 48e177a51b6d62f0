#pragma once
// The plug-in's log lines go to OBS's log, each with the "[korvanel] " prefix so that they can be
// found among OBS's own.
#include <util/base.h>

namespace kvplugin {

inline constexpr char kLogPrefix[] = "[korvanel] ";

// printf-style; `level` is one of OBS's LOG_ERROR, LOG_WARNING, LOG_INFO, LOG_DEBUG.
void plugin_log(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace kvplugin
