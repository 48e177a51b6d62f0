// Stand-in receiver for the launcher tests: behaves at its edges as the receiver program does.
//
//   kv_fake_receiver --ui [--from-obs] [--ffmpeg-dir DIR] --name NAME [--crash] [--ignore-stop] [--pid-file PATH]
//
// Takes the running lock of NAME (exits 3 when it is busy), creates its stop event, prints
// "fake receiver <pid> ffmpeg <DIR> from-obs <0|1>" on standard output and "fake receiver stderr" on standard
// error, then waits for the stop event and prints "fake receiver stopping". --crash ends it at once
// with exit code 7 after the lines; --ignore-stop leaves the event out (it must be killed).
// --pid-file writes its process id there first (for tests that look for it after its parent died).
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/clock.h"
#include "platform/named_objects.h"

int main(int argc, char** argv) {
  std::string name, ffmpeg, pid_file;
  bool crash = false, ignore_stop = false, ui = false, from_obs = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--ui") ui = true;
    else if (a == "--from-obs") from_obs = true;
    else if (a == "--ffmpeg-dir" && i + 1 < argc) ffmpeg = argv[++i];
    else if (a == "--name" && i + 1 < argc) name = argv[++i];
    else if (a == "--pid-file" && i + 1 < argc) pid_file = argv[++i];
    else if (a == "--crash") crash = true;
    else if (a == "--ignore-stop") ignore_stop = true;
    else return 2;
  }
  if (!ui || name.empty()) return 2;
  if (!pid_file.empty()) {
    if (FILE* f = std::fopen(pid_file.c_str(), "w")) {
      std::fprintf(f, "%d\n", static_cast<int>(getpid()));
      std::fclose(f);
    }
  }
  kvos::NamedLock lock = kvos::NamedLock::acquire("Local\\KorvanelReceiverRunning-" + name, 0);
  if (!lock) return 3;
  kvos::NamedEvent stop;
  if (!ignore_stop)
    stop = kvos::NamedEvent::create("Local\\KorvanelReceiverStop-" + std::to_string(getpid()), true);
  std::printf("fake receiver %d ffmpeg %s from-obs %d\n", static_cast<int>(getpid()), ffmpeg.c_str(), from_obs ? 1 : 0);
  std::fflush(stdout);
  std::fprintf(stderr, "fake receiver stderr\n");
  std::fflush(stderr);
  if (crash) return 7;
  if (ignore_stop || !stop) {
    for (;;) kvos::sleep_ms(1000);
  }
  stop.wait(-1);
  std::printf("fake receiver stopping\n");
  return 0;
}
