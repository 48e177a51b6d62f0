#pragma once
// Tests of the Windows build that play a Linux peer under Wine (a sound server, its tools): Unix
// programs started through Wine's own loader, and Unix paths of Windows ones.
#include <string>
#include <vector>

namespace kvtest::wine {

// Whether this process runs under Wine (which can start Unix programs).
bool available();
// The Unix path of a Windows path, or empty.
std::string unix_path(const std::string& windows_path);
// Starts a Unix program (argv[0] a Unix path); with `wait`, its exit code once it ended, else 0 when
// it started. -1 when it could not be started.
int spawn(const std::vector<std::string>& argv, bool wait);

}  // namespace kvtest::wine
