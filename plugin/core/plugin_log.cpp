#include "plugin/core/plugin_log.h"

#include <cstdarg>
#include <cstdio>

namespace kvplugin {

void plugin_log_at(int level, const char* format, ...) {
  char line[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  // The text goes through "%s" so that a '%' in a name or a path is never read as a format.
  blog(level, "%s%s", kLogPrefix, line);
}

}  // namespace kvplugin
