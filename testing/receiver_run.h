#pragma once
// A test's own run of the receiver program: where its data folder is and what every such run is
// given on this system.
#include <string>
#include <vector>

namespace kvtest {

// The environment entries that put a receiver's data, config and runtime folders in `dir`. On
// Windows there are none: the data folder is the shell's LocalAppData, which no variable moves,
// so a test that needs a data folder of its own runs in a Wine prefix of its own.
std::vector<std::string> receiver_folder_env(const std::string& dir);
// The data folder of a receiver started with receiver_folder_env(dir).
std::string receiver_data_dir(const std::string& dir);
// Ends what a test's receivers left in the data folder of `dir` once the test is done with it. On
// Linux the folder goes with `dir`; on Windows the test's own LocalAppData\Korvanel is removed, so
// that the next receiver of the same test starts afresh as it does on Linux.
void remove_receiver_data(const std::string& dir);
// The Desktop of a receiver started with receiver_folder_env(dir), made a folder of the test's own
// (`dir`/Desk) for the life of the holder: on Linux the XDG user-dirs file in `dir` names it; on
// Windows the user's shell folder setting does (the test runs in a Wine prefix of its own, whose
// Desktop would otherwise be the Unix home folder), and the old setting comes back at the end.
class ReceiverDesktop {
 public:
  explicit ReceiverDesktop(const std::string& dir);
  ~ReceiverDesktop();
  ReceiverDesktop(const ReceiverDesktop&) = delete;
  ReceiverDesktop& operator=(const ReceiverDesktop&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_, old_;
  bool had_old_ = false;
};

// The options every test run of the receiver takes here: on Windows, the build's FFmpeg folder
// (KV_FFMPEG_DIR), where OBS's own would be on a user's PC.
std::vector<std::string> receiver_test_args();

}  // namespace kvtest
