#include "platform/system_info.h"

#include <time.h>

#include <dirent.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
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

std::uint64_t process_cpu_ns() {
  timespec ts{};
  if (::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts) != 0) return 0;
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ull + static_cast<std::uint64_t>(ts.tv_nsec);
}

}  // namespace kvos

namespace kvos {
namespace {

std::string first_line(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return line;
}

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// The last path component a symbolic link points to ("i915" of ../../../bus/pci/drivers/i915).
std::string link_base(const std::string& path) {
  char buf[4096];
  const ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return {};
  std::string target(buf, static_cast<std::size_t>(n));
  const std::size_t slash = target.rfind('/');
  return slash == std::string::npos ? target : target.substr(slash + 1);
}

std::vector<std::string> folder_names(const std::string& folder) {
  std::vector<std::string> names;
  if (DIR* d = opendir(folder.c_str())) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') names.emplace_back(e->d_name);
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string hex4(const std::string& text) {
  // sysfs writes "0x8086".
  return text.rfind("0x", 0) == 0 ? text.substr(2) : text;
}

}  // namespace

std::string os_pretty_name() {
  for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("PRETTY_NAME=", 0) != 0) continue;
      std::string v = line.substr(12);
      if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) v = v.substr(1, v.size() - 2);
      return v;
    }
  }
  return {};
}

std::string kernel_release() {
  struct utsname u {};
  if (uname(&u) != 0) return {};
  return u.release;
}

std::string windows_version_line() { return {}; }

std::uint32_t windows_build() { return 0; }

std::vector<GpuCard> gpu_cards() {
  std::vector<GpuCard> cards;
  const std::string base = "/sys/class/drm/";
  for (const std::string& name : folder_names(base)) {
    if (name.rfind("card", 0) != 0 || name.find('-') != std::string::npos) continue;
    const std::string dev = base + name + "/device/";
    GpuCard c;
    c.driver = link_base(dev + "driver");
    if (c.driver.empty()) continue;
    const std::string vendor = first_line(dev + "vendor"), device = first_line(dev + "device");
    if (!vendor.empty() && !device.empty()) c.pci_id = hex4(vendor) + ":" + hex4(device);
    const std::string module = link_base(dev + "driver/module");
    if (!module.empty()) c.driver_version = first_line("/sys/module/" + module + "/version");
    cards.push_back(std::move(c));
  }
  return cards;
}

std::vector<NetLink> net_links() {
  std::vector<NetLink> links;
  const std::string base = "/sys/class/net/";
  for (const std::string& name : folder_names(base)) {
    const std::string dir = base + name + "/";
    NetLink l;
    l.name = name;
    const std::string arp = first_line(dir + "type");  // ARPHRD_*: 1 Ethernet, 772 loopback, 65534 none
    const std::string operstate = first_line(dir + "operstate");
    l.up = operstate == "up" || (operstate == "unknown" && first_line(dir + "carrier") == "1");
    if (arp == "772") l.type = 24;
    else if (exists(dir + "wireless") || exists(dir + "phy80211")) l.type = 71;
    else if (exists(dir + "tun_flags") || arp == "65534") l.type = 131;
    else if (arp == "1") l.type = 6;
    else l.type = 1;
    const std::string speed = first_line(dir + "speed");  // Mbit/s; -1 or unreadable when unknown
    if (!speed.empty() && speed[0] != '-') {
      char* end = nullptr;
      const unsigned long long mbit = std::strtoull(speed.c_str(), &end, 10);
      if (end && *end == '\0') l.speed_bps = mbit * 1000000ull;
    }
    links.push_back(std::move(l));
  }
  return links;
}

}  // namespace kvos
