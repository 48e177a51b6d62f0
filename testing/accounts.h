#pragma once
// Accounts for tests that run the chain's sides as other users (they need root).
#include <pwd.h>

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

}  // namespace kvtest
