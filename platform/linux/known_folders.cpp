#include "platform/known_folders.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <vector>

namespace kvos {
namespace {

std::string env_abs(const char* name) {
  const char* v = std::getenv(name);
  // Relative values are invalid by the XDG rules and would land files in the current folder.
  if (!v || v[0] != '/') return {};
  return v;
}

std::string strip_trailing(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

std::string home_dir() {
  std::string h = env_abs("HOME");
  if (!h.empty()) return strip_trailing(h);
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* res = nullptr;
  if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &res) == 0 && res && res->pw_dir && res->pw_dir[0] == '/')
    return strip_trailing(res->pw_dir);
  return {};
}

std::string xdg_or(const char* var, const char* below_home) {
  std::string v = env_abs(var);
  if (!v.empty()) return strip_trailing(v);
  const std::string h = home_dir();
  if (h.empty()) return {};
  return h == "/" ? std::string("/") + below_home : h + "/" + below_home;
}

// The runtime folder the session named, when it is a folder of this user. After `su` the variable
// still names the first user's folder, or one that was never made: locks and shared objects then
// go where they go without one, not into a folder this user cannot write. Root may write any
// folder and is the one that opens another account's objects in the folder that account was given,
// so for root an existing folder of anyone's counts.
std::string runtime_dir() {
  const std::string dir = strip_trailing(env_abs("XDG_RUNTIME_DIR"));
  struct stat st {};
  if (dir.empty() || stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  if (st.st_uid != geteuid() && geteuid() != 0) return {};
  return dir;
}

// The desktop folder as the user's XDG user-dirs file names it, else ~/Desktop.
std::string desktop_dir() {
  const std::string home = home_dir();
  const std::string config = xdg_or("XDG_CONFIG_HOME", ".config");
  if (!config.empty()) {
    std::ifstream in(config + "/user-dirs.dirs");
    std::string line;
    while (std::getline(in, line)) {
      const std::string key = "XDG_DESKTOP_DIR=\"";
      if (line.rfind(key, 0) != 0 || line.size() < key.size() + 1 || line.back() != '"') continue;
      std::string v = line.substr(key.size(), line.size() - key.size() - 1);
      if (v.rfind("$HOME", 0) == 0) {
        if (home.empty()) return {};
        v = home + v.substr(5);
      }
      if (!v.empty() && v[0] == '/') return strip_trailing(v);
    }
  }
  if (home.empty()) return {};
  return home + "/Desktop";
}

}  // namespace

std::string known_folder(KnownFolder which) {
  switch (which) {
    case KnownFolder::local_app_data: return xdg_or("XDG_DATA_HOME", ".local/share");
    case KnownFolder::user_config: return xdg_or("XDG_CONFIG_HOME", ".config");
    case KnownFolder::program_data: return "/var/lib";
    case KnownFolder::desktop: return desktop_dir();
    case KnownFolder::runtime:
    case KnownFolder::user_temp: return runtime_dir();
    case KnownFolder::home: return home_dir();
  }
  return {};
}

}  // namespace kvos

namespace kvos {

std::string local_app_data_of_environment() { return known_folder(KnownFolder::local_app_data); }

}  // namespace kvos
