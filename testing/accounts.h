#pragma once
// Accounts for tests that run the chain's sides as other users (they need root).
#include <cstdint>
#include <string>
#include <vector>

#include "testing/child.h"

#ifdef _WIN32
namespace kvtest {

// Why this test program cannot run sides as another account; empty when it can. The Windows
// build's tests run under Wine, which has one user: these forms only let such tests build there.
inline std::string other_accounts_unavailable() {
  return "the test runs its sides as a second account, and Wine has one user";
}
inline std::uint32_t ensure_user(const char*, bool) { return 0; }
inline std::vector<std::string> as_user(std::uint32_t, std::vector<std::string> argv) { return argv; }
inline std::string open_to_other_accounts(const std::string& folder) { return "no other accounts for " + folder; }
inline bool set_path_mode(const std::string&, unsigned) { return false; }
inline bool make_folder_of(const std::string&, std::uint32_t) { return false; }

}  // namespace kvtest
#else
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kvtest {

// Why this test program cannot run sides as another account; empty when it can.
inline std::string other_accounts_unavailable() {
  return geteuid() == 0 ? "" : "needs root to add an account and run the camera's sides as it";
}

// Sets a path's permission bits (0755 and the like); false when that failed.
inline bool set_path_mode(const std::string& path, unsigned mode) {
  return ::chmod(path.c_str(), static_cast<mode_t>(mode)) == 0;
}

// Makes the folder `path` (owner only) and gives it to `uid` and that user's group.
inline bool make_folder_of(const std::string& path, std::uint32_t uid) {
  return ::mkdir(path.c_str(), 0700) == 0 && ::chown(path.c_str(), uid, uid) == 0;
}

// The uid of `name`, adding the account (no home, no login; a system account when asked) when it
// does not exist yet; 0 when it cannot be had.
inline std::uint32_t ensure_user(const char* name, bool system) {
  if (passwd* p = getpwnam(name)) return p->pw_uid;
  std::vector<std::string> argv = {"/usr/sbin/useradd", "-M", "-s", "/usr/sbin/nologin"};
  if (system) argv.push_back("-r");
  argv.push_back(name);
  run_program(argv);
  passwd* p = getpwnam(name);
  return p ? p->pw_uid : 0;
}

// `argv` run as `uid` with that user's group and no others.
inline std::vector<std::string> as_user(std::uint32_t uid, std::vector<std::string> argv) {
  std::vector<std::string> out = {"/usr/bin/setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(uid),
                                  "--clear-groups", "--"};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

// Opens a test's own temporary folder (made for its owner only) to the other accounts, so that
// they can run the programs copied into it; empty when it worked, else what is in the way. Every
// folder above it must let them pass as well, which a TMPDIR in a private home may not.
inline std::string open_to_other_accounts(const std::string& folder) {
  if (::chmod(folder.c_str(), 0755) != 0) return "cannot open " + folder + " to other accounts";
  for (std::string up = folder; up.size() > 1;) {
    up = up.substr(0, up.find_last_of('/'));
    if (up.empty()) break;
    struct stat st {};
    if (::stat(up.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0)
      return up + " does not let other accounts through: run the test with TMPDIR set to a folder they may pass";
  }
  return "";
}

}  // namespace kvtest
#endif
