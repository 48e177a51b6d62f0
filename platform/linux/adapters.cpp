#include "platform/adapters.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>  // before the kernel's header, which then leaves the C library's names alone
#include <linux/wireless.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "platform/adapters_host.h"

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

// The default route's gateway of the interface (lowest metric), host order; 0 when it has none.
std::uint32_t default_gateway_of(const std::string& dev) {
  std::ifstream in("/proc/net/route");
  std::string line;
  std::getline(in, line);  // header
  std::uint32_t best = 0;
  unsigned long best_metric = ~0ul;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string iface, dest, gateway, flags, refcnt, use, metric, mask;
    if (!(fields >> iface >> dest >> gateway >> flags >> refcnt >> use >> metric >> mask)) continue;
    if (iface != dev) continue;
    const unsigned long d = std::strtoul(dest.c_str(), nullptr, 16);
    const unsigned long m = std::strtoul(mask.c_str(), nullptr, 16);
    const unsigned long gw = std::strtoul(gateway.c_str(), nullptr, 16);
    const unsigned long fl = std::strtoul(flags.c_str(), nullptr, 16);
    const unsigned long me = std::strtoul(metric.c_str(), nullptr, 10);
    if (d != 0 || m != 0 || gw == 0 || (fl & 0x2ul) == 0 || (fl & 0x1ul) == 0) continue;  // default, via a gateway, up
    if (best != 0 && me >= best_metric) continue;
    // The table holds the address in network order, written as the host's number.
    best = ntohl(static_cast<std::uint32_t>(gw));
    best_metric = me;
  }
  return best;
}

// The neighbour table's hardware address for the address on the interface, lower case; empty when
// the entry is missing, incomplete or all zero.
std::string neighbour_mac(std::uint32_t address, const std::string& dev) {
  char ip[INET_ADDRSTRLEN] = {};
  const std::uint32_t net = htonl(address);
  if (!::inet_ntop(AF_INET, &net, ip, sizeof ip)) return {};
  std::ifstream in("/proc/net/arp");
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string addr, hw_type, flags, mac, mask, iface;
    if (!(fields >> addr >> hw_type >> flags >> mac >> mask >> iface)) continue;
    if (addr != ip || iface != dev) continue;
    if ((std::strtoul(flags.c_str(), nullptr, 16) & 0x2ul) == 0) continue;  // not complete
    std::string lower;
    bool nonzero = false;
    for (char c : mac) {
      const char l = (c >= 'A' && c <= 'F') ? static_cast<char>(c - 'A' + 'a') : c;
      if (!((l >= '0' && l <= '9') || (l >= 'a' && l <= 'f') || l == ':')) return {};
      if (l != '0' && l != ':') nonzero = true;
      lower.push_back(l);
    }
    if (lower.size() != 17 || !nonzero) return {};
    return lower;
  }
  return {};
}

// The name of the Wi-Fi network the interface is associated with; empty when none.
std::string wifi_ssid(const std::string& dev) {
  if (dev.size() >= IFNAMSIZ) return {};
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  char essid[IW_ESSID_MAX_SIZE + 1] = {};
  iwreq req{};
  std::memcpy(req.ifr_name, dev.c_str(), dev.size());
  req.u.essid.pointer = essid;
  req.u.essid.length = IW_ESSID_MAX_SIZE;
  std::string out;
  if (::ioctl(fd, SIOCGIWESSID, &req) == 0 && req.u.essid.flags != 0) {
    const std::size_t n = req.u.essid.length <= IW_ESSID_MAX_SIZE ? req.u.essid.length : IW_ESSID_MAX_SIZE;
    out.assign(essid, n);
  }
  ::close(fd);
  return out;
}

class LinuxProfiles final : public NetworkProfileSource {
 public:
  NetworkProfile profile(const AdapterAddress& adapter) const override {
    NetworkProfile p;
    // Linux has no adapter descriptions; Tailscale's interface gets the one its adapter carries
    // elsewhere, so that a tailnet address on it can be told from one on any other tunnel.
    p.description = tailscale_interface(adapter.if_name) ? "Tailscale Tunnel" : adapter.if_name;
    if (adapter.type == if_type::loopback || tailscale_interface(adapter.if_name)) return p;
    const NetworkIdentity identity = network_identity(adapter);
    p.network_id = network_id_text(identity);
    p.network_name = identity.ssid;
    if (const std::optional<CategoryAnswer> answer = detail::ask_category_lookups(adapter, identity, p.network_id)) {
      p.category = answer->category;
      p.category_from = answer->from;
    }
    return p;
  }
};

}  // namespace

std::shared_ptr<const NetworkProfileSource> detail::host_profile_source() {
  return std::make_shared<LinuxProfiles>();
}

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

NetworkIdentity network_identity(const AdapterAddress& adapter) {
  NetworkIdentity id;
  const std::string dev = adapter.if_name.substr(0, adapter.if_name.find(':'));
  const std::uint32_t gateway = default_gateway_of(dev);
  if (gateway != 0) id.gateway_mac = neighbour_mac(gateway, dev);
  id.wifi = adapter.type == if_type::wifi;
  if (id.wifi) id.ssid = wifi_ssid(dev);
  return id;
}

}  // namespace kvos
