#include "plugin/core/plugin_log.h"

#include <cstdarg>
#include <cstdio>

namespace kvplugin {

void plugin_log_prefixed(int level, const char* prefix, const char* format, va_list args) {
  char line[1024];
  std::vsnprintf(line, sizeof line, format, args);
  // The text goes through "%s" so that a '%' in a name or a path is never read as a format.
  blog(level, "%s%s", prefix, line);
}

void plugin_log_at(int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  plugin_log_prefixed(level, kLogPrefix, format, args);
  va_end(args);
}

// Called from a catch handler: C text only, nothing that allocates and could throw again.
void log_boundary_failure(const char* prefix, const char* where, const char* what) {
  blog(LOG_ERROR, "%s%s failed and did nothing: %s", prefix ? prefix : kLogPrefix, where ? where : "a call from OBS",
       what ? what : "");
}

}  // namespace kvplugin
