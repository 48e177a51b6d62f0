#include "platform/sign_in_start.h"

namespace kvos {

// Desktops here speak of autostart at sign-in (the XDG autostart folder), not of a Run key.
const char* sign_in_start_name() { return "Start at sign-in"; }

}  // namespace kvos
