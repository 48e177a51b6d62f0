/*
 * Works out program and folder paths as plain strings, from the /proc link to the running
 * executable and from the user's known folders; a path that can't be determined comes back as an
 * empty string.
 */
#include "platform/program.h"

#include <unistd.h>

#include <vector>

#include "platform/known_folders.h"

namespace kvos {

std::string current_program_path() {
  std::vector<char> buf(4096);
  for (;;) {
    const ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return {};
    // readlink cuts a long path silently and adds no terminator, so a result that fills the buffer
    // may be incomplete: 4096 bytes in a 4096-byte buffer means another try with 8192.
    if (static_cast<std::size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<std::size_t>(n));
    if (buf.size() >= 65536) return {};
    buf.resize(buf.size() * 2);
  }
}

std::string installed_receiver_path() {
  const std::string config = known_folder(KnownFolder::user_config);
  if (config.empty()) return {};
  return config + "/obs-studio/plugins/korvanel-receiver/data/bin/kv_receiver";
}

std::string installed_program_path() {
  const std::string home = known_folder(KnownFolder::home);
  if (home.empty()) return {};
  return home + "/.local/bin/Korvanel";
}

std::string program_file_name(const std::string& base) { return base; }

std::string folder_of_path(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

}  // namespace kvos
