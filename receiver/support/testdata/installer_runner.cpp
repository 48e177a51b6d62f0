// The update tests' stand-in for the installer's start on Windows: writes its arguments one a line
// into KV_RUNNER_DIR/args.txt, then the SHA-256 of the file its first argument names (the checked
// installer, read through the path the receiver holds open), and ends with the exit code that
// KV_RUNNER_DIR/exit.txt holds.
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "receiver/core/sha.h"

int main(int argc, char** argv) {
  const char* dir = std::getenv("KV_RUNNER_DIR");
  if (!dir || argc < 2) return 125;
  const std::string folder = dir;
  std::ofstream out(folder + "/args.txt", std::ios::binary | std::ios::trunc);
  for (int i = 1; i < argc; ++i) out << argv[i] << '\n';
  std::ifstream in(argv[1], std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  out << (in || in.eof() ? kvcore::sha256_soft_hex(bytes.data(), bytes.size()) : std::string("unreadable")) << '\n';
  out.close();
  std::ifstream code_file(folder + "/exit.txt");
  int code = 1;
  code_file >> code;
  return code;
}
