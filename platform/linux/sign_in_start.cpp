#include "platform/sign_in_start.h"

namespace kvos {

// Desktops here speak of autostart at sign-in (the XDG autostart folder), not of a Run key.
const char* sign_in_start_name() { return "Start at sign-in"; }

// tools/install.sh puts the copy into the user's OBS plug-in folder.
const char* sign_in_start_installed_only() {
  return "Start at sign-in is only for Korvanel installed with tools/install.sh (the copy OBS starts).";
}

}  // namespace kvos
