#include "testing/receiver_run.h"

#include "platform/file.h"
#include "testing/temp_dir.h"

namespace kvtest {

std::vector<std::string> receiver_folder_env(const std::string& dir) {
  return {"XDG_DATA_HOME=" + dir, "XDG_CONFIG_HOME=" + dir, "XDG_RUNTIME_DIR=" + dir};
}

std::string receiver_data_dir(const std::string& dir) { return dir + "/Korvanel"; }

void remove_receiver_data(const std::string&) {}

ReceiverDesktop::ReceiverDesktop(const std::string& dir) : path_(dir + "/Desk") {
  kvos::make_dirs(path_);
  write_file(dir + "/user-dirs.dirs", "XDG_DESKTOP_DIR=\"" + path_ + "\"\n");
}

ReceiverDesktop::~ReceiverDesktop() = default;

// The system's FFmpeg is found by its library names.
std::vector<std::string> receiver_test_args() { return {}; }

}  // namespace kvtest
