/*
 * Turns the JSON that `nft -j list ruleset` prints into a flat list of FirewallRule entries.
 * nft_firewall_rules gets the text from nft_ruleset_listing and hands it to
 * nft_rules_from_listing, where a Translation reads it in two passes: first port sets and input
 * chains, then the rules in those chains. A rule that is not a plain accept, drop or reject on
 * protocol, ports and source is left out, and the rest is still read. nullopt means that the
 * ruleset could not be listed or parsed, which callers must keep apart from an empty list.
 */
#include "receiver/link/firewall_nft.h"

#include <cstdint>
#include <map>
#include <set>
#include <tuple>

#include "platform/process.h"
#include "receiver/core/json.h"
#include "receiver/link/network.h"

namespace kvnet {

namespace {

using kvobsimport::Json;

constexpr std::int64_t k_list_limit_ms = 2000;
// Far beyond any hand-made ruleset; a listing larger than this is not read.
constexpr std::size_t k_max_listing = 64u * 1024 * 1024;

using SetKey = std::tuple<std::string, std::string, std::string>;  // family, table, name

// The families whose chains see IPv4 packets and are read here; an ip6 chain, for example, is
// passed over.
bool ipv4_family(const std::string& family) { return family == "ip" || family == "inet"; }

bool port_number(const Json& v, std::uint64_t& out) { return v.kind == Json::k_number && v.as_int(out) && out <= 65535; }

// One element of a port expression appended as "n" or "a-b"; false for anything else.
bool append_port_item(const Json& v, std::string& out) {
  std::uint64_t a = 0, b = 0;
  // nft wraps a set element that has a comment, timeout or counter as {"elem": {"val": ...}}; a
  // bare element is the value itself.
  const Json& item = v.member("elem").kind == Json::k_object ? v.member("elem").member("val") : v;
  if (port_number(item, a)) {
    // The comma goes in only after an earlier item: 9010 and then the range 47000 to 48000 give
    // "9010,47000-48000".
    out += (out.empty() ? "" : ",") + std::to_string(a);
    return true;
  }
  const Json& range = item.member("range");
  if (range.kind == Json::k_array && range.size() == 2 && port_number(range.values[0], a) &&
      port_number(range.values[1], b) && a <= b) {
    out += (out.empty() ? "" : ",") + std::to_string(a) + "-" + std::to_string(b);
    return true;
  }
  return false;
}

// An empty list counts as unreadable, since an empty text would not say which ports are meant.
// After false, `out` may hold the items read so far, so callers must drop it.
bool append_port_list(const Json& elements, std::string& out) {
  if (elements.kind != Json::k_array || elements.size() == 0) return false;
  for (const Json& e : elements.values)
    if (!append_port_item(e, out)) return false;
  return true;
}

bool private_prefix(const Json& v) {
  const Json& p = v.member("prefix");
  std::uint64_t len = 0;
  if (p.kind != Json::k_object || !p.member("len").as_int(len) || len > 32) return false;
  const std::uint32_t a = parse_ipv4_strict(p.member("addr").as_string());
  if (a == 0) return false;
  if ((a >> 24) == 10) return len >= 8;
  if ((a & 0xFFF00000u) == 0xAC100000u) return len >= 12;
  if ((a & 0xFFFF0000u) == 0xC0A80000u) return len >= 16;
  return false;
}

// The remote addresses of an ip saddr match: "LocalSubnet" when every part is a private prefix,
// else the listing's own text of it (which counts as neither local subnet nor any address).
std::string remote_text(const Json& right) {
  bool all_private = true;
  if (right.member("set").kind == Json::k_array) {
    for (const Json& e : right.member("set").values) all_private = all_private && private_prefix(e);
    // The loop leaves all_private true when it has no elements, so an empty set must be turned
    // down here.
    if (right.member("set").size() == 0) all_private = false;
  } else {
    all_private = private_prefix(right);
  }
  if (all_private) return "LocalSubnet";
  std::string text;
  right.dump(text);
  return text;
}

// Holds what the first pass learned, for the second to look up. One object serves one listing, as
// nothing is reset between reads.
class Translation {
 public:
  explicit Translation(const std::string& program) : program_(program) {}

  bool read(const Json& doc) {
    const Json& items = doc.member("nftables");
    if (items.kind != Json::k_array) return false;
    // This pass must be complete before any rule is read, because rules name their chain and sets
    // only by reference.
    for (const Json& item : items.values) {
      const Json& set = item.member("set");
      if (set.kind == Json::k_object) {
        std::string ports;
        // Sets of anything but ports, such as addresses, are not stored, so a port match that
        // refers to one fails its lookup.
        if (append_port_list(set.member("elem"), ports))
          sets_[{set.member("family").as_string(), set.member("table").as_string(), set.member("name").as_string()}] = ports;
      }
      const Json& chain = item.member("chain");
      // Chains without the input hook are not kept, so rules in a chain reached only by jump are
      // not translated. The key holds family and table too, since chain names are unique only
      // within a table.
      if (chain.kind == Json::k_object && chain.member("hook").as_string() == "input" &&
          ipv4_family(chain.member("family").as_string())) {
        input_chains_.insert({chain.member("family").as_string(), chain.member("table").as_string(),
                              chain.member("name").as_string()});
        if (chain.member("policy").as_string() == "drop") policy_drop_ = true;
      }
    }
    for (const Json& item : items.values) {
      const Json& rule = item.member("rule");
      if (rule.kind != Json::k_object) continue;
      const SetKey chain{rule.member("family").as_string(), rule.member("table").as_string(),
                         rule.member("chain").as_string()};
      if (input_chains_.count(chain) == 0) continue;
      FirewallRule r;
      if (!translate(rule, chain, r)) continue;
      // Ports without a protocol ("th dport") hold for TCP and UDP alike.
      if (*r.protocol == fw_protocol_any && *r.local_ports != "*") {
        r.protocol = fw_protocol_tcp;
        rules_.push_back(r);
        r.protocol = fw_protocol_udp;
      }
      rules_.push_back(std::move(r));
    }
    // When no input chain drops by default, or there is none at all, undecided traffic gets in.
    // That is written as one allow rule for each protocol, placed after the real rules.
    if (!policy_drop_) {
      for (const std::int32_t protocol : {fw_protocol_tcp, fw_protocol_udp}) {
        const FirewallAllowNames& names = firewall_allow_names(protocol);
        FirewallRule r = base_rule();
        r.name = names.preferred;
        r.allow = true;
        r.protocol = protocol;
        r.local_ports = names.port;
        r.remote_addresses = "LocalSubnet";
        rules_.push_back(std::move(r));
      }
    }
    return true;
  }

  std::vector<FirewallRule> rules_;

 private:
  FirewallRule base_rule() const {
    FirewallRule r;
    r.enabled = true;
    r.inbound = true;
    r.profiles = fw_profile_private;
    r.application = program_;
    return r;
  }

  // False means that the rule cannot be put as a plain decision; `r` may then be partly filled and
  // must not be used.
  bool translate(const Json& rule, const SetKey& chain, FirewallRule& r) {
    const Json& exprs = rule.member("expr");
    if (exprs.kind != Json::k_array) return false;
    r = base_rule();
    r.name = rule.member("comment").as_string();
    std::optional<std::int32_t> protocol;
    std::optional<std::string> ports, remote;
    std::optional<bool> allow;
    for (const Json& e : exprs.values) {
      // Each statement is an object with a single key, its kind ("match", "accept"...).
      if (e.kind != Json::k_object || e.size() != 1) return false;
      const std::string& key = e.keys[0];
      const Json& v = e.values[0];
      if (key == "counter" || key == "log") continue;  // they decide nothing
      if (allow) return false;  // nothing may follow the verdict
      if (key == "accept") {
        allow = true;
      } else if (key == "drop" || key == "reject") {
        allow = false;
      } else if (key == "match") {
        if (!match(v, chain, protocol, ports, remote)) return false;
      } else {
        return false;  // jump, goto, return, queue, another statement: not a plain decision
      }
    }
    if (!allow) return false;
    r.allow = allow;
    // A condition the rule does not have becomes its widest value: any protocol, "*" for ports and
    // addresses.
    r.protocol = protocol.value_or(fw_protocol_any);
    r.local_ports = ports.value_or("*");
    r.remote_addresses = remote.value_or("*");
    return true;
  }

  bool match(const Json& m, const SetKey& chain, std::optional<std::int32_t>& protocol, std::optional<std::string>& ports,
             std::optional<std::string>& remote) {
    const std::string op = m.member("op").as_string();
    // A negated or ordered comparison such as "!=" has no place in the flat rule, and ignoring the
    // operator would turn its meaning round.
    if (op != "==" && op != "in") return false;
    const Json& left = m.member("left");
    const Json& right = m.member("right");
    const Json& payload = left.member("payload");
    const Json& meta = left.member("meta");
    // Naming the same protocol twice is fine, as in `meta l4proto tcp tcp dport 47821`; two
    // different ones can never both hold, so the rule is refused.
    auto set_protocol = [&](std::int32_t p) {
      if (protocol && *protocol != p) return false;
      protocol = p;
      return true;
    };
    if (meta.kind == Json::k_object && meta.member("key").as_string() == "l4proto") {
      const std::string name = right.as_string();
      if (name == "tcp") return set_protocol(fw_protocol_tcp);
      if (name == "udp") return set_protocol(fw_protocol_udp);
      return false;
    }
    // Other meta matches, such as iifname, end here, so a rule bound to one adapter is not passed
    // off as one for all.
    if (payload.kind != Json::k_object) return false;
    const std::string proto = payload.member("protocol").as_string();
    const std::string field = payload.member("field").as_string();
    if ((proto == "tcp" || proto == "udp" || proto == "th") && field == "dport") {
      if (proto != "th" && !set_protocol(proto == "tcp" ? fw_protocol_tcp : fw_protocol_udp)) return false;
      if (ports) return false;  // two port conditions narrow each other: not a plain port list
      std::string list;
      const std::string ref = right.as_string();
      if (!ref.empty()) {
        if (ref[0] != '@') return false;
        // "@name" means a set in the rule's own table, so family and table come from the chain's
        // key.
        const auto it = sets_.find({std::get<0>(chain), std::get<1>(chain), ref.substr(1)});
        if (it == sets_.end()) return false;
        list = it->second;
      } else if (right.member("set").kind == Json::k_array) {
        if (!append_port_list(right.member("set"), list)) return false;
      } else if (!append_port_item(right, list)) {
        return false;
      }
      ports = list;
      return true;
    }
    if (proto == "ip" && field == "saddr") {
      if (remote || right.kind == Json::k_string) return false;  // "@set" of addresses: not read
      remote = remote_text(right);
      return true;
    }
    return false;
  }

  std::string program_;
  std::map<SetKey, std::string> sets_;
  std::set<SetKey> input_chains_;
  bool policy_drop_ = false;
};

}  // namespace

std::optional<std::vector<FirewallRule>> nft_rules_from_listing(std::string_view json, const std::string& program) {
  const Json doc = kvobsimport::json_try_parse(json);
  if (doc.kind != Json::k_object) return std::nullopt;
  Translation t(program);
  if (!t.read(doc)) return std::nullopt;
  return std::move(t.rules_);
}

// Returned by reference so that the path can be replaced. The string is never freed, so the
// reference stays valid until the process ends.
std::string& nft_program() {
  static std::string* path = new std::string("/usr/sbin/nft");
  return *path;
}

std::optional<std::string> nft_ruleset_listing() {
  const std::string nft = nft_program();
  const kvos::CapturedRun run = kvos::run_capture_output(nft, {nft, "-j", "list", "ruleset"}, k_list_limit_ms, k_max_listing);
  // A run that timed out, was cut off or failed gives nothing, since half a listing could lack the
  // very rule that drops.
  if (!run.finished || run.too_long || run.exit_code != 0) return std::nullopt;
  // A system without any table prints nothing at all: no firewall.
  if (run.output.find_first_not_of(" \t\r\n") == std::string::npos) return std::string(R"({"nftables":[]})");
  return run.output;
}

std::optional<std::vector<FirewallRule>> nft_firewall_rules(const std::string& program) {
  const std::optional<std::string> listing = nft_ruleset_listing();
  if (!listing) return std::nullopt;
  return nft_rules_from_listing(*listing, program);
}

}  // namespace kvnet
