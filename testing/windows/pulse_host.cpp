// The test sound server for a Windows test program under Wine: its folder is the one that the
// program's own run (testing/windows/own_run.cpp) points PULSE_SERVER into.
#include "testing/pulse_host.h"

#include <filesystem>

#include "testing/windows/own_run.h"
#include "testing/windows/wine_unix.h"

namespace kvtest::pulse_host {

bool server_suite(const char* suite) { return own_run::for_suite(suite); }

std::string unavailable() {
  if (!wine::available()) return "the test sound server is a Linux PulseAudio that only a run under Wine can start";
  if (own_run::folder().empty()) return "this run has no sound server address of its own (it only lists tests)";
  return {};
}

std::string server_folder(const TempDir&, const std::string& name) {
  // The folder PULSE_SERVER of this run points into, whatever TempDir the server has.
  const std::string path = own_run::folder() + "/" + name;
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::u8path(path), ec);
  return ec ? std::string() : wine::unix_path(path);
}

std::string peer_path(const std::string& path) { return wine::unix_path(path); }

bool peer_exists(const std::string& peer_path) { return wine::spawn({"/usr/bin/test", "-e", peer_path}, true) == 0; }

bool float_bridge() { return true; }

}  // namespace kvtest::pulse_host
