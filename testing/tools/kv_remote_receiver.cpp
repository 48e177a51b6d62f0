// The receiver with its Remote switch on, for the tests of the Remote lanes: the same program as
// Korvanel in every other respect. It makes one invite at start and writes it owner-only to the
// file named by its first two arguments ("--invite-file PATH"); every further argument is the
// receiver's own.
#include <cstring>
#include <string>
#include <vector>

#include "receiver/app/receiver_main.h"

int main(int argc, char** argv) {
  std::vector<const char*> rest;
  rest.push_back(argv[0]);
  kvrx::RemoteStart& start = kvrx::remote_start();
  start.remote_switch = true;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--invite-file") == 0 && i + 1 < argc) {
      start.invite_file = argv[++i];
      continue;
    }
    rest.push_back(argv[i]);
  }
  return kvrx::receiver_main(kvrx::wide_args(static_cast<int>(rest.size()), rest.data()), false);
}
