#pragma once
// Accounts for tests that run the chain's sides as other users (they need root).
#include <pwd.h>
#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include "testing/child.h"

namespace kvtest {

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
