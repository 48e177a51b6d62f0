#pragma once
// The threads of this process, for tests that check that a module's threads ended.
#include <string>
#include <vector>

namespace kvtest {

// For each thread of the process, the file name of the loaded module its start routine lies in
// ("" when none or unknown).
std::vector<std::string> thread_start_modules();

}  // namespace kvtest
