#pragma once
// The firewall check on nftables with the ruleset's own semantics: can new connections from every
// address of the home subnet reach the control port (TCP 47821) and the media port (UDP 9010)?
//
// The listing (`nft -j list ruleset`, only read) is evaluated as the kernel would for those two
// packets: the IPv4 base chains of the ingress, prerouting and input hooks in hook order and, within
// a hook, by priority; in each chain the first rule whose matches all hold decides (accept ends
// that chain, drop and reject end it all), jump and goto reach other chains, a base chain without a
// verdict ends with its policy. Matches are read for the protocol, ports, interface name, source and
// destination address (prefixes, ranges, named and anonymous sets), connection state and the other
// meta keys a new packet from the home network has a known value for. Whatever cannot be known for
// that packet (a source port, a rate limit, a fib lookup, a statement this check does not read) on
// a rule that could decide makes the answer "unknown", never "ok". firewalld and ufw need nothing
// of their own: their rules are in this ruleset.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kvnet {

// The traffic asked about.
struct HomeTraffic {
  std::uint32_t subnet = 0xC0A80000u;  // the home subnet (host order) and its prefix length
  std::uint32_t prefix_len = 16;
  std::uint32_t local = 0;  // this PC's home address; 0 when unknown
  std::string iifname;      // the home adapter's interface; empty when unknown
};

// The IP protocol number of a name as nft and iptables write it ("tcp", "udp"...); 0 for another.
std::uint32_t ip_protocol_number(std::string_view name);
// One packet of that traffic: a new connection from any address of the home subnet to this PC.
struct HomePacket {
  std::int32_t protocol = 6;
  std::uint32_t port = 0;
  std::uint32_t source_low = 0, source_high = 0;  // every address of the home subnet
  std::uint32_t local = 0;
  std::string iifname;
};
HomePacket home_packet(const HomeTraffic& home, std::int32_t protocol, std::uint16_t port);

// "ok" (both let in), "blocked" (a rule drops one), "missing" (one meets a policy drop or a
// catch-all drop: nothing lets it in), or "unknown" (the listing is unreadable, or its answer
// depends on what this check cannot know).
std::string nft_home_verdict(std::string_view json, const HomeTraffic& home);
// The same for one packet: "accept", "blocked", "missing" or "unknown". The ip-family tables named in
// `read_elsewhere` are left out: their rules were read from iptables' own listing.
std::string nft_packet_verdict(std::string_view json, const HomeTraffic& home, std::int32_t protocol, std::uint16_t port,
                               const std::vector<std::string>& read_elsewhere = {});

// The ip-family tables holding rules that iptables-nft wrote in its own compatibility expressions
// (xt), which nft lists by name only: their meaning is read from iptables-nft-save instead.
std::vector<std::string> nft_xt_tables(std::string_view json);

}  // namespace kvnet
