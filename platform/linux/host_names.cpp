/*
 * Reads the machine's and the user's names from the system at each call, and gives an empty string
 * when there is none.
 */
#include "platform/host_names.h"

#include <unistd.h>

#include <cstdlib>

namespace kvos {

std::string host_name() {
  char buf[256] = {};
  // The byte held back keeps a cut name zero-terminated.
  if (gethostname(buf, sizeof buf - 1) != 0) return {};
  return std::string(buf);
}

std::string computer_name() {
  std::string name = host_name();
  const std::size_t dot = name.find('.');
  // "pc.lan" becomes "pc".
  if (dot != std::string::npos) name.resize(dot);
  return name;
}

std::string user_name() {
  for (const char* var : {"USER", "LOGNAME"}) {
    const char* v = std::getenv(var);
    if (v && *v) return v;
  }
  return {};
}

}  // namespace kvos
