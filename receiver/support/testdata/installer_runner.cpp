// The update tests' stand-in for the installer's start on Windows: writes its arguments one a line
// into KV_RUNNER_DIR/args.txt, then the SHA-256 of the file its first argument names (the checked
// installer, read through the path the receiver holds open), and ends with the exit code that
// KV_RUNNER_DIR/exit.txt holds. While KV_RUNNER_DIR/wait is there it ends only once the test made
// KV_RUNNER_DIR/go, as an installer does that waits for the program to close.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <thread>

#include "receiver/core/sha.h"

int main(int argc, char** argv) {
  const char* dir = std::getenv("KV_RUNNER_DIR");
  if (!dir || argc < 2) return 125;
  const std::string folder = dir;
  std::string text;
  for (int i = 1; i < argc; ++i) text += std::string(argv[i]) + '\n';
  {
    std::ifstream in(argv[1], std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    text += (in || in.eof() ? kvcore::sha256_soft_hex(bytes.data(), bytes.size()) : std::string("unreadable")) + '\n';
  }
  // Written under another name first, as a test may read args.txt as soon as it is there; where
  // the old one cannot be replaced (a test still holds it open) it is written over instead.
  std::error_code ec;
  std::ofstream(folder + "/args.tmp", std::ios::binary | std::ios::trunc) << text;
  std::filesystem::remove(folder + "/args.txt", ec);
  std::filesystem::rename(folder + "/args.tmp", folder + "/args.txt", ec);
  if (ec) {
    std::ofstream(folder + "/args.txt", std::ios::binary | std::ios::trunc) << text;
    std::filesystem::remove(folder + "/args.tmp", ec);
  }
  // Bounded, so that a test that failed before its "go" leaves no runner behind for long.
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  while (std::filesystem::exists(folder + "/wait", ec) && !std::filesystem::exists(folder + "/go", ec) &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::ifstream code_file(folder + "/exit.txt");
  int code = 1;
  code_file >> code;
  return code;
}
