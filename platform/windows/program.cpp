#include "platform/program.h"

#include <windows.h>

#include "platform/known_folders.h"
#include "platform/windows/wide.h"

namespace kvos {

std::string current_program_path() { return win::module_path(nullptr); }

// The plug-in installs its copy of the receiver for every user of the PC, in OBS's machine-wide
// plug-in folder below ProgramData.
std::string installed_receiver_path() {
  const std::string data = known_folder(KnownFolder::program_data);
  if (data.empty()) return {};
  return data + "\\obs-studio\\plugins\\korvanel-receiver\\data\\bin\\kv_receiver.exe";
}

// A user's own programs live in %LOCALAPPDATA%\Programs (FOLDERID_UserProgramFiles).
std::string installed_program_path() {
  const std::string local = known_folder(KnownFolder::local_app_data);
  if (local.empty()) return {};
  return local + "\\Programs\\Korvanel\\Korvanel.exe";
}

std::string program_file_name(const std::string& base) { return base + ".exe"; }

// Windows takes both separators.
std::string folder_of_path(const std::string& path) {
  const std::size_t slash = path.find_last_of("\\/");
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

}  // namespace kvos
