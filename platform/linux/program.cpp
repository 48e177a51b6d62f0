#include "platform/program.h"

#include <cstdlib>

#include <unistd.h>

#include <vector>

#include "platform/known_folders.h"

namespace kvos {

std::string current_program_path() {
  std::vector<char> buf(4096);
  for (;;) {
    const ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return {};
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

std::optional<std::string> expand_environment(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t open = text.find('%', i);
    if (open == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, open - i));
    const std::size_t close = text.find('%', open + 1);
    if (close == std::string_view::npos) {
      out.append(text.substr(open));
      break;
    }
    const std::string name(text.substr(open + 1, close - open - 1));
    const char* value = name.empty() ? nullptr : std::getenv(name.c_str());
    if (value) {
      out.append(value);
      i = close + 1;
    } else {
      // Not a variable: the first "%" is kept and the second may open the next name.
      out.push_back('%');
      i = open + 1;
      out.append(text.substr(i, close - i));
      i = close;
    }
    if (out.size() > 32767) return std::nullopt;
  }
  if (out.size() > 32767) return std::nullopt;
  return out;
}

}  // namespace kvos
