#pragma once
// Folders the system keeps its files in, as native paths of this host.
#include <string>

namespace kvos {

enum class KnownFolder {
  local_app_data,   // per-user application data (the data folder lives below it)
  user_config,      // per-user settings of applications (OBS keeps its settings below it)
  program_data,     // machine-wide application data
  desktop,          // the user's desktop
  runtime,          // per-user runtime folder for locks and sockets (empty unless a folder of this user)
  home,             // the user's home folder
  user_temp,        // the user's temporary folder (on Linux the runtime folder, a tmpfs of this user's own)
};

// The folder's native path without a trailing separator, or the empty text when this host cannot
// name it. The folder is not created here.
std::string known_folder(KnownFolder which);

// The per-user application data folder as this user's environment names it, for what must sit in
// the folder the user's own session names: on Windows the LOCALAPPDATA variable, 1 to 243
// characters (a longer one leaves no room within MAX_PATH for the files below it), else empty; on
// Linux the same as known_folder(KnownFolder::local_app_data).
std::string local_app_data_of_environment();

}  // namespace kvos
