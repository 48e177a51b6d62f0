// Runs a command on a home LAN of its own, for the shell end-to-end runs: the two network
// namespaces of kvtest::HomeLan, the command inside "home" (its veth seen as a physical Ethernet
// adapter), the name of "lan" in KV_LAN_NS for the programs it starts on the other side. What
// still runs in either namespace when the command ends was started by it, and is asked to stop
// before both namespaces go.
//   kv_home_lan <router MAC> -- <program> [argument...]
// Exit: the command's; 77 with "SKIP: <why>" when namespaces cannot be made here.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/signals.h"
#include "testing/child.h"
#include "testing/home_lan.h"

namespace {

std::vector<int> pids_in(const std::string& ns) {
  std::vector<std::string> lines;
  kvtest::run_program({"/usr/sbin/ip", "netns", "pids", ns}, &lines);
  std::vector<int> pids;
  for (const std::string& line : lines)
    if (const int pid = std::atoi(line.c_str()); pid > 0) pids.push_back(pid);
  return pids;
}

// A namespace's name goes with `ip netns del`, its processes do not: they are asked to stop, and
// waited for (30 s at most) so that none outlives the run.
void stop_everything_in(const kvtest::HomeLan& lan) {
  for (int i = 0; i < 300; ++i) {
    std::vector<int> left = pids_in(lan.home_ns());
    for (int pid : pids_in(lan.lan_ns())) left.push_back(pid);
    if (left.empty()) return;
    if (i % 50 == 0)
      for (int pid : left) kvos::ask_process_to_stop(pid);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::fprintf(stderr, "kv_home_lan: processes still run in the home LAN's namespaces\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || std::string(argv[2]) != "--") {
    std::fprintf(stderr, "usage: kv_home_lan <router MAC> -- <program> [argument...]\n");
    return 2;
  }
  kvtest::HomeLan lan;
  std::string why;
  if (!lan.make(argv[1], &why)) {
    std::printf("SKIP: %s\n", why.c_str());
    return 77;
  }
  int code = 1;
  {
    kvtest::Child command(lan.in_home(std::vector<std::string>(argv + 3, argv + argc)), {"KV_LAN_NS=" + lan.lan_ns()});
    // Its output passes through line by line; a quiet spell is no end, but its exit is (a program it
    // left behind may still hold the output).
    for (;;) {
      if (std::optional<std::string> line = command.read_line(1000)) {
        std::printf("%s\n", line->c_str());
        std::fflush(stdout);
      } else if (command.output_closed() || kvtest::process_ended(command.pid())) {
        break;
      }
    }
    while ((code = command.wait(60000)) < 0) {
    }
  }
  stop_everything_in(lan);
  return code;
}
