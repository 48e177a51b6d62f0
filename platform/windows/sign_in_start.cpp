#include "platform/sign_in_start.h"

namespace kvos {

// Windows' own settings and the receiver's Run value speak of starting with Windows.
const char* sign_in_start_name() { return "Start with Windows"; }

// The OBS plug-in's installer puts the copy into OBS's plug-in folder; there is no install script.
const char* sign_in_start_installed_only() {
  return "Start with Windows is only for the Korvanel Receiver installed with the OBS plug-in (the copy OBS "
         "starts). Install the plug-in, then change this in the panel that OBS opens.";
}

}  // namespace kvos
