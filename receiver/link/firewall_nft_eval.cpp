/*
 * Answers reachability questions by walking a parsed nftables JSON listing with one hypothetical
 * packet. An Evaluator first indexes the sets, chains and base chains in read(), then verdict()
 * runs the sorted base chains: run_chain() takes the rules in order, run_rule() the expressions of
 * a rule, and match() hands each condition to a comparison helper. Conditions give a three-valued
 * Tri, rules and chains an Outcome, and doubt travels upward as "unknown" instead of being settled
 * by a guess. The index borrows pointers into the parsed document, so read() must succeed before
 * verdict() and the document must outlive both. The free functions build the packet, run it and
 * turn the outcomes into the words callers see.
 */
#include "receiver/link/firewall_nft_eval.h"

#include <algorithm>
#include <map>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "receiver/core/json.h"
#include "receiver/link/network.h"

namespace kvnet {

namespace {

using kvobsimport::Json;

// Three-valued result of a condition. `unknown` means the packet description or the listing's form
// does not settle it; it must not be folded into `no`, or a rule that might drop the packet would
// be skipped silently.
enum class Tri { no, yes, unknown };

// Negation leaves `unknown` as it is, so "!=" against something unreadable stays undecided instead
// of turning into a match.
Tri tri_not(Tri t) { return t == Tri::yes ? Tri::no : t == Tri::no ? Tri::yes : Tri::unknown; }

// Chains reached by jump and goto nest at most this deep (the kernel refuses loops; a listing that
// has one is answered "unknown").
constexpr int k_max_depth = 16;
// Rules looked at for one packet; chains that jump to each other many times over could otherwise
// keep the check busy for ever.
constexpr std::uint64_t k_max_steps = 200000;

using Key = std::tuple<std::string, std::string, std::string>;  // family, table, name

using Packet = HomePacket;

// What a rule or chain did with the packet. `next` means nothing decided yet, `give_back` that
// control returns to the calling chain. Drops are split by whether the rule had a condition:
// drop_rule becomes "blocked", drop_catch_all becomes "missing".
enum class Outcome { next, accept, drop_rule, drop_catch_all, give_back, unknown };

// Holds one listing's index and the packet being tried. After a successful read(), verdict() can
// be called repeatedly with different packets, because it resets the per-packet state itself.
class Evaluator {
 public:
  explicit Evaluator(const std::vector<std::string>& read_elsewhere = {}) : elsewhere_(read_elsewhere) {}

  // Indexes the listing in two passes: the first registers sets and chains, the second attaches
  // rules, so a rule may stand before its chain in the listing. False means the listing cannot be
  // evaluated, and the callers then answer "unknown".
  bool read(const Json& doc) {
    const Json& items = doc.member("nftables");
    if (items.kind != Json::k_array) return false;
    for (const Json& item : items.values) {
      if (item.kind != Json::k_object) return false;
      if (elsewhere(item)) continue;
      const Json& set = item.member("set");
      // Just a pointer to the element list is kept. A set declared without elements is stored too,
      // which lets elements() tell an empty set from an undeclared one.
      if (set.kind == Json::k_object) sets_[key_of(set, "name")] = &set.member("elem");
      const Json& map = item.member("map");
      if (map.kind == Json::k_object) sets_[key_of(map, "name")] = &map.member("elem");
      const Json& chain = item.member("chain");
      if (chain.kind == Json::k_object) {
        const Key k = key_of(chain, "name");
        // Creates the entry even if no rule follows. Without it an empty chain would look
        // undeclared, and run_chain() would answer unknown instead of falling through to the
        // policy or the caller.
        chains_[k];
        const std::string hook = chain.member("hook").as_string();
        const std::string family = chain.member("family").as_string();
        // Position of the hook on the packet's way in; -1 keeps the chain reachable by jump but
        // not as a starting point. The hook outranks the priority: a prerouting chain at priority
        // 100 runs before an input chain at -10.
        int order = -1;
        if (family == "netdev" && hook == "ingress") order = 0;
        if ((family == "ip" || family == "inet") && hook == "prerouting") order = 1;
        if ((family == "ip" || family == "inet") && hook == "input") order = 2;
        if (order >= 0) {
          const Json& prio = chain.member("prio");
          if (!prio.is_integer()) return false;  // a priority this check cannot order
          bases_.push_back({order, prio.as_rounded_int(), k, chain.member("policy").as_string() == "drop"});
        }
      }
    }
    for (const Json& item : items.values) {
      const Json& rule = item.member("rule");
      if (rule.kind != Json::k_object || elsewhere(item)) continue;
      const auto it = chains_.find(key_of(rule, "chain"));
      if (it == chains_.end()) return false;  // a rule of no chain: no listing nft makes
      it->second.push_back(&rule);
    }
    // Within a hook, lower priorities first; equal ones in listing order.
    std::stable_sort(bases_.begin(), bases_.end(), [](const Base& a, const Base& b) {
      return std::tie(a.order, a.prio) < std::tie(b.order, b.prio);
    });
    return true;
  }

  // Runs the packet through the base chains in sorted order. An accept ends just the current one,
  // so "accept" is returned after all of them let the packet through; with no base chains that is
  // the immediate answer.
  std::string verdict(const Packet& p) {
    packet_ = p;
    steps_ = 0;
    for (const Base& b : bases_) {
      Outcome o = run_chain(b.key, 0);
      // The base chain ran out or returned, so its policy applies. A dropping policy counts as a
      // catch-all drop: no rule was aimed at this packet, but none let it in either.
      if (o == Outcome::next || o == Outcome::give_back) o = b.policy_drop ? Outcome::drop_catch_all : Outcome::accept;
      if (o == Outcome::accept) continue;  // the next base chain still sees the packet
      if (o == Outcome::drop_rule) return "blocked";
      if (o == Outcome::drop_catch_all) return "missing";
      return "unknown";
    }
    return "accept";
  }

 private:
  struct Base {
    int order;
    std::int64_t prio;
    Key key;
    bool policy_drop;
  };

  // An item of an ip-family table whose rules were read from iptables' own listing instead.
  bool elsewhere(const Json& item) const {
    for (const char* kind : {"chain", "rule", "set", "map"}) {
      const Json& o = item.member(kind);
      if (o.kind != Json::k_object) continue;
      // Both family and table name must fit: an inet table that shares its name with a listed ip
      // table is still evaluated.
      return o.member("family").as_string() == "ip" &&
             std::find(elsewhere_.begin(), elsewhere_.end(), o.member("table").as_string()) != elsewhere_.end();
    }
    return false;
  }

  static Key key_of(const Json& o, const char* name_field) {
    return {o.member("family").as_string(), o.member("table").as_string(), o.member(name_field).as_string()};
  }

  // A chain's rules in order: the first decision, or `next` when none decided.
  Outcome run_chain(const Key& k, int depth) {
    // Base chains start at depth 0, so sixteen nested jumps are followed and the seventeenth gives
    // unknown.
    if (depth > k_max_depth) return Outcome::unknown;
    const auto it = chains_.find(k);
    // A jump or goto to a chain the listing did not declare ends here; what it would decide is not
    // known.
    if (it == chains_.end()) return Outcome::unknown;
    for (const Json* rule : it->second) {
      if (++steps_ > k_max_steps) return Outcome::unknown;
      const Outcome o = run_rule(*rule, k, depth);
      if (o == Outcome::next) continue;
      return o;
    }
    return Outcome::next;
  }

  Outcome run_rule(const Json& rule, const Key& chain, int depth) {
    const Json& exprs = rule.member("expr");
    if (exprs.kind != Json::k_array) return Outcome::unknown;
    // `uncertain` records that some condition could not be settled, `conditioned` that the rule
    // has a condition at all. So "tcp dport 47821 drop" yields drop_rule, while a bare "drop", or
    // "counter drop", yields drop_catch_all.
    bool uncertain = false, conditioned = false;
    for (const Json& e : exprs.values) {
      if (e.kind != Json::k_object || e.size() != 1) return Outcome::unknown;
      const std::string& what = e.keys[0];
      const Json& v = e.values[0];
      if (what == "match") {
        conditioned = true;
        const Tri t = match(v, chain);
        // One failed condition settles that the rule does not apply, so this returns at once even
        // when an earlier condition was unknown.
        if (t == Tri::no) return Outcome::next;
        if (t == Tri::unknown) uncertain = true;
        continue;
      }
      // Statements that change nothing about whether the packet passes.
      if (what == "counter" || what == "log" || what == "mangle" || what == "notrack" || what == "set" ||
          what == "meter" || what == "ct helper" || what == "ct timeout" || what == "ct expectation" || what == "flow")
        continue;
      if (what == "limit" || what == "quota") {  // hold for some packets only
        conditioned = true;
        uncertain = true;
        continue;
      }
      Outcome decided = Outcome::unknown;
      if (what == "accept") decided = Outcome::accept;
      else if (what == "drop" || what == "reject") decided = conditioned ? Outcome::drop_rule : Outcome::drop_catch_all;
      else if (what == "continue") return Outcome::next;
      else if (what == "return") decided = Outcome::give_back;
      else if (what == "jump" || what == "goto") {
        // Whether the other chain is entered at all is unknown here, so its result cannot be used.
        if (uncertain) return Outcome::unknown;
        // The target is looked up by name within the calling chain's own family and table.
        const Key target{std::get<0>(chain), std::get<1>(chain), v.member("target").as_string()};
        const Outcome o = run_chain(target, depth + 1);
        // After a jump, a chain that ran out or returned resumes the caller at its next rule; a
        // real decision passes straight up.
        if (what == "jump") return o == Outcome::next || o == Outcome::give_back ? Outcome::next : o;
        return o == Outcome::next ? Outcome::give_back : o;  // the goto's chain ran out: back to our caller
      }
      // queue, dnat, redirect, a verdict map, xt...: not read here, so unknown like an undecided match.
      return uncertain ? Outcome::unknown : decided;
    }
    return Outcome::next;  // no verdict: the next rule
  }

  // --- matches ---

  Tri match(const Json& m, const Key& chain) {
    const std::string op = m.member("op").as_string();
    const Json& left = m.member("left");
    const Json& right = m.member("right");
    const Json& payload = left.member("payload");
    if (payload.kind == Json::k_object) {
      const std::string proto = payload.member("protocol").as_string();
      const std::string field = payload.member("field").as_string();
      if (proto == "tcp" || proto == "udp") {
        // The protocol is the match's own dependency: another protocol fails it whatever the op.
        if (static_cast<std::uint32_t>(packet_.protocol) != ip_protocol_number(proto)) return Tri::no;
        if (field == "dport") return compare_number(op, packet_.port, right, chain, false);
        return Tri::unknown;
      }
      if (proto == "th") {
        if (field == "dport") return compare_number(op, packet_.port, right, chain, false);
        return Tri::unknown;
      }
      if (proto == "ip") {
        if (field == "saddr") return compare_addresses(op, packet_.source_low, packet_.source_high, right, chain);
        if (field == "daddr") {
          // Without this PC's address no destination condition can be judged, not even a negated
          // one.
          if (packet_.local == 0) return Tri::unknown;
          return compare_addresses(op, packet_.local, packet_.local, right, chain);
        }
        if (field == "protocol") return compare_number(op, static_cast<std::uint32_t>(packet_.protocol), right, chain, true);
        return Tri::unknown;
      }
      // Headers this packet does not carry.
      if (proto == "ip6" || proto == "icmp" || proto == "icmpv6" || proto == "sctp" || proto == "dccp" ||
          proto == "esp" || proto == "ah" || proto == "igmp" || proto == "arp")
        return Tri::no;
      return Tri::unknown;
    }
    const Json& meta = left.member("meta");
    if (meta.kind == Json::k_object) {
      const std::string key = meta.member("key").as_string();
      if (key == "l4proto") return compare_number(op, static_cast<std::uint32_t>(packet_.protocol), right, chain, true);
      if (key == "nfproto") return compare_text(op, "ipv4", right, chain);
      if (key == "protocol") return compare_text(op, "ip", right, chain);
      if (key == "pkttype") return compare_text(op, "host", right, chain);
      if (key == "mark") return compare_number(op, 0, right, chain, false);
      if (key == "iifname" || key == "iif") return compare_interface(op, right, chain);
      return Tri::unknown;
    }
    const Json& ct = left.member("ct");
    if (ct.kind == Json::k_object) {
      const std::string key = ct.member("key").as_string();
      // The packet opens a connection, so its state is "new". The common "ct state
      // established,related accept" therefore fails here and evaluation moves on to the rules that
      // admit new traffic.
      if (key == "state") return compare_text(op == "in" ? "==" : op, "new", right, chain);
      if (key == "direction") return compare_text(op, "original", right, chain);
      // A new connection that no earlier chain translated carries none of the status flags.
      if (key == "status") return compare_text(op == "in" ? "==" : op, "", right, chain);
      if (key == "mark") return compare_number(op, 0, right, chain, false);
      return Tri::unknown;
    }
    return Tri::unknown;
  }

  // The elements of a right-hand side: a "@set", an anonymous set, an array of flags, or one value.
  std::optional<std::vector<const Json*>> elements(const Json& right, const Key& chain) {
    std::vector<const Json*> out;
    const std::string ref = right.kind == Json::k_string ? right.as_string() : std::string();
    const Json* list = nullptr;
    if (!ref.empty() && ref[0] == '@') {
      // Named sets are looked up in the chain's own family and table, so an equally named set
      // elsewhere is not mistaken for it.
      const auto it = sets_.find({std::get<0>(chain), std::get<1>(chain), ref.substr(1)});
      if (it == sets_.end()) return std::nullopt;
      list = it->second;
      if (list->kind == Json::k_null) return out;  // an empty set
    } else if (right.member("set").kind == Json::k_array) {
      list = &right.member("set");
    } else if (right.kind == Json::k_array) {
      list = &right;
    } else {
      out.push_back(&right);
      return out;
    }
    if (list->kind != Json::k_array) return std::nullopt;
    for (const Json& e : list->values) {
      // Elements carrying extras such as a timeout or comment are wrapped in an "elem" object with
      // the value under "val"; plain elements are used as they are.
      const Json& elem = e.member("elem");
      out.push_back(elem.kind == Json::k_object ? &elem.member("val") : &e);
    }
    return out;
  }

  // Reads a number, or a protocol name when `names` is set. Ports pass false, so a service name is
  // reported as unreadable instead of being looked up among the protocols.
  static bool number_of(const Json& v, bool names, std::uint64_t& out) {
    if (v.kind == Json::k_number) return v.as_int(out);
    if (names && v.kind == Json::k_string) {
      out = ip_protocol_number(v.as_string());
      return out != 0;
    }
    return false;
  }

  // Ordering operators need a single readable number; the others test membership. Port 47821
  // against the range 47000-48000 gives yes, port 9010 gives no, and "!=" swaps the two.
  Tri compare_number(const std::string& op, std::uint32_t value, const Json& right, const Key& chain, bool names) {
    if (op == "<" || op == ">" || op == "<=" || op == ">=") {
      std::uint64_t n = 0;
      if (!number_of(right, names, n)) return Tri::unknown;
      const bool r = op == "<" ? value < n : op == ">" ? value > n : op == "<=" ? value <= n : value >= n;
      return r ? Tri::yes : Tri::no;
    }
    const auto items = elements(right, chain);
    if (!items) return Tri::unknown;
    Tri in = Tri::no;
    for (const Json* e : *items) {
      std::uint64_t a = 0, b = 0;
      const Json& range = e->member("range");
      if (range.kind == Json::k_array && range.size() == 2 && number_of(range.values[0], names, a) &&
          number_of(range.values[1], names, b)) {
        if (a <= value && value <= b) in = Tri::yes;
      } else if (number_of(*e, names, a)) {
        // A hit overrides an earlier unreadable element, since membership is then proven; an
        // unreadable element weakens the result just while there is no hit.
        if (a == value) in = Tri::yes;
      } else if (in != Tri::yes) {
        in = Tri::unknown;  // a service name or anything else this check does not read
      }
    }
    return apply_op(op, in);
  }

  // Turns membership into the result of the operator. An operator not listed here gives unknown.
  static Tri apply_op(const std::string& op, Tri in) {
    if (op == "==" || op == "in") return in;
    if (op == "!=") return tri_not(in);
    return Tri::unknown;
  }

  // For "eth*" the first three characters are compared, so "eth0" matches and "wlan0" does not. A
  // value shorter than the stem does not match.
  static bool text_matches(const std::string& pattern, const std::string& value) {
    // An interface name may end in "*": every name with that stem.
    if (!pattern.empty() && pattern.back() == '*') return value.compare(0, pattern.size() - 1, pattern, 0, pattern.size() - 1) == 0;
    return pattern == value;
  }

  // Membership test for text values. An element that is not a string makes the result unknown
  // unless some other element matches.
  Tri compare_text(const std::string& op, const std::string& value, const Json& right, const Key& chain) {
    const auto items = elements(right, chain);
    if (!items) return Tri::unknown;
    Tri in = Tri::no;
    for (const Json* e : *items) {
      if (e->kind != Json::k_string) {
        if (in != Tri::yes) in = Tri::unknown;
        continue;
      }
      if (text_matches(e->as_string(), value)) in = Tri::yes;
    }
    return apply_op(op, in);
  }

  // With the home adapter unknown, only the loopback is known not to be it.
  Tri compare_interface(const std::string& op, const Json& right, const Key& chain) {
    // With a known adapter this is an ordinary name comparison. Otherwise every element must be
    // "lo" to be judged: then "lo" fails and '!= "lo"' holds, while any other name gives unknown.
    if (!packet_.iifname.empty()) return compare_text(op, packet_.iifname, right, chain);
    const auto items = elements(right, chain);
    if (!items) return Tri::unknown;
    for (const Json* e : *items)
      if (e->kind != Json::k_string || e->as_string() != "lo") return Tri::unknown;
    return apply_op(op, Tri::no);
  }

  // The address span [low, high] against the right side: yes when every address of it is in, no
  // when none is, unknown when only some are.
  Tri compare_addresses(const std::string& op, std::uint32_t low, std::uint32_t high, const Json& right, const Key& chain) {
    const auto items = elements(right, chain);
    if (!items) return Tri::unknown;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> spans;
    for (const Json* e : *items) {
      std::pair<std::uint32_t, std::uint32_t> s;
      // A single unreadable element makes the whole comparison unknown, because the uncovered
      // share of the subnet could no longer be computed.
      if (!address_span(*e, s)) return Tri::unknown;
      spans.push_back(s);
    }
    // The sweep below relies on ascending starts: with `next` moving forward, overlapping or
    // duplicate spans are counted once.
    std::sort(spans.begin(), spans.end());
    // How much of [low, high] the spans cover.
    std::uint64_t covered = 0;
    std::uint64_t next = low;  // the first address not yet covered
    for (const auto& [a, b] : spans) {
      if (b < next || a > high) continue;
      const std::uint64_t from = std::max<std::uint64_t>(a, next);
      const std::uint64_t to = std::min<std::uint64_t>(b, high);
      if (from <= to) {
        covered += to - from + 1;
        next = to + 1;
      }
    }
    const std::uint64_t total = static_cast<std::uint64_t>(high) - low + 1;
    const Tri in = covered == 0 ? Tri::no : covered == total ? Tri::yes : Tri::unknown;
    return apply_op(op, in);
  }

  // Converts a prefix, range or single address to an inclusive host-order span. False means the
  // element is not readable as IPv4.
  static bool address_span(const Json& e, std::pair<std::uint32_t, std::uint32_t>& out) {
    const Json& prefix = e.member("prefix");
    if (prefix.kind == Json::k_object) {
      std::uint64_t len = 0;
      const std::uint32_t a = parse_ipv4_strict(prefix.member("addr").as_string());
      if (!prefix.member("len").as_int(len) || len > 32 || (a == 0 && prefix.member("addr").as_string() != "0.0.0.0"))
        return false;
      const std::uint32_t mask = len == 0 ? 0 : 0xFFFFFFFFu << (32 - len);
      out = {a & mask, (a & mask) | ~mask};
      return true;
    }
    const Json& range = e.member("range");
    if (range.kind == Json::k_array && range.size() == 2) {
      const std::uint32_t a = parse_ipv4_strict(range.values[0].as_string());
      const std::uint32_t b = parse_ipv4_strict(range.values[1].as_string());
      if (a == 0 || b == 0 || a > b) return false;
      out = {a, b};
      return true;
    }
    const std::uint32_t a = parse_ipv4_strict(e.as_string());
    if (a == 0) return false;
    out = {a, a};
    return true;
  }

  const std::vector<std::string>& elsewhere_;
  // Element lists of both sets and maps, keyed by family, table and name; the pointers lead into
  // the document given to read().
  std::map<Key, const Json*> sets_;
  // Rules of each declared chain in listing order, which is the order run_chain() tries them in.
  std::map<Key, std::vector<const Json*>> chains_;
  std::vector<Base> bases_;
  Packet packet_;
  // Counts rules over all chains and nested calls of one packet, not per chain; verdict() sets it
  // back to 0.
  std::uint64_t steps_ = 0;
};

}  // namespace

// 0 doubles as "name not known", which number_of() relies on to reject a name. The comparison is
// exact and case-sensitive.
std::uint32_t ip_protocol_number(std::string_view name) {
  static const std::pair<const char*, std::uint32_t> names[] = {
      {"tcp", 6},  {"udp", 17}, {"icmp", 1}, {"igmp", 2}, {"sctp", 132},      {"dccp", 33},
      {"udplite", 136}, {"esp", 50}, {"ah", 51}, {"gre", 47}, {"ipv6-icmp", 58}, {"icmpv6", 58}};
  for (const auto& [n, number] : names)
    if (name == n) return number;
  return 0;
}

HomePacket home_packet(const HomeTraffic& home, std::int32_t protocol, std::uint16_t port) {
  HomePacket p;
  p.protocol = protocol;
  p.port = port;
  const std::uint32_t len = std::min<std::uint32_t>(home.prefix_len, 32);
  const std::uint32_t mask = len == 0 ? 0 : 0xFFFFFFFFu << (32 - len);
  p.source_low = home.subnet & mask;
  p.source_high = (home.subnet & mask) | ~mask;
  p.local = home.local;
  p.iifname = home.iifname;
  return p;
}

std::string nft_packet_verdict(std::string_view json, const HomeTraffic& home, std::int32_t protocol, std::uint16_t port,
                               const std::vector<std::string>& read_elsewhere) {
  // Must stay alive until the verdict is returned, as the evaluator points into it.
  const Json doc = kvobsimport::json_try_parse(json);
  Evaluator e(read_elsewhere);
  if (doc.kind != Json::k_object || !e.read(doc)) return "unknown";
  return e.verdict(home_packet(home, protocol, port));
}

// Judges both ports and reports the worse answer, with "blocked" before "missing" before
// "unknown". TCP "unknown" with UDP "blocked" gives "blocked"; "ok" needs "accept" from both.
std::string nft_home_verdict(std::string_view json, const HomeTraffic& home) {
  const Json doc = kvobsimport::json_try_parse(json);
  Evaluator e;
  if (doc.kind != Json::k_object || !e.read(doc)) return "unknown";
  const std::string tcp = e.verdict(home_packet(home, 6, 47821));
  const std::string udp = e.verdict(home_packet(home, 17, 9010));
  // What is known to stop the gaming PC is said even when the other port's answer is unknown.
  for (const char* word : {"blocked", "missing", "unknown"})
    if (tcp == word || udp == word) return word;
  return "ok";
}

// Collects table names in the order their first xt rule appears. Such a name can be passed as
// `read_elsewhere` to nft_packet_verdict(), which then ignores that ip-family table.
std::vector<std::string> nft_xt_tables(std::string_view json) {
  const Json doc = kvobsimport::json_try_parse(json);
  std::vector<std::string> out;
  for (const Json& item : doc.member("nftables").values) {
    const Json& rule = item.member("rule");
    if (rule.kind != Json::k_object || rule.member("family").as_string() != "ip") continue;
    const std::string table = rule.member("table").as_string();
    // One xt expression is enough to list a table, so its remaining rules are skipped and each
    // name appears once.
    if (std::find(out.begin(), out.end(), table) != out.end()) continue;
    for (const Json& e : rule.member("expr").values)
      if (e.member("xt").kind == Json::k_object) {
        out.push_back(table);
        break;
      }
  }
  return out;
}

}  // namespace kvnet
