#pragma once
// The firewall check's nftables backend. The ruleset is only listed (`nft -j list ruleset`),
// never added to or changed. Each rule of an IPv4 input base chain (tables of the ip and inet
// families) becomes one rule record:
//   comment -> name; accept -> allow; drop or reject -> block;
//   tcp/udp dport (a number, a range, an anonymous or named set) -> protocol and local ports
//   ("47821", "47000-48000", "9010,9011-9020"); no port -> "*"; no protocol -> any (256);
//   ip saddr as private prefixes -> "LocalSubnet", other addresses -> their text; none -> "*".
// nftables names no program and has no profiles: every rule counts as this program's and as a
// Private-profile rule. A rule with any other condition (interface, connection state, a negated
// match...) or another verdict (jump, goto, return) covers only part of the traffic or decides
// nothing, so it is left out. When no IPv4 input base chain drops by policy, nothing stops the
// traffic that no rule drops: the backend then adds the two allow rules under their preferred names.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "receiver/link/firewall.h"

namespace kvnet {

// The listing's rule records; nullopt when the text is no nftables listing.
std::optional<std::vector<FirewallRule>> nft_rules_from_listing(std::string_view json, const std::string& program);

// Lists the ruleset with nft (2 s limit) and translates it; nullopt when nft is missing, not
// permitted, too slow, or prints no listing.
std::optional<std::vector<FirewallRule>> nft_firewall_rules(const std::string& program);
// The ruleset as nft lists it (2 s limit); "{"nftables":[]}" when there is none, nullopt when nft is
// missing, not permitted, too slow, or fails.
std::optional<std::string> nft_ruleset_listing();
// Where nft is looked for; tests point it elsewhere.
std::string& nft_program();

}  // namespace kvnet
