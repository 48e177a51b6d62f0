#include "platform/adapters.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>

namespace kvos {
namespace {

bool path_exists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

int read_int_file(const std::string& path, int fallback) {
  std::ifstream in(path);
  int v = fallback;
  if (!(in >> v)) return fallback;
  return v;
}

// Interfaces that route through a gateway, from the kernel's IPv4 routing table of this network
// namespace: "Iface Destination Gateway Flags ..." in hex, RTF_GATEWAY = 0x2.
std::set<std::string> interfaces_with_gateway() {
  std::set<std::string> out;
  std::ifstream in("/proc/net/route");
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string iface, dest, gateway, flags;
    if (!(fields >> iface >> dest >> gateway >> flags)) continue;
    const unsigned long gw = std::strtoul(gateway.c_str(), nullptr, 16);
    const unsigned long fl = std::strtoul(flags.c_str(), nullptr, 16);
    if (gw != 0 && (fl & 0x2ul) != 0) out.insert(iface);
  }
  return out;
}

std::uint32_t interface_type(const std::string& name, unsigned flags) {
  if (flags & IFF_LOOPBACK) return if_type::loopback;
  const std::string base = "/sys/class/net/" + name;
  const int arp = read_int_file(base + "/type", -1);
  if (arp == 1) {  // ARPHRD_ETHER: Ethernet framing, wired or wireless
    if (path_exists(base + "/wireless") || path_exists(base + "/phy80211")) return if_type::wifi;
    return if_type::ethernet;
  }
  if (arp == 65534 || arp == 768 || arp == 776 || arp == 778) return if_type::tunnel;  // none, tunnels
  return if_type::other;
}

unsigned prefix_of(const sockaddr* mask) {
  if (!mask || mask->sa_family != AF_INET) return 0;
  const std::uint32_t m = ntohl(reinterpret_cast<const sockaddr_in*>(mask)->sin_addr.s_addr);
  return static_cast<unsigned>(__builtin_popcount(m));
}

// Tailscale's own interface: "tailscale0", or another number where the daemon was told so.
bool tailscale_interface(const std::string& name) {
  const std::string stem = "tailscale";
  if (name.compare(0, stem.size(), stem) != 0) return false;
  for (std::size_t i = stem.size(); i < name.size(); ++i)
    if (name[i] < '0' || name[i] > '9') return false;
  return true;
}

class UnknownProfiles final : public NetworkProfileSource {
 public:
  NetworkProfile profile(const AdapterAddress& adapter) const override {
    NetworkProfile p;
    // Linux has no adapter descriptions; Tailscale's interface gets the one its adapter carries
    // elsewhere, so that a tailnet address on it can be told from one on any other tunnel.
    p.description = tailscale_interface(adapter.if_name) ? "Tailscale Tunnel" : adapter.if_name;
    return p;
  }
};

std::mutex& source_mutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}

std::shared_ptr<const NetworkProfileSource>& source_slot() {
  static auto* slot = new std::shared_ptr<const NetworkProfileSource>(std::make_shared<UnknownProfiles>());
  return *slot;
}

}  // namespace

bool enumerate_adapter_addresses(std::vector<AdapterAddress>* out) {
  out->clear();
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  const std::set<std::string> gateways = interfaces_with_gateway();
  for (const ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || !a->ifa_name) continue;
    AdapterAddress r;
    r.if_name = a->ifa_name;
    // An alias label ("eth0:1") belongs to its interface.
    const std::string dev = r.if_name.substr(0, r.if_name.find(':'));
    r.address = ntohl(reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr);
    r.prefix_len = prefix_of(a->ifa_netmask);
    r.up = (a->ifa_flags & IFF_UP) && (a->ifa_flags & IFF_RUNNING);
    r.has_gateway = gateways.count(dev) != 0;
    r.type = interface_type(dev, a->ifa_flags);
    r.hardware = !(a->ifa_flags & IFF_LOOPBACK) && path_exists("/sys/class/net/" + dev + "/device");
    r.preferred = true;  // IPv4 has no duplicate-address states here
    out->push_back(std::move(r));
  }
  ::freeifaddrs(list);
  return true;
}

std::shared_ptr<const NetworkProfileSource> network_profile_source() {
  std::lock_guard<std::mutex> lock(source_mutex());
  return source_slot();
}

void set_network_profile_source(std::shared_ptr<const NetworkProfileSource> source) {
  std::lock_guard<std::mutex> lock(source_mutex());
  source_slot() = source ? std::move(source) : std::make_shared<UnknownProfiles>();
}

}  // namespace kvos
