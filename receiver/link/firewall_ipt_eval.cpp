/*
 * Works out from iptables-save text what becomes of a new packet from the home network to one port
 * of this PC. read_listing turns the text into tables, chains and rules of tokens, and Evaluator
 * walks the chains the packet passes until one stops it. Matches have three values, so a rule that
 * cannot be judged leads to "unknown" instead of a guess. firewall_listings_verdict does this for
 * both ports, sets the results beside the nftables verdicts and keeps the most severe word.
 */
#include "receiver/link/firewall_ipt_eval.h"

#include <algorithm>
#include <map>
#include <optional>
#include <tuple>
#include <utility>

#include "platform/process.h"
#include "receiver/link/network.h"

namespace kvnet {

namespace {

enum class Tri { no, yes, unknown };

// Negating a match that could not be decided leaves it undecided.
Tri tri_not(Tri t) { return t == Tri::yes ? Tri::no : t == Tri::no ? Tri::yes : Tri::unknown; }
// All of the matches of one rule: one that fails ends it; one unknown leaves it unknown.
Tri tri_and(Tri a, Tri b) {
  // A failed match outweighs an unknown one: a UDP rule cannot match the TCP packet, whatever its
  // other options say.
  if (a == Tri::no || b == Tri::no) return Tri::no;
  return a == Tri::unknown || b == Tri::unknown ? Tri::unknown : Tri::yes;
}

// Bounds nested jumps, so chains that lead back to each other end as unknown instead of recursing
// without limit.
constexpr int k_max_depth = 16;
// Bounds the rules tried for one base chain. The depth limit alone is not enough, since several
// jumps to the same chain at each level multiply the work.
constexpr std::uint64_t k_max_steps = 200000;
// Limits for one run of a save program; a run that exceeds them gives no listing.
constexpr std::int64_t k_list_limit_ms = 2000;
constexpr std::size_t k_max_listing = 64u * 1024 * 1024;

struct Token {
  std::string text;
  bool quoted = false;  // a value, never an option, whatever it reads
};

struct Chain {
  std::string policy;  // "ACCEPT", "DROP" for a built-in chain; "-" for a user chain
  std::vector<std::vector<Token>> rules;
};

struct Table {
  std::map<std::string, Chain> chains;
  // Set by the table's COMMIT line; ipt_listed_tables leaves out a table without it.
  bool committed = false;
};

struct Listing {
  // Once false, the verdict is "unknown" and no table counts as listed, even those read before the
  // bad line.
  bool readable = true;
  std::map<std::string, Table> tables;
  std::vector<std::string> unlisted;  // tables iptables-nft said it cannot show
};

// Words as iptables-save writes them: spaces apart, double quotes around a value with spaces, a
// backslash before a quote or a backslash inside.
std::optional<std::vector<Token>> tokens_of(std::string_view line) {
  // For example, --comment "a \"b\" c" gives two tokens, the second one quoted with the text a "b"
  // c.
  std::vector<Token> out;
  std::size_t i = 0;
  while (i < line.size()) {
    if (line[i] == ' ' || line[i] == '\t' || line[i] == '\r') {
      ++i;
      continue;
    }
    Token t;
    if (line[i] == '"') {
      t.quoted = true;
      for (++i;; ++i) {
        if (i >= line.size()) return std::nullopt;  // an unended quote
        // Tested before the closing quote, so an escaped quote becomes part of the value and does
        // not end it.
        if (line[i] == '\\' && i + 1 < line.size()) {
          t.text += line[++i];
          continue;
        }
        if (line[i] == '"') break;
        t.text += line[i];
      }
      ++i;
    } else {
      while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') t.text += line[i++];
    }
    out.push_back(std::move(t));
  }
  return out;
}

bool builtin_chain(const std::string& name) {
  return name == "PREROUTING" || name == "INPUT" || name == "FORWARD" || name == "OUTPUT" || name == "POSTROUTING";
}

// Goes line by line: '*' opens a table, ':' declares a chain, "-A" adds a rule and COMMIT closes
// the table. Anything else but comments and blank lines makes the whole listing unreadable, since
// a skipped line could be the rule that decides.
Listing read_listing(std::string_view save) {
  Listing l;
  Table* table = nullptr;
  std::size_t at = 0;
  while (at < save.size()) {
    std::size_t end = save.find('\n', at);
    if (end == std::string_view::npos) end = save.size();
    std::string_view line = save.substr(at, end - at);
    at = end + 1;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    if (line.empty()) continue;
    if (line[0] == '#') {
      // "# Table `filter' contains incompatible base-chains, use 'nft' tool to list them." and the
      // like: what follows for that table is not its ruleset.
      constexpr std::string_view mark = "# Table `";
      if (line.substr(0, mark.size()) == mark) {
        const std::size_t close = line.find('\'', mark.size());
        if (close != std::string_view::npos) l.unlisted.emplace_back(line.substr(mark.size(), close - mark.size()));
      }
      continue;
    }
    if (line[0] == '*') {
      table = &l.tables[std::string(line.substr(1))];
      continue;
    }
    // Chains and rules belong to an open table, so one before the first '*' or after a COMMIT
    // cannot be placed.
    if (!table) {
      l.readable = false;
      break;
    }
    if (line == "COMMIT") {
      table->committed = true;
      table = nullptr;
      continue;
    }
    const auto words = tokens_of(line);
    if (!words || words->empty()) {
      l.readable = false;
      break;
    }
    if (line[0] == ':') {
      if (words->size() < 2) {
        l.readable = false;
        break;
      }
      // ":INPUT DROP [0:0]" gives chain INPUT the policy DROP; the counters are not used.
      table->chains[(*words)[0].text.substr(1)].policy = (*words)[1].text;
      continue;
    }
    if ((*words)[0].text == "-A" && words->size() >= 2) {
      const auto chain = table->chains.find((*words)[1].text);
      // iptables-save declares a table's chains ahead of its rules, so a rule for an undeclared
      // chain means the text is not whole.
      if (chain == table->chains.end()) {
        l.readable = false;
        break;
      }
      chain->second.rules.emplace_back(words->begin() + 2, words->end());
      // Only what follows the chain name is kept: "-A INPUT -p tcp -j ACCEPT" is stored as "-p tcp
      // -j ACCEPT".
      continue;
    }
    l.readable = false;  // a line iptables-save does not write
    break;
  }
  if (table) l.readable = false;  // a table without its COMMIT: cut short
  return l;
}

using Packet = HomePacket;

// The two drops differ in the word they lead to: drop_rule, from a rule with conditions, gives
// "blocked", and drop_catch_all, from a bare drop or a policy, gives "missing". give_back is a
// return to the calling chain, and next means nothing is decided yet.
enum class Outcome { next, accept, drop_rule, drop_catch_all, give_back, unknown };

bool number(const std::string& text, std::uint32_t& out) {
  // Ten digits hold every 32-bit value and cannot overflow the 64-bit sum; 4294967296 passes here
  // but fails the range test below. On failure `out` is left as it was.
  if (text.empty() || text.size() > 10) return false;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (v > 0xFFFFFFFFu) return false;
  out = static_cast<std::uint32_t>(v);
  return true;
}

// "a.b.c.d", "a.b.c.d/len" or "a.b.c.d/m.m.m.m" as its address span.
bool address_span(const std::string& text, std::pair<std::uint32_t, std::uint32_t>& out) {
  const std::size_t slash = text.find('/');
  const std::string addr = text.substr(0, slash);
  const std::uint32_t a = addr == "0.0.0.0" ? 0 : parse_ipv4_strict(addr);
  if (a == 0 && addr != "0.0.0.0") return false;
  std::uint32_t mask = 0xFFFFFFFFu;
  if (slash != std::string::npos) {
    const std::string m = text.substr(slash + 1);
    std::uint32_t len = 0;
    if (number(m, len)) {
      if (len > 32) return false;
      // Length 0 is a case of its own because shifting a 32-bit value by 32 is undefined.
      mask = len == 0 ? 0 : 0xFFFFFFFFu << (32 - len);
    } else {
      mask = m == "0.0.0.0" ? 0 : parse_ipv4_strict(m);
      if (mask == 0 && m != "0.0.0.0") return false;
      if ((~mask & (~mask + 1)) != 0) return false;  // a mask of gaps matches no span
    }
  }
  out = {a & mask, (a & mask) | ~mask};
  return true;
}

// Every address of [low, high] in [a, b]: yes; none: no; some: unknown.
Tri span_in(std::uint32_t low, std::uint32_t high, std::uint32_t a, std::uint32_t b) {
  if (b < low || a > high) return Tri::no;
  if (a <= low && high <= b) return Tri::yes;
  return Tri::unknown;
}

// A protocol's name, or its number as iptables-save writes a protocol without a name.
std::uint32_t protocol_number(const std::string& name) {
  std::uint32_t n = ip_protocol_number(name);
  // Zero means not recognised. The text "0" gives zero as well, so the caller must test for it
  // first.
  return n != 0 || number(name, n) ? n : 0;
}

// "47821", "47000:48000", ":1024", "1024:" (a multiport list joins them with ",").
Tri ports_cover(const std::string& list, std::uint32_t port) {
  Tri in = Tri::no;
  std::size_t at = 0;
  for (;;) {
    const std::size_t comma = list.find(',', at);
    const std::string item = list.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    const std::size_t colon = item.find(':');
    // The defaults stand in for an open end: "1024:" becomes 1024 to 65535 and ":1024" becomes 0
    // to 1024. A single number sets both ends.
    std::uint32_t a = 0, b = 65535;
    const bool ok = colon == std::string::npos
                        ? number(item, a) && (b = a, true)
                        : (colon == 0 || number(item.substr(0, colon), a)) &&
                              (colon + 1 == item.size() || number(item.substr(colon + 1), b));
    // An unreadable item does not hide a later hit: for port 47821, "http,47821" is yes and
    // "http,9010" is unknown.
    if (!ok) in = in == Tri::yes ? Tri::yes : Tri::unknown;  // a service name: not read here
    else if (a <= port && port <= b) in = Tri::yes;
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  return in;
}

// The packet judged opens a new connection, so "RELATED,ESTABLISHED" does not match it, and the
// usual accept rule for running connections does not count as letting it in.
Tri state_has_new(const std::string& list) {
  std::size_t at = 0;
  for (;;) {
    const std::size_t comma = list.find(',', at);
    if (list.substr(at, comma == std::string::npos ? std::string::npos : comma - at) == "NEW") return Tri::yes;
    if (comma == std::string::npos) return Tri::no;
    at = comma + 1;
  }
}

// Items are compared whole, so "LOCAL" is not found in a longer word that contains it.
Tri list_has(const std::string& list, std::initializer_list<const char*> words) {
  std::size_t at = 0;
  for (;;) {
    const std::size_t comma = list.find(',', at);
    const std::string item = list.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    for (const char* w : words)
      if (item == w) return Tri::yes;
    if (comma == std::string::npos) return Tri::no;
    at = comma + 1;
  }
}

// Targets that let the packet go on to the next rule, whatever they do beside.
bool passes_on(const std::string& target) {
  for (const char* t : {"LOG", "NFLOG", "ULOG", "TRACE", "NOTRACK", "CT", "MARK", "CONNMARK", "CONNSECMARK",
                        "SECMARK", "TOS", "DSCP", "TTL", "TCPMSS", "CLASSIFY", "AUDIT", "SET", "IDLETIMER", "LED"})
    if (target == t) return true;
  return false;
}

// Keeps a reference to the listing, which must outlive it, and its own copy of the packet. verdict
// sets table_ and steps_ before each base chain; run_chain and run_rule call each other and depend
// on both.
class Evaluator {
 public:
  Evaluator(const Listing& l, const Packet& p) : listing_(l), packet_(p) {}

  // The chains a packet to this PC passes, in the kernel's order.
  std::string verdict(const std::vector<std::string>* only) {
    if (!listing_.readable) return "unknown";
    for (const auto& [name, table] : listing_.tables) {
      // A table that iptables-nft declared it cannot show is passed over here and in the walk, so
      // this result says nothing about it.
      if (std::find(listing_.unlisted.begin(), listing_.unlisted.end(), name) != listing_.unlisted.end()) continue;
      if (only && std::find(only->begin(), only->end(), name) == only->end()) continue;
      // A table of another name has no place in the order below, so its effect cannot be worked
      // out.
      if (name != "raw" && name != "mangle" && name != "nat" && name != "filter" && name != "security") return "unknown";
      for (const auto& [chain, c] : table.chains)
        if ((c.policy != "-") != builtin_chain(chain)) return "unknown";  // a base chain iptables did not make
    }
    static const std::pair<const char*, const char*> order[] = {
        {"raw", "PREROUTING"}, {"mangle", "PREROUTING"}, {"nat", "PREROUTING"}, {"mangle", "INPUT"},
        {"filter", "INPUT"},   {"security", "INPUT"},    {"nat", "INPUT"}};
    for (const auto& [table_name, chain_name] : order) {
      if (only && std::find(only->begin(), only->end(), table_name) == only->end()) continue;
      if (std::find(listing_.unlisted.begin(), listing_.unlisted.end(), table_name) != listing_.unlisted.end()) continue;
      const auto t = listing_.tables.find(table_name);
      // A table or base chain that is not in the listing holds no rules and lets the packet
      // through.
      if (t == listing_.tables.end()) continue;
      const auto c = t->second.chains.find(chain_name);
      if (c == t->second.chains.end()) continue;
      table_ = &t->second;
      steps_ = 0;
      Outcome o = run_chain(chain_name, 0);
      // Running off the end of a base chain and a RETURN in it both leave the decision to the
      // chain's policy.
      if (o == Outcome::next || o == Outcome::give_back) {
        if (c->second.policy == "ACCEPT") o = Outcome::accept;
        else if (c->second.policy == "DROP") o = Outcome::drop_catch_all;
        else o = Outcome::unknown;
      }
      // An accept ends only this base chain: a packet accepted in mangle can still be dropped in
      // filter, so the walk goes on.
      if (o == Outcome::accept) continue;
      if (o == Outcome::drop_rule) return "blocked";
      if (o == Outcome::drop_catch_all) return "missing";
      return "unknown";
    }
    return "accept";
  }

 private:
  Outcome run_chain(const std::string& name, int depth) {
    if (depth > k_max_depth) return Outcome::unknown;
    const auto it = table_->chains.find(name);
    if (it == table_->chains.end()) return Outcome::unknown;
    for (const std::vector<Token>& rule : it->second.rules) {
      if (++steps_ > k_max_steps) return Outcome::unknown;
      const Outcome o = run_rule(rule, depth);
      // The first rule that decides ends the chain; the rules after it are not looked at.
      if (o != Outcome::next) return o;
    }
    return Outcome::next;
  }

  Outcome run_rule(const std::vector<Token>& rule, int depth) {
    // Matches come first, then -j or -g with the target's own options.
    std::size_t target_at = rule.size();
    // A quoted "-j" is a value, such as the text of a comment, and must not be taken for the start
    // of the target.
    for (std::size_t i = 0; i < rule.size(); ++i)
      if (!rule[i].quoted && (rule[i].text == "-j" || rule[i].text == "-g" || rule[i].text == "--jump" ||
                              rule[i].text == "--goto")) {
        target_at = i;
        break;
      }
    bool conditioned = false;
    const Tri m = matches(rule, target_at, conditioned);
    if (m == Tri::no) return Outcome::next;
    if (target_at + 1 >= rule.size()) return Outcome::next;  // no target: a counter only
    const bool go = rule[target_at].text == "-g" || rule[target_at].text == "--goto";
    const std::string& target = rule[target_at + 1].text;
    // Comes before the test for unknown: the walk goes on after such a target whether the rule
    // matched or not, so an unreadable match on a LOG rule does not spoil the verdict.
    if (!go && passes_on(target)) return Outcome::next;
    // From here on the target could decide the packet's fate, so an undecided match can be neither
    // skipped nor followed.
    if (m == Tri::unknown) return Outcome::unknown;
    if (go || table_->chains.count(target) != 0) {
      if (builtin_chain(target)) return Outcome::unknown;  // iptables refuses it: no listing it makes
      const Outcome o = run_chain(target, depth + 1);
      // A jump resumes at the next rule when its chain ends or returns; a goto does not. If INPUT
      // jumps to A, A goes to B and B runs out, give_back ends A as well, and the jump in INPUT
      // turns it into next, so the walk resumes in INPUT.
      if (!go) return o == Outcome::next || o == Outcome::give_back ? Outcome::next : o;
      return o == Outcome::next ? Outcome::give_back : o;
    }
    if (target == "ACCEPT") return Outcome::accept;
    // "-p tcp -m tcp --dport 47821 -j DROP" is aimed at the packet and ends as "blocked". A bare
    // "-j DROP" closing the chain only shows that nothing let the packet in before, and ends as
    // "missing".
    if (target == "DROP" || target == "REJECT") return conditioned ? Outcome::drop_rule : Outcome::drop_catch_all;
    if (target == "RETURN") return Outcome::give_back;
    return Outcome::unknown;  // DNAT, REDIRECT, NFQUEUE, TPROXY...: not read here
  }

  // The rule's matches before `end` for this packet.
  Tri matches(const std::vector<Token>& rule, std::size_t end, bool& conditioned) {
    Tri all = Tri::yes;
    // The module named by the last -m. Options that belong to a module are read only under it, so
    // "--dport" counts after "-m tcp" or "-m udp".
    std::string module;
    bool negate = false;
    std::size_t i = 0;
    // Takes the next word as the option's value and moves i onto it, but never reaches `end`, so
    // the target is not mistaken for a value.
    auto value = [&](std::string& out) {
      if (i + 1 >= end) return false;
      out = rule[++i].text;
      return true;
    };
    for (; i < end; ++i) {
      const std::string& opt = rule[i].text;
      if (opt == "!" && !rule[i].quoted) {
        negate = true;
        continue;
      }
      Tri t = Tri::unknown;
      std::string v;
      bool known = true;
      if (opt == "-m" || opt == "--match") {
        if (!value(module)) return tri_and(all, Tri::unknown);
        negate = false;
        continue;
      }
      // An option that stands last without a value cannot be judged; a match that already failed
      // still makes the rule a no.
      if (!value(v)) return tri_and(all, Tri::unknown);
      // Handled before `conditioned` is set, so a drop whose only option is a comment remains a
      // catch-all.
      if (opt == "--comment" && module == "comment") {
        negate = false;
        continue;
      }
      conditioned = true;
      if (opt == "-p" || opt == "--protocol") {
        const std::uint32_t n = protocol_number(v);
        // Tested before the zero case, because protocol_number gives zero for both of these words.
        if (v == "all" || v == "0") t = Tri::yes;
        else if (n == 0) t = Tri::unknown;
        else t = n == static_cast<std::uint32_t>(packet_.protocol) ? Tri::yes : Tri::no;
      } else if (opt == "-s" || opt == "--source" || opt == "-d" || opt == "--destination") {
        // The source is tested as the whole range it may come from, the destination as the single
        // local address, which is zero when not known.
        std::pair<std::uint32_t, std::uint32_t> s;
        const bool source = opt == "-s" || opt == "--source";
        if (!address_span(v, s)) t = Tri::unknown;
        else if (source) t = span_in(packet_.source_low, packet_.source_high, s.first, s.second);
        else t = packet_.local == 0 ? Tri::unknown : span_in(packet_.local, packet_.local, s.first, s.second);
      } else if (opt == "-i" || opt == "--in-interface") {
        t = interface(v);
      } else if ((opt == "--dport" || opt == "--destination-port") && (module == "tcp" || module == "udp")) {
        // Options of the tcp module can never match a UDP packet, nor those of udp a TCP one, so
        // the ports are not compared then.
        t = protocol_number(module) == static_cast<std::uint32_t>(packet_.protocol) ? ports_cover(v, packet_.port)
                                                                                     : Tri::no;
      } else if ((opt == "--dports" || opt == "--destination-ports") && module == "multiport") {
        t = ports_cover(v, packet_.port);
      } else if (opt == "--ports" && module == "multiport") {
        // Either port: the destination decides when it is in; the source port is not known.
        t = ports_cover(v, packet_.port) == Tri::yes ? Tri::yes : Tri::unknown;
      } else if ((opt == "--ctstate" && module == "conntrack") || (opt == "--state" && module == "state")) {
        t = state_has_new(v);
      } else if (opt == "--src-range" && module == "iprange") {
        const std::size_t dash = v.find('-');
        std::pair<std::uint32_t, std::uint32_t> a, b;
        t = dash != std::string::npos && address_span(v.substr(0, dash), a) && address_span(v.substr(dash + 1), b) &&
                    a.first <= b.first
                ? span_in(packet_.source_low, packet_.source_high, a.first, b.first)
                : Tri::unknown;
      } else if (opt == "--dst-type" && module == "addrtype") {
        t = list_has(v, {"LOCAL"});  // this PC's own address
      } else if (opt == "--src-type" && module == "addrtype") {
        t = list_has(v, {"UNICAST"});  // another PC's address on the home network
      } else if (opt == "--pkt-type" && module == "pkttype") {
        t = list_has(v, {"unicast", "host"});
      } else {
        known = false;
      }
      if (!known) {
        // An option this check does not read: how many values it takes is not known either, so
        // the rest of the matches is not read.
        return tri_and(all, Tri::unknown);
      }
      // Done after the match is judged, so "! -i lo" is yes for any known adapter other than lo.
      if (negate) t = tri_not(t);
      negate = false;
      all = tri_and(all, t);
    }
    return all;
  }

  // "eth0", or "eth+" for every name with that stem. With the home adapter unknown, only the loopback
  // is known not to be it.
  Tri interface(const std::string& pattern) {
    // A lone "+" has an empty stem and matches every known adapter name.
    const bool stem = !pattern.empty() && pattern.back() == '+';
    const std::string base = stem ? pattern.substr(0, pattern.size() - 1) : pattern;
    if (packet_.iifname.empty()) return pattern == "lo" ? Tri::no : Tri::unknown;
    if (stem) return packet_.iifname.compare(0, base.size(), base) == 0 ? Tri::yes : Tri::no;
    return packet_.iifname == pattern ? Tri::yes : Tri::no;
  }

  const Listing& listing_;
  Packet packet_;
  const Table* table_ = nullptr;
  std::uint64_t steps_ = 0;
};

}  // namespace

// The names of the tables whose rules the text really shows; firewall_listings_verdict uses them
// to choose which tables this evaluator judges. An unreadable text gives none.
std::vector<std::string> ipt_listed_tables(std::string_view save) {
  const Listing l = read_listing(save);
  std::vector<std::string> out;
  if (!l.readable) return out;
  for (const auto& [name, table] : l.tables)
    if (table.committed && std::find(l.unlisted.begin(), l.unlisted.end(), name) == l.unlisted.end()) out.push_back(name);
  return out;
}

std::string ipt_packet_verdict(std::string_view save, const HomeTraffic& home, std::int32_t protocol, std::uint16_t port,
                               const std::vector<std::string>* only) {
  // Must stay a named local, because the evaluator only refers to it. A null `only` judges every
  // table in the listing.
  const Listing l = read_listing(save);
  return Evaluator(l, home_packet(home, protocol, port)).verdict(only);
}

namespace {
// What is known to stop the packet is said even when another listing's answer is unknown.
int severity(const std::string& word) {
  if (word == "blocked") return 3;
  if (word == "missing") return 2;
  if (word == "unknown") return 1;
  return 0;
}
}  // namespace

std::string firewall_listings_verdict(const FirewallListings& listings, const HomeTraffic& home) {
  std::vector<std::string> covered;
  // Covered are the tables found in both listings. Without the iptables-nft listing there are
  // none, and the nftables verdict stands without a second one.
  if (listings.nft_compat) {
    const std::vector<std::string> listed = ipt_listed_tables(*listings.nft_compat);
    for (const std::string& t : nft_xt_tables(listings.nft))
      if (std::find(listed.begin(), listed.end(), t) != listed.end()) covered.push_back(t);
  }
  // Raised, never lowered, over both ports and all listings: TCP "accept" with UDP "missing" gives
  // "missing", and "blocked" from one listing outweighs "unknown" from another.
  std::string worst = "accept";
  for (const auto& [protocol, port] : {std::pair<std::int32_t, std::uint16_t>{6, 47821}, {17, 9010}}) {
    std::vector<std::string> words = {nft_packet_verdict(listings.nft, home, protocol, port, covered)};
    if (listings.legacy) words.push_back(ipt_packet_verdict(*listings.legacy, home, protocol, port));
    if (!covered.empty()) words.push_back(ipt_packet_verdict(*listings.nft_compat, home, protocol, port, &covered));
    for (const std::string& w : words)
      if (severity(w) > severity(worst)) worst = w;
  }
  return worst == "accept" ? "ok" : worst;
}

// Returns a reference that can be written through, so the path can be replaced before a check;
// doing so during one would race with the worker's reading of it.
std::string& iptables_legacy_save_program() {
  static std::string* path = new std::string("/usr/sbin/iptables-legacy-save");
  return *path;
}

std::string& iptables_nft_save_program() {
  static std::string* path = new std::string("/usr/sbin/iptables-nft-save");
  return *path;
}

std::optional<std::string> iptables_save_listing(const std::string& program) {
  const kvos::CapturedRun run = kvos::run_capture_output(program, {program}, k_list_limit_ms, k_max_listing);
  // A partial listing is refused whole, since a rule lost from it could change the verdict.
  if (!run.finished || run.too_long || run.exit_code != 0) return std::nullopt;
  return run.output;
}

}  // namespace kvnet
