#pragma once
// The user's own word on a network: "this is my home network" or "not my home network", kept per
// network identity (the default gateway's hardware address, plus the Wi-Fi name) in
// network-marks.txt of the data folder. It is the first answer to a network's category, so that a
// Linux user can verify a home network; a network without an identity cannot be marked, and a café
// behind another gateway is never trusted by a mark made at home.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "receiver/link/network.h"

namespace kvnet {

inline constexpr std::int32_t mark_none = 0, mark_not_home = 1, mark_home = 2;

// Every mark, network id to mark; empty when the file is missing or unreadable. Lines that are no
// mark are left out.
std::map<std::string, std::int32_t> read_network_marks();
// The mark of one network; mark_none when it has none.
std::int32_t network_mark(std::string_view network_id);
// Sets (mark_home, mark_not_home) or clears (mark_none) the mark of a network, replacing the whole
// file. False when nothing was saved: no identity, --no-save, or the file could not be written.
bool set_network_mark(std::string_view network_id, std::int32_t mark);

// The file's text from marks, and back (lines "home <id>" or "not-home <id>").
std::string network_marks_text(const std::map<std::string, std::int32_t>& marks);
std::map<std::string, std::int32_t> parse_network_marks(std::string_view text);
// A network id the marks file can hold.
bool valid_network_id(std::string_view network_id);

// The network in words: "Wi-Fi HomeNet, router 3c:22:fb:01:02:03", "Ethernet, router ...";
// without an identity "Ethernet, router unknown".
std::string network_identity_words(std::uint32_t if_type, std::string_view network_name, std::string_view network_id);

// The adapter that would be the home network: the verified one, else the first usable one with an
// identity, else the first usable one; null when this PC has no usable adapter.
const AdapterInfo* home_network_candidate(const std::vector<AdapterInfo>& list);

// The category a mark gives: 2 for "this is my home network", 1 for "not my home network", from
// "your mark"; nullopt for a network without an identity or a mark.
std::optional<kvos::CategoryAnswer> mark_category(std::string_view network_id);

// Marking the network of the adapter that would be the home network (trust: "this is my home
// network"; else forget its mark), as the console and the panel do it.
struct MarkOutcome {
  bool ok = false;
  std::string text;  // what was done, or what is missing, as one sentence for the user
};
MarkOutcome mark_current_network(const std::vector<AdapterInfo>& list, bool trust);

// The adapter that would be the home network, as the panel's network card shows it; the network
// watcher publishes it after each check.
struct HomeCandidate {
  bool found = false;
  std::string address, adapter_id, network_id, network_name, category_from;
  std::uint32_t if_type = 0, prefix_len = 0;
  std::int32_t category = 0;
};
HomeCandidate home_candidate(const std::vector<AdapterInfo>& list);
void publish_home_candidate(const HomeCandidate& candidate);
HomeCandidate published_home_candidate();
// The card's member: the candidate with its mark, the saved network choice and why the receiver
// listens where it does.
std::string home_network_json(const HomeCandidate& candidate, int network_choice, const BindChoice& bound);

// The category a network manager's or firewall daemon's zone stands for: "home", "work",
// "internal", "trusted" private (2); "public", "external", "dmz", "block", "drop" public (1); any
// other zone (a zone of the user's own making) no answer (0).
std::int32_t zone_category(const std::string& zone);

// What the start-up installs as the category lookups of the adapter enumeration, the first answer
// winning: the user's mark, then NetworkManager's zone of the adapter's active connection, then
// firewalld's zone of the interface.
void install_network_category_lookups();

// Why a --bind address is refused, in words that say what is missing.
std::string fixed_refusal_words(const std::vector<AdapterInfo>& list, std::string_view address);

}  // namespace kvnet
