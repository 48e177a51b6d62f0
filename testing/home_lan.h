#pragma once
// A home LAN of the test's own: two network namespaces joined by a veth pair. "home" is the
// streaming PC (192.168.77.2/24 on kvh, a default route through the router 192.168.77.1), "lan" the
// rest of the home network (the router's address 192.168.77.1 and the gaming PC's 192.168.77.10 on
// kvl, whose hardware address is the router's). The host's own network is never touched.
//
// A veth has no device behind it, which the receiver rightly never takes for a home network; the
// programs the test runs in "home" see kvh as a physical Ethernet adapter instead: `in_home` gives
// them a mount namespace of their own whose sysfs entry of kvh says so.
#include <string>
#include <vector>

namespace kvtest {

class HomeLan {
 public:
  static constexpr const char* home_address = "192.168.77.2";
  static constexpr const char* router_address = "192.168.77.1";
  static constexpr const char* gaming_pc_address = "192.168.77.10";

  HomeLan() = default;
  ~HomeLan();
  HomeLan(const HomeLan&) = delete;
  HomeLan& operator=(const HomeLan&) = delete;

  // Makes the namespaces; false with the reason when they cannot be made here (not root, no iproute2).
  bool make(const std::string& router_mac, std::string* why);
  // Gives the router another hardware address (another network as far as identity goes).
  bool set_router_mac(const std::string& mac);

  // argv run inside "home" with kvh seen as a physical Ethernet adapter, or inside "lan".
  std::vector<std::string> in_home(const std::vector<std::string>& argv) const;
  std::vector<std::string> in_lan(const std::vector<std::string>& argv) const;

  const std::string& home_ns() const { return home_; }
  const std::string& lan_ns() const { return lan_; }

 private:
  std::string home_, lan_;
  bool made_home_ = false, made_lan_ = false;
};

}  // namespace kvtest
