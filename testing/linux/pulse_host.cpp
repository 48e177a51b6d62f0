#include "testing/pulse_host.h"

#include <filesystem>

namespace kvtest::pulse_host {

bool server_suite(const char*) { return true; }

std::string unavailable() { return {}; }

std::string server_folder(const TempDir& dir, const std::string& name) {
  const std::string path = dir.file(name);
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  return ec ? std::string() : path;
}

std::string peer_path(const std::string& path) { return path; }

bool peer_exists(const std::string& peer_path) { return exists(peer_path); }

bool float_bridge() { return false; }

}  // namespace kvtest::pulse_host
