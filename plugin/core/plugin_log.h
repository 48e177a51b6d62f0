#pragma once
// The plug-in's plain log lines go to OBS's log, each with the "[korvanel] " prefix so that they can
// be found among OBS's own, at the level the caller gives. Event lines, numbered and kept for the
// report, go through plugin_log (event_log.h).
#include <util/base.h>

#include <cstdarg>

namespace kvplugin {

inline constexpr char kLogPrefix[] = "[korvanel] ";

// printf-style; `level` is one of OBS's LOG_ERROR, LOG_WARNING, LOG_INFO, LOG_DEBUG.
void plugin_log_at(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The same with another module's prefix (the projector's "[korvanel-projector] ").
void plugin_log_prefixed(int level, const char* prefix, const char* format, va_list args)
    __attribute__((format(printf, 3, 0)));

}  // namespace kvplugin
