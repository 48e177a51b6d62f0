#pragma once
// Network adapters of the OS seam: the IPv4 addresses of this PC with the facts the listen-address
// decision needs, and the profile of the network each adapter is connected to.
//
// Linux knows nothing of a network's trust category or identity (Windows keeps them per connected
// network), so those come from an injectable profile source. The default source answers
// "unknown" for every adapter, which keeps the receiver on this PC unless something that knows
// better is installed.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kvos {

// Interface types as the adapter tables report them.
namespace if_type {
inline constexpr std::uint32_t other = 1;
inline constexpr std::uint32_t ethernet = 6;
inline constexpr std::uint32_t loopback = 24;
inline constexpr std::uint32_t tunnel = 131;
inline constexpr std::uint32_t wifi = 71;
}  // namespace if_type

// One IPv4 address of one adapter.
struct AdapterAddress {
  std::string if_name;            // the interface's name
  std::uint32_t address = 0;      // host order
  std::uint32_t prefix_len = 0;   // on-link prefix length
  std::uint32_t type = if_type::other;
  bool up = false;                // administratively up and operationally running
  bool has_gateway = false;       // a default or other route of this interface goes through a gateway
  bool hardware = false;          // backed by a physical device (not veth, bridge, tun...)
  bool preferred = true;          // the address is usable (not tentative or deprecated)
};

// Every IPv4 address of every adapter, in the order the system lists them; false on failure.
bool enumerate_adapter_addresses(std::vector<AdapterAddress>* out);

// What is known of the network an adapter is connected to.
struct NetworkProfile {
  std::int32_t category = 0;     // 0 unknown, 1 public, 2 private, 3 domain
  std::string network_id;        // identity of the connected network; empty when unknown
  std::string network_name;      // UTF-8
  std::string description;       // the adapter's description, UTF-8
};

class NetworkProfileSource {
 public:
  virtual ~NetworkProfileSource() = default;
  virtual NetworkProfile profile(const AdapterAddress& adapter) const = 0;
};

// The source in use; the default gives category 0, no network id or name, and the interface's
// name as its description ("Tailscale Tunnel" for Tailscale's interface, "tailscale" followed by
// nothing or digits).
std::shared_ptr<const NetworkProfileSource> network_profile_source();
// Installs a source; nullptr restores the default.
void set_network_profile_source(std::shared_ptr<const NetworkProfileSource> source);

}  // namespace kvos
