#pragma once
// Network adapters of the OS seam: the IPv4 addresses of this PC with the facts the listen-address
// decision needs, and the profile of the network each adapter is connected to.
//
// Linux keeps no trust category per connected network, so the default profile source works it
// out: the network's identity is its default gateway's hardware address (from the neighbour table)
// and, for Wi-Fi, the network's name; its category is the first answer of the category lookups the
// program installs (the user's own mark, the network manager's zone...). With no lookup, or none
// that answers, the category is unknown and the receiver stays on this PC.
//
// Windows keeps a category per network itself: there the default source gives the Network List
// Manager's category, network id (its GUID in braces) and name, and the adapter's own description;
// the category lookups are not asked. An adapter's name there is its GUID in braces.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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
  std::string category_from;     // what gave the category, in words ("your mark"); empty when unknown
};

// What tells one network from another.
struct NetworkIdentity {
  std::string gateway_mac;  // the default gateway's hardware address, "3c:22:fb:01:02:03"; empty when unknown
  std::string ssid;         // the Wi-Fi network's name as broadcast (any bytes); empty when wired or unknown
  bool wifi = false;
};
// The identity of the network this adapter is connected to, from the routing and neighbour tables
// of this network namespace.
NetworkIdentity network_identity(const AdapterAddress& adapter);
// The identity as one text: "gw=<mac>" or "gw=<mac>;ssid=<name in hex>"; empty without a gateway
// address, so that a network nobody can tell apart from another is never given an identity.
std::string network_id_text(const NetworkIdentity& identity);

// One lookup of a network's category: nullopt when it has no answer.
struct CategoryAnswer {
  std::int32_t category = 0;
  std::string from;
};
using CategoryLookup =
    std::function<std::optional<CategoryAnswer>(const AdapterAddress& adapter, const NetworkIdentity& identity,
                                                std::string_view network_id)>;
// The lookups the default source asks in turn; the first answer wins.
void set_network_category_lookups(std::vector<CategoryLookup> lookups);

class NetworkProfileSource {
 public:
  virtual ~NetworkProfileSource() = default;
  virtual NetworkProfile profile(const AdapterAddress& adapter) const = 0;
};

// The source in use; the default gives the identity above as network id, the Wi-Fi name as network
// name, the first answer of the category lookups (0 without one), and the interface's name as its
// description ("Tailscale Tunnel" for Tailscale's interface, "tailscale" followed by nothing or
// digits).
std::shared_ptr<const NetworkProfileSource> network_profile_source();
// Installs a source; nullptr restores the default.
void set_network_profile_source(std::shared_ptr<const NetworkProfileSource> source);

// One answer of the Network List Manager's walk over its connections (Windows), as plain values.
struct NetworkListAnswer {
  std::string adapter_id;         // the connection's adapter, its GUID text; empty when it could not be read
  bool read = false;              // the network, whether it is connected, its id and category were read
  bool connected = false;
  std::int32_t list_category = 0; // NLM_NETWORK_CATEGORY: 0 public, 1 private, 2 domain authenticated
  std::string network_id;         // the network's GUID text
  std::string network_name;       // UTF-8
};
// The category code (1 public, 2 private, 3 domain) of a Network List Manager category; 0 (unknown)
// for any other value.
std::int32_t network_category_of_list(std::int32_t list_category);
// The profiles one walk gives, filed under each adapter's GUID text in lower case: a connected
// network's category (from "Windows"), id and name. An adapter seen on two networks, or once
// connected and once not, is unknown. A walk that broke off (`complete` false) or that has an
// answer without its adapter gives nothing at all: no adapter is then known to be at home.
std::map<std::string, NetworkProfile> network_list_profiles(const std::vector<NetworkListAnswer>& answers,
                                                            bool complete);

// What answers the question for the adapters and their networks' categories, as the subject of a
// log line ("... did not answer", "... has not confirmed the network"): the part a user can look
// at when no answer comes.
const char* network_answerer_name();

// Where the system keeps each network's trust category itself (Windows), the user's own marks of
// home networks never count: what the user does there instead to trust the network (`trust`) or to
// stop trusting it, as one sentence. Empty where the marks are the user's way (Linux).
const char* system_network_category_steps(bool trust);

}  // namespace kvos
