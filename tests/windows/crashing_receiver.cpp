// The receiver of the test kit that crashes on cue: Korvanel's own start-up, crash handler and
// dump, with an access violation on a thread of its own once the file named by --crash-when is
// there. Built for the tests only: the program users get has no way to be made to crash.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/file.h"
#include "receiver/app/receiver_main.h"

int main(int argc, char** argv) {
  std::string trigger;
  std::vector<const char*> rest;
  for (int i = 0; i < argc; ++i) {
    if (i + 1 < argc && std::string(argv[i]) == "--crash-when") {
      trigger = argv[++i];
      continue;
    }
    rest.push_back(argv[i]);
  }
  if (!trigger.empty()) {
    std::thread([trigger] {
      kvos::FileInfo info;
      while (!kvos::path_info(trigger, false, &info)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      *static_cast<volatile int*>(nullptr) = 1;
    }).detach();
  }
  return kvrx::receiver_main(kvrx::wide_args(static_cast<int>(rest.size()), rest.data()), false);
}
