// Helper program for the protected-storage tests: protects or unprotects in a process of its own,
// optionally as another user, so that tests can race key creation across processes and check
// that another user's blobs do not open.
//
//   kv_protect_tool [--uid N] protect START_MS OUT TEXT   at Unix time START_MS (ms) protects TEXT,
//                                                          writes the blob to OUT, prints "ok"
//   kv_protect_tool [--uid N] unprotect IN                 prints "opened TEXT" or "refused"
// --uid N switches to user N (group N) first; only root can do that.
#ifndef _WIN32
#include <grp.h>
#include <unistd.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/protect.h"
#include "receiver/core/text.h"

int main(int argc, char** argv) {
  int at = 1;
#ifndef _WIN32
  if (argc > 3 && std::string(argv[1]) == "--uid") {
    const auto id = static_cast<unsigned>(std::atoi(argv[2]));
    if (setgroups(0, nullptr) != 0 || setgid(id) != 0 || setuid(id) != 0) {
      std::printf("cannot switch user\n");
      return 2;
    }
    at = 3;
  }
#endif
  if (argc - at < 1) return 2;
  const std::string cmd = argv[at];
  if (cmd == "protect" && argc - at == 4) {
    const long long start = std::atoll(argv[at + 1]);
    while (kvcore::unix_millis() < start) {
    }
    std::string blob;
    if (!kvos::protect("Korvanel pairing", argv[at + 3], &blob)) {
      std::printf("failed\n");
      return 1;
    }
    std::ofstream(argv[at + 2], std::ios::binary) << blob;
    std::printf("ok\n");
    return 0;
  }
  if (cmd == "unprotect" && argc - at == 2) {
    std::ifstream in(argv[at + 1], std::ios::binary);
    const std::string blob((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string plain;
    if (!kvos::unprotect(blob, &plain)) {
      std::printf("refused\n");
      return 0;
    }
    std::printf("opened %s\n", plain.c_str());
    return 0;
  }
  return 2;
}
