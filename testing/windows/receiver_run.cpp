#include "testing/receiver_run.h"

#include <cstdlib>
#include <filesystem>

#include "platform/known_folders.h"
#include "testing/child.h"

namespace kvtest {

std::vector<std::string> receiver_folder_env(const std::string&) { return {}; }

std::string receiver_data_dir(const std::string&) {
  return kvos::known_folder(kvos::KnownFolder::local_app_data) + "/Korvanel";
}

void remove_receiver_data(const std::string& dir) {
  std::error_code ec;
  std::filesystem::remove_all(std::filesystem::u8path(receiver_data_dir(dir)), ec);
}

std::vector<std::string> receiver_test_args() {
  const char* dir = std::getenv("KV_FFMPEG_DIR");
  if (dir && *dir) return {"--ffmpeg-dir", dir};
  // The build's FFmpeg folder (tests/windows/CMakeLists.txt); a build folder that CTest gives as a
  // Unix path is on Wine's drive Z:.
  std::string folder = build_dir() + "/ffmpeg";
  if (folder.front() == '/') folder = "Z:" + folder;
  return {"--ffmpeg-dir", folder};
}

}  // namespace kvtest
