#pragma once
// How many threads this process has now, for tests that check that a module's threads ended.
#include <cstddef>

namespace kvtest {

std::size_t process_thread_count();

}  // namespace kvtest
