#include "testing/process_memory.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

namespace kvtest {

long long peak_memory_kb(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status", std::ios::binary);
  const std::string status((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t at = status.find("VmHWM:");
  return at == std::string::npos ? -1 : std::atoll(status.c_str() + at + 6);
}

}  // namespace kvtest
