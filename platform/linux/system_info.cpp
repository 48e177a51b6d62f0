#include "platform/system_info.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace kvos {

std::string system_release() {
  struct utsname u {};
  if (uname(&u) != 0) return {};
  return std::string(u.sysname) + " " + u.release;
}

std::string cpu_model() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("model name", 0) != 0) continue;
    std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(colon + 1);
    while (!name.empty() && name.front() == ' ') name.erase(0, 1);
    if (name.size() > 128) name.resize(128);
    return name;
  }
  return {};
}

unsigned cpu_threads() {
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  if (n > 0) return static_cast<unsigned>(n);
  return std::thread::hardware_concurrency();
}

std::uint64_t total_memory_bytes() {
  long pages = sysconf(_SC_PHYS_PAGES), size = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || size <= 0) return 0;
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(size);
}

bool cpu_times(CpuTimes* out) {
  std::ifstream in("/proc/stat");
  std::string line;
  if (!std::getline(in, line) || line.rfind("cpu ", 0) != 0) return false;
  std::istringstream fields(line.substr(4));
  std::uint64_t value[8] = {};
  for (auto& v : value)
    if (!(fields >> v)) v = 0;
  // user nice system idle iowait irq softirq steal
  const std::uint64_t idle = value[3] + value[4];
  std::uint64_t total = 0;
  for (auto v : value) total += v;
  out->total = total;
  out->busy = total - idle;
  return true;
}

}  // namespace kvos
