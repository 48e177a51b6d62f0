/*
 * Stores the user's marks on networks in a small text file and turns them, along with
 * NetworkManager and firewalld zones, into the category answers used by adapter enumeration. A
 * change runs from mark_current_network through set_network_mark, which rewrites the whole file
 * under a lock. Lookups read the file again on each call, so a new mark counts from the next
 * enumeration without a restart. Separately, a copy of the home network candidate is published
 * under a second lock, and home_network_json turns such a copy into the panel's data.
 */
#include "receiver/link/network_marks.h"

#include <mutex>

#include "platform/adapters.h"
#include "platform/network_zones.h"
#include "receiver/core/files.h"
#include "receiver/core/json.h"
#include "receiver/core/text.h"
#include "receiver/link/rx_process.h"

namespace kvnet {

namespace {

constexpr char k_marks_file[] = "network-marks.txt";
// Far more networks than one PC meets; a file past this is no file of ours.
constexpr std::size_t k_max_marks = 256;
// Leaves room for a full file: 256 lines of at most 9 bytes of "not-home ", 128 of id and a line
// end make 35,328 bytes, below the 65,536 here.
constexpr std::uint64_t k_max_file = 64 * 1024;

// Read-modify-write of the file by this process, one at a time.
std::mutex& marks_mutex() {
  // Allocated once and never deleted, so a thread still running while the process exits does not
  // meet a destroyed mutex.
  static std::mutex* m = new std::mutex;
  return *m;
}

std::string marks_path() { return kvcore::data_path(k_marks_file); }

// Fits mark_category to the lookup signature; the adapter and the identity struct play no part,
// only the id does.
std::optional<kvos::CategoryAnswer> mark_answer(const kvos::AdapterAddress&, const kvos::NetworkIdentity&,
                                                std::string_view network_id) {
  return mark_category(network_id);
}

}  // namespace

// Spaces and line ends separate the fields and lines of the marks file, so an id may hold neither.
// Capitals are refused as well. The shortest id is "gw=" with a 17-character hardware address, 20
// in all, such as "gw=02:00:00:00:00:07".
bool valid_network_id(std::string_view id) {
  if (id.size() < 20 || id.size() > 128 || id.substr(0, 3) != "gw=") return false;
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == ':' || c == ';' || c == '=')) return false;
  return true;
}

std::map<std::string, std::int32_t> parse_network_marks(std::string_view text) {
  std::map<std::string, std::int32_t> out;
  // The cap counts distinct accepted ids, not lines: bad lines and repeats use up nothing, and
  // whatever follows the 256th id is ignored.
  while (!text.empty() && out.size() < k_max_marks) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A last line without a line end is still read: substr took all that was left, and the empty
    // text then ends the loop.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    // Only the first space splits the line. In "home gw=... x" the rest keeps its space, so
    // valid_network_id rejects it. When an id appears twice, the later line wins.
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos) continue;
    const std::string_view word = line.substr(0, space);
    const std::string_view id = line.substr(space + 1);
    if (!valid_network_id(id)) continue;
    if (word == "home") out[std::string(id)] = mark_home;
    else if (word == "not-home") out[std::string(id)] = mark_not_home;
  }
  return out;
}

std::string network_marks_text(const std::map<std::string, std::int32_t>& marks) {
  std::string out;
  // The map is walked in id order, so the same marks give the same text whatever order they were
  // set in.
  for (const auto& [id, mark] : marks) {
    if (mark != mark_home && mark != mark_not_home) continue;
    out += mark == mark_home ? "home " : "not-home ";
    out += id;
    out += "\n";
  }
  return out;
}

// Takes no lock on purpose: set_network_mark calls this while holding marks_mutex, and locking a
// std::mutex twice in one thread is not allowed.
std::map<std::string, std::int32_t> read_network_marks() {
  const std::string path = marks_path();
  std::string text;
  if (path.empty() || !kvcore::read_small_file(path, k_max_file, &text)) return {};
  return parse_network_marks(text);
}

std::int32_t network_mark(std::string_view network_id) {
  const auto marks = read_network_marks();
  // The id is compared exactly as given; mark_category lowers its case before it comes here.
  const auto it = marks.find(std::string(network_id));
  return it == marks.end() ? mark_none : it->second;
}

bool set_network_mark(std::string_view network_id, std::int32_t mark) {
  if (kvrx::no_save || !valid_network_id(network_id)) return false;
  if (mark != mark_none && mark != mark_home && mark != mark_not_home) return false;
  std::lock_guard<std::mutex> lock(marks_mutex());
  const std::string path = marks_path();
  if (path.empty()) return false;
  // The read has to be inside the lock. Otherwise two changes at once could start from the same
  // map, and the second write would lose the first mark.
  std::map<std::string, std::int32_t> marks = read_network_marks();
  if (mark == mark_none) {
    if (marks.erase(std::string(network_id)) == 0) return true;  // nothing to forget
  } else {
    // A full map still lets a known network change its mark. A 257th id is refused, because
    // parse_network_marks would drop one line on the next read.
    if (marks.size() >= k_max_marks && marks.count(std::string(network_id)) == 0) return false;
    marks[std::string(network_id)] = mark;
  }
  // With the last mark gone the file is removed instead of left empty. A failed removal still
  // counts as success when path_info does not find the file either.
  if (marks.empty()) {
    kvos::FileInfo info;
    return kvos::remove_file(path) || !kvos::path_info(path, false, &info);
  }
  return kvcore::write_file_atomic(path, network_marks_text(marks));
}

std::string network_identity_words(std::uint32_t if_type, std::string_view network_name, std::string_view network_id) {
  std::string out;
  // 71 is the interface type for Wi-Fi; any other type is called Ethernet.
  if (if_type == 71) {
    out = "Wi-Fi";
    if (!network_name.empty()) out += " " + std::string(network_name);
  } else {
    out = "Ethernet";
  }
  std::string mac;
  if (network_id.substr(0, 3) == "gw=") {
    mac = std::string(network_id.substr(3));
    // Keeps only the router part: "gw=3c:22:fb:01:02:03;..." gives "3c:22:fb:01:02:03". Without a
    // semicolon find returns npos and the whole rest stays.
    mac = mac.substr(0, mac.find(';'));
  }
  out += ", router " + (mac.empty() ? std::string("unknown") : mac);
  return out;
}

// The result points into the caller's list, so it is valid only while that list is unchanged.
const AdapterInfo* home_network_candidate(const std::vector<AdapterInfo>& list) {
  const AdapterInfo* with_id = nullptr;
  const AdapterInfo* usable = nullptr;
  for (const AdapterInfo& a : list) {
    // An address that is not unique in the list is passed over, since it does not name one
    // adapter.
    if (!a.up || !kvcore::find_unique_by_name(list, a.address) || !adapter_home_usable(a)) continue;
    // A verified private network wins wherever it stands in the list; the other two kinds are only
    // remembered, first one seen. With A lacking an id, B having one and C private, C is returned,
    // and without C it is B.
    if (adapter_home_private(a)) return &a;
    if (!with_id && !a.network_id.empty()) with_id = &a;
    if (!usable) usable = &a;
  }
  return with_id ? with_id : usable;
}

std::optional<kvos::CategoryAnswer> mark_category(std::string_view network_id) {
  if (network_id.empty()) return std::nullopt;
  // Stored ids contain no capitals, so the query is lowered to match them.
  const std::int32_t mark = network_mark(kvcore::ascii_lower(network_id));
  if (mark == mark_home) return kvos::CategoryAnswer{2, "your mark"};
  if (mark == mark_not_home) return kvos::CategoryAnswer{1, "your mark"};
  // No value, rather than category 0, lets the next lookup have its say.
  return std::nullopt;
}

MarkOutcome mark_current_network(const std::vector<AdapterInfo>& list, bool trust) {
  MarkOutcome out;
  const AdapterInfo* a = home_network_candidate(list);
  if (!a) {
    out.text = "No home network found: no Ethernet or Wi-Fi adapter has a private address with a router. "
               "Connect this PC to your home network first.";
    return out;
  }
  // A mark would be saved and never asked: say where the user sets it instead.
  if (const std::string steps = kvos::system_network_category_steps(trust); !steps.empty()) {
    const std::string kind = a->if_type == 71 ? "Wi-Fi" : "Ethernet";
    const std::string name = a->network_name.empty() ? std::string() : " " + a->network_name;
    out.text = "Nothing was marked for " + kind + name + " (" + a->address + "). " + steps;
    return out;
  }
  const std::string words = network_identity_words(a->if_type, a->network_name, a->network_id);
  const std::string where = words + " (" + a->adapter_id + ", " + a->address + ")";
  if (a->network_id.empty()) {
    out.text = "Cannot mark " + where +
               ": its router's hardware address is not in the neighbour table yet. Use the network for a moment "
               "(open a web page), then try again.";
    return out;
  }
  // set_network_mark would refuse this too, but its plain false could not be told from a failed
  // write, so the user gets the real cause here.
  if (kvrx::no_save) {
    out.text = "Nothing was marked: --no-save keeps the data folder unchanged.";
    return out;
  }
  // Must be read before the change: afterwards the old mark is gone, and it decides which
  // "Forgotten" or "Nothing to forget" sentence is shown.
  const std::int32_t before = network_mark(a->network_id);
  if (!set_network_mark(a->network_id, trust ? mark_home : mark_none)) {
    out.text = "Could not save the mark in the data folder (network-marks.txt); nothing changed.";
    return out;
  }
  out.ok = true;
  if (trust)
    out.text = "Trusted as your home network: " + where + ".";
  else if (before == mark_home)
    out.text = "Forgotten: " + where + " is no longer marked as your home network.";
  else if (before == mark_not_home)
    out.text = "Forgotten: " + where + " is no longer marked as not your home network.";
  else
    out.text = "Nothing to forget: " + where + " was not marked.";
  return out;
}

// Copies the fields instead of keeping the pointer, so the result can be published and outlive the
// adapter list.
HomeCandidate home_candidate(const std::vector<AdapterInfo>& list) {
  HomeCandidate c;
  const AdapterInfo* a = home_network_candidate(list);
  if (!a) return c;
  c.found = true;
  c.address = a->address;
  c.adapter_id = a->adapter_id;
  c.network_id = a->network_id;
  c.network_name = a->network_name;
  c.category_from = a->category_from;
  c.if_type = a->if_type;
  c.prefix_len = a->prefix_len;
  c.category = a->category;
  return c;
}

namespace {
std::mutex& candidate_mutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}
// Hands out a bare reference, so callers must hold candidate_mutex for as long as they use it.
HomeCandidate& candidate_slot() {
  static HomeCandidate* c = new HomeCandidate;
  return *c;
}
const char* category_word(std::int32_t category) {
  switch (category) {
    case 1: return "public";
    case 2: return "private";
    case 3: return "domain";
    default: return "unknown";
  }
}
}  // namespace

void publish_home_candidate(const HomeCandidate& candidate) {
  std::lock_guard<std::mutex> lock(candidate_mutex());
  candidate_slot() = candidate;
}

HomeCandidate published_home_candidate() {
  std::lock_guard<std::mutex> lock(candidate_mutex());
  // The copy is made before the lock is released. Until something is published it has found set to
  // false.
  return candidate_slot();
}

std::string home_network_json(const HomeCandidate& c, int network_choice, const BindChoice& bound) {
  const char* pref = network_choice == choice_auto ? "auto" : network_choice == choice_lan ? "lan" : "tailscale";
  std::string why = bound.reason;
  if (bound.kind == kind_none || bound.kind == kind_public)
    why += ": to let the gaming PC in, mark your home network in the panel, or use Tailscale";
  std::string out = "{\"pref\":\"" + std::string(pref) + "\",\"why\":" + kvobsimport::json_quote(why);
  out += ",\"found\":" + std::string(c.found ? "1" : "0");
  if (c.found) {
    // The mark is read from the file now, while the category comes from the candidate, so after a
    // click the two may differ until a new candidate is passed in.
    const std::int32_t mark = c.network_id.empty() ? mark_none : network_mark(c.network_id);
    out += ",\"address\":" + kvobsimport::json_quote(c.address);
    out += ",\"adapter\":" + kvobsimport::json_quote(c.adapter_id);
    // Text from outside, such as a network name, goes through json_quote; only fixed words are
    // pasted in directly.
    out += ",\"words\":" + kvobsimport::json_quote(network_identity_words(c.if_type, c.network_name, c.network_id));
    out += ",\"can_mark\":" + std::string(c.network_id.empty() ? "0" : "1");
    out += ",\"mark\":\"" + std::string(mark == mark_home ? "home" : mark == mark_not_home ? "not-home" : "") + "\"";
    out += ",\"category\":\"" + std::string(category_word(c.category)) + "\"";
    out += ",\"from\":" + kvobsimport::json_quote(c.category_from.empty() ? "nothing knows this network" : c.category_from);
  }
  out += "}";
  return out;
}

std::int32_t zone_category(const std::string& zone) {
  for (const char* z : {"home", "work", "internal", "trusted"})
    if (zone == z) return 2;
  for (const char* z : {"public", "external", "dmz", "block", "drop"})
    if (zone == z) return 1;
  return 0;
}

namespace {

std::optional<kvos::CategoryAnswer> zone_answer(const std::optional<std::string>& zone, const char* who) {
  if (!zone) return std::nullopt;
  const std::int32_t category = zone_category(*zone);
  // Category 0 becomes no answer, so a zone of the user's own making does not stop the later
  // lookups. Zone "public" from firewalld becomes category 1 from "firewalld zone public".
  if (category == 0) return std::nullopt;
  return kvos::CategoryAnswer{category, std::string(who) + " zone " + *zone};
}

// Cuts an alias label off the interface name, so "eth0:1" asks about "eth0"; a name without a
// colon stays whole.
std::string device_of(const kvos::AdapterAddress& adapter) { return adapter.if_name.substr(0, adapter.if_name.find(':')); }

std::optional<kvos::CategoryAnswer> networkmanager_answer(const kvos::AdapterAddress& adapter,
                                                          const kvos::NetworkIdentity&, std::string_view) {
  return zone_answer(kvos::networkmanager_zone(device_of(adapter)), "NetworkManager");
}

std::optional<kvos::CategoryAnswer> firewalld_answer(const kvos::AdapterAddress& adapter, const kvos::NetworkIdentity&,
                                                     std::string_view) {
  return zone_answer(kvos::firewalld_zone(device_of(adapter)), "firewalld");
}

}  // namespace

void install_network_category_lookups() {
  // The order is the priority: with the mark first, a network marked not-home stays public even if
  // firewalld puts its interface in "trusted".
  kvos::set_network_category_lookups({mark_answer, networkmanager_answer, firewalld_answer});
}

// The checks go from the most basic condition to the last, so the user hears the first thing to
// put right. Call it only for an address already refused: a private network would reach the final
// sentence too.
std::string fixed_refusal_words(const std::vector<AdapterInfo>& list, std::string_view address) {
  const auto r = kvcore::find_unique_by_name(list, address);
  if (!r) return "no adapter of this PC has this address, or two have it";
  if (!adapter_home_usable(*r))
    return "it is not a private address of an Ethernet or Wi-Fi adapter with a router";
  if (r->network_id.empty())
    return "its router's hardware address is not known yet, so its network cannot be marked as your home network";
  if (r->category == 1) {
    // This text must stay equal to the one mark_category sets, or a user's own mark would be
    // reported as a public network.
    if (r->category_from == "your mark") return "you marked its network as not your home network";
    return "its network is public" + (r->category_from.empty() ? std::string() : " (" + r->category_from + ")");
  }
  if (r->category == 3) return "its network is a domain network";
  return "its network is not marked as your home network: mark it in the panel or run Korvanel --trust-network";
}

}  // namespace kvnet
