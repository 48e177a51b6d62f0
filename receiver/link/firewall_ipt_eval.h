#pragma once
// The firewall check on iptables rules, legacy or nft-backed, read from `iptables-save` text (only
// ever listed, never changed). The same question as for nftables: can a new connection from every
// address of the home subnet reach the control port (TCP) and the media port (UDP)?
//
// The chains a packet to this PC passes are walked in the kernel's order (raw, mangle and nat
// PREROUTING, then mangle, filter, security and nat INPUT): in each the first rule whose matches all
// hold decides (ACCEPT ends that chain, DROP and REJECT end it all, RETURN goes back), user chains
// are reached by -j and -g, and a built-in chain without a verdict ends with its policy. Matches are
// read for -i, -s, -d, -p, --dport, multiport --dports/--ports, conntrack --ctstate, state --state,
// iprange, addrtype, pkttype and comment; a match or a target this check does not read, on a rule
// that could decide, makes the answer "unknown", never "ok".
//
// The ip6tables tables are not read: the home network's traffic asked about goes to this PC's IPv4
// address (the receiver listens on nothing else there), which IPv6 tables never see; nftables'
// ip6-family tables are left out for the same reason.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "receiver/link/firewall_nft_eval.h"

namespace kvnet {

// The tables the text lists in full. A table iptables-nft says it cannot show (base chains of
// nft's own making) is not among them: its rules are not in this text.
std::vector<std::string> ipt_listed_tables(std::string_view save);

// One packet: "accept", "blocked", "missing" or "unknown", as nft_packet_verdict; only the tables
// named in `only` when it is given.
std::string ipt_packet_verdict(std::string_view save, const HomeTraffic& home, std::int32_t protocol, std::uint16_t port,
                               const std::vector<std::string>* only = nullptr);

// Every listing of the firewall there is. A packet reaches this PC only when it passes all of them:
// nftables' own tables, the legacy iptables tables (a ruleset of their own in the kernel, at the
// same hooks), and the tables iptables-nft made.
//
// iptables-nft's tables are in the nftables listing too, but rules using its compatibility
// expressions (xt: conntrack, multiport, comment, REJECT...) are listed there by name only. Such a
// table is read from iptables-nft-save instead and left out of the nftables evaluation, so that
// no rule is counted twice nor taken for unreadable. A table of iptables' names without any xt
// expression holds only native expressions: nftables reads it exactly, so it stays there. When
// iptables-nft-save is missing or cannot show a table, that table stays in the nftables listing
// (whose xt expressions then make the answer "unknown").
struct FirewallListings {
  std::string nft;                         // `nft -j list ruleset`
  std::optional<std::string> legacy;       // `iptables-legacy-save`, when legacy tables exist
  std::optional<std::string> nft_compat;   // `iptables-nft-save`, when the nftables listing has xt rules
};
// "ok", "blocked", "missing" or "unknown" for the home network's two packets.
std::string firewall_listings_verdict(const FirewallListings& listings, const HomeTraffic& home);

// Where the iptables listers are looked for; tests point them elsewhere.
std::string& iptables_legacy_save_program();
std::string& iptables_nft_save_program();
// The text a lister prints (2 s limit); nullopt when it is missing, not permitted, too slow, or fails.
std::optional<std::string> iptables_save_listing(const std::string& program);

}  // namespace kvnet
