#pragma once
// Where this program and its installed copy live.
#include <optional>
#include <string>
#include <string_view>

namespace kvos {

// The running program's own file path, or the empty text when the system cannot tell.
std::string current_program_path();

// The file name a program called `base` has on this system ("base" on Linux, "base.exe" on Windows).
std::string program_file_name(const std::string& base);

// The folder of a file path of this system (cut at its last separator), empty when it has none.
std::string folder_of_path(const std::string& path);

// The receiver copy that the OBS plug-in installs (in the plug-in's data folder, where the plug-in
// looks for it), the only copy allowed to start at sign-in: the user's OBS plug-in folder + "/korvanel-receiver/data/bin/kv_receiver", that is
// $XDG_CONFIG_HOME/obs-studio/plugins/korvanel-receiver/data/bin/kv_receiver (~/.config when the
// variable is unset). Empty when the user's settings folder cannot be named.
std::string installed_receiver_path();

// The program copy a user installs for themselves: the user's own programs folder
// ~/.local/bin + "/Korvanel". Empty when the home folder cannot be named.
std::string installed_program_path();

// The text with every "%NAME%" replaced by that environment variable's value; a name that is not
// set, and a lone "%", stay as written. Nullopt when the result would pass 32,767 characters.
std::optional<std::string> expand_environment(std::string_view text);

}  // namespace kvos
