/*
 * Decides whether the control port and the media port are let in from the home network, and
 * publishes the answer as one word. One check goes over rule records handed in through
 * FirewallEnv; the other collects the nftables and iptables listings and passes them to
 * firewall_listings_verdict. FirewallWorker repeats its check on a thread of its own and stores
 * the word with set_firewall_status, which shares a lock with firewall_status. The worker has to
 * be stopped before it can be started again.
 */
#include "receiver/link/firewall.h"

#include <algorithm>
#include <chrono>
#include <exception>

#include "platform/file.h"
#include "platform/program.h"
#include "receiver/core/text.h"
#include "receiver/core/files.h"
#include "receiver/link/firewall_nft.h"
#include "receiver/link/firewall_ipt_eval.h"
#include "receiver/link/firewall_nft_eval.h"
#include "receiver/link/network_marks.h"
#include "receiver/link/network.h"
#include "receiver/link/rx_process.h"

namespace kvnet {

namespace {

// A program path of 260 characters or more ends the record check as "unknown".
constexpr std::size_t k_max_path = 260;
constexpr std::size_t k_max_expanded = 520;

bool same_ascii_case(std::string_view a, std::string_view b) { return kvcore::ascii_lower(a) == kvcore::ascii_lower(b); }

// An allow rule of that name counts when every property it is read for matches.
bool allow_rule_counts(const FirewallRule& r, const std::string& program, std::int32_t protocol, const char* port) {
  if (!r.enabled || !*r.enabled || !r.inbound || !*r.inbound || !r.allow || !*r.allow) return false;
  // Equality, not a bit test: a rule for private and domain together (3) does not count here,
  // while rule_blocks needs only the private bit to be set.
  if (!r.profiles || *r.profiles != fw_profile_private) return false;
  if (!r.application || !same_ascii_case(*r.application, program)) return false;
  if (!r.protocol || *r.protocol != protocol) return false;
  if (!r.remote_addresses || !same_ascii_case(*r.remote_addresses, "LocalSubnet")) return false;
  // Compared as text, so "47821" counts but "47000-48000" does not, although firewall_ports_cover
  // would find the port in it.
  return r.local_ports && *r.local_ports == port;
}

bool rule_blocks(const FirewallRule& r, const std::string& program, const FirewallEnv& env) {
  if (!r.allow || *r.allow || !r.inbound || !*r.inbound || !r.enabled || !*r.enabled) return false;
  // A block rule that names no program is not taken as blocking this one.
  if (!r.application || r.application->empty()) return false;
  if (!same_ascii_case(firewall_expand_application(*r.application, env.expand), program)) return false;
  if (!r.profiles || (*r.profiles & fw_profile_private) == 0) return false;
  if (!r.protocol || !r.local_ports) return false;
  // A rule for any protocol hits whatever its port text says; a TCP or UDP rule must cover the one
  // port used with that protocol.
  const bool port_hit = (*r.protocol == fw_protocol_tcp && firewall_ports_cover(*r.local_ports, fw_control_port)) ||
                        (*r.protocol == fw_protocol_udp && firewall_ports_cover(*r.local_ports, fw_media_port)) ||
                        *r.protocol == fw_protocol_any;
  if (!port_hit || !r.remote_addresses) return false;
  const std::string& remote = *r.remote_addresses;
  return remote.empty() || remote == "*" || kvcore::ascii_lower(remote).find("localsubnet") != std::string::npos;
}

// The first rule of that name decides, and a later duplicate is not looked at. The pointer is good
// only while the vector lives unchanged.
const FirewallRule* rule_named(const std::vector<FirewallRule>& rules, std::string_view name) {
  for (const FirewallRule& r : rules)
    if (r.name && *r.name == name) return &r;
  return nullptr;
}

}  // namespace

const FirewallAllowNames& firewall_allow_names(std::int32_t protocol) {
  static const FirewallAllowNames tcp{"Korvanel Receiver (home network, TCP) [Korvanel Setup]",
                                      "Korvanel Receiver (home network, TCP)", fw_protocol_tcp, "47821"};
  static const FirewallAllowNames udp{"Korvanel Receiver (home network, UDP) [Korvanel Setup]",
                                      "Korvanel Receiver (home network, UDP)", fw_protocol_udp, "9010"};
  return protocol == fw_protocol_udp ? udp : tcp;
}

// Reads the list in one pass, testing each item at its comma and the last one at the end. For port
// 47821 in "9010,47000-48000", the comma finds 9010 unequal and resets the item, then the end
// finds 47000 <= 47821 <= 48000.
bool firewall_ports_cover(std::string_view ports, std::uint32_t port) {
  if (ports.empty() || ports == "*") return true;
  std::uint32_t low = 0, high = 0;
  bool in_high = false, any_low = false, any_high = false;
  auto item_covers = [&] {
    // An item without a number before the dash, or a range without one after it, covers nothing.
    if (!any_low) return false;
    if (!in_high) return low == port;
    return any_high && low <= port && port <= high;
  };
  for (char c : ports) {
    if (c == ',') {
      if (item_covers()) return true;
      low = high = 0;
      in_high = any_low = any_high = false;
    } else if (c == '-') {
      in_high = true;
    } else if (c >= '0' && c <= '9') {
      std::uint32_t& v = in_high ? high : low;
      (in_high ? any_high : any_low) = true;
      // Past 65535 the value stops growing: it can match no port any more.
      if (v <= 65535) v = v * 10 + static_cast<std::uint32_t>(c - '0');
    }
  }
  return item_covers();
}

std::string firewall_expand_application(std::string_view text,
                                        const std::function<std::optional<std::string>(std::string_view)>& expand) {
  if (!expand) return std::string(text);
  const std::optional<std::string> expanded = expand(text);
  // When the expansion fails or is too long, the raw text is compared instead, so the rule is
  // still judged.
  if (!expanded || expanded->size() >= k_max_expanded) return std::string(text);
  return *expanded;
}

std::string firewall_rules_state(const FirewallEnv& env) {
  const std::string program = env.program_path ? env.program_path() : std::string();
  if (program.empty() || program.size() >= k_max_path || !env.rules) return "unknown";
  const std::optional<std::vector<FirewallRule>> rules = env.rules();
  if (!rules) return "unknown";
  // Provisional: a block rule found further down overrides it.
  std::string allow = "ok";
  for (const std::int32_t protocol : {fw_protocol_tcp, fw_protocol_udp}) {
    const FirewallAllowNames& names = firewall_allow_names(protocol);
    bool counted = false;
    // A preferred rule that exists but does not count still leaves the plain name to be tried.
    for (const char* name : {names.preferred, names.plain}) {
      const FirewallRule* r = rule_named(*rules, name);
      if (r && allow_rule_counts(*r, program, protocol, names.port)) {
        counted = true;
        break;
      }
    }
    if (!counted) {
      allow = "missing";
      break;
    }
  }
  for (const FirewallRule& r : *rules)
    if (rule_blocks(r, program, env)) return "blocked";
  return allow;
}

// The kernel's list of legacy iptables tables of this network namespace. Files of /proc tell no
// size, so the list is read to its end, not by its size.
bool legacy_iptables_tables_exist() {
  kvos::OpenOptions o;
  o.read = true;
  kvos::File f = kvos::File::open("/proc/net/ip_tables_names", o);
  if (!f) return false;  // no legacy iptables in this kernel
  char names[4096];
  const std::int64_t n = f.read_full(names, sizeof names);
  // One name is enough. An empty list, or a read result below zero, skips the loop and gives
  // false.
  for (std::int64_t i = 0; i < n; ++i)
    if (names[i] != '\n' && names[i] != ' ') return true;
  return false;
}

HomeTraffic home_traffic_now() {
  HomeTraffic home;
  const HomeCandidate c = published_home_candidate();
  const std::uint32_t address = parse_ipv4_strict(c.address);
  // Without a usable candidate the default HomeTraffic is returned, and the evaluation works with
  // an unknown home address and adapter.
  if (c.found && address != 0 && c.prefix_len >= 8 && c.prefix_len <= 31) {
    home.subnet = address;
    home.prefix_len = c.prefix_len;
    home.local = address;
    home.iifname = c.adapter_id;
  }
  return home;
}

std::string firewall_rules_state() {
  const std::optional<std::string> listing = nft_ruleset_listing();
  if (!listing) return "unknown";
  FirewallListings l;
  l.nft = *listing;
  // Tables of the legacy iptables are not in the nftables listing; only their own lister shows them.
  if (legacy_iptables_tables_exist()) {
    // Legacy tables that exist but cannot be listed might hold a drop, so no verdict is given
    // without them.
    l.legacy = iptables_save_listing(iptables_legacy_save_program());
    if (!l.legacy) return "unknown";
  }
  // A failure here does not end the check: firewall_listings_verdict then treats no table as
  // covered by the iptables listing.
  if (!nft_xt_tables(l.nft).empty()) l.nft_compat = iptables_save_listing(iptables_nft_save_program());
  return firewall_listings_verdict(l, home_traffic_now());
}

const std::vector<FirewallRuleDescriptor>& firewall_rule_descriptors() {
  static const std::vector<FirewallRuleDescriptor> table = {
      {"Ostrel.Korvanel.LiveReceiver.Private.TCP", "TCP", 47821, "LocalSubnet", "Private", kind_lan},
      {"Ostrel.Korvanel.LiveReceiver.Private.UDP", "UDP", 9010, "LocalSubnet", "Private", kind_lan},
      {"Ostrel.Korvanel.LiveReceiver.Tailnet.TCP", "TCP", 47821, "100.64.0.0/10", "Private,Domain", kind_tailscale},
      {"Ostrel.Korvanel.LiveReceiver.Tailnet.UDP", "UDP", 9010, "100.64.0.0/10", "Private,Domain", kind_tailscale},
  };
  return table;
}

const FirewallRuleDescriptor* firewall_rule_for(std::int32_t network_kind, std::string_view protocol) {
  for (const FirewallRuleDescriptor& d : firewall_rule_descriptors())
    if (d.network_kind == network_kind && protocol == d.protocol) return &d;
  return nullptr;
}

const char* firewall_profile_name(std::int32_t category) {
  switch (category) {
    case 1: return "public";
    case 2: return "private";
    case 3: return "domain";
    default: return "unknown";
  }
}

namespace {
// Callers must hold published_state_mutex while they use the reference. The string is never
// deleted, so it outlives the destruction of static objects at exit.
std::string& firewall_status_slot() {
  static std::string* s = new std::string("unknown");
  return *s;
}
}  // namespace

std::string firewall_status() {
  std::lock_guard<std::mutex> lock(published_state_mutex());
  return firewall_status_slot();
}

void set_firewall_status(std::string_view word) {
  std::lock_guard<std::mutex> lock(published_state_mutex());
  firewall_status_slot() = std::string(word);
}

// --- the worker ---

bool FirewallWorker::start(Env env) {
  // A worker whose run has ended but was not joined is still joinable, so start refuses until stop
  // has been called.
  if (thread_.joinable()) return false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_asked_ = false;
  }
  try {
    thread_ = std::thread([this, env = std::move(env)]() mutable { run(std::move(env)); });
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

void FirewallWorker::run(Env env) {
  // A flag given by the caller is used by reference and must outlive the thread.
  std::atomic<bool>& stop_flag = env.stop ? *env.stop : kvrx::stop_requested;
  const bool real_time = env.clock == &kvos::system_clock();
  auto stopping = [&] {
    std::lock_guard<std::mutex> lock(mutex_);
    return stop_asked_ || stop_flag.load();
  };
  for (std::uint64_t count = 0; !stopping(); ++count) {
    // The exchange takes and clears the request in one step, before the check, so a request made
    // during the check is kept for the next pass. Without requests, passes 0, 30, 60 and so on
    // check.
    const bool recheck = firewall_recheck_requested.exchange(false);
    if (recheck || count % 30 == 0) {
      std::string word;
      try {
        word = env.check();
      } catch (const std::exception&) {
        word = "unknown";  // a check that could not run has reached no firewall
      }
      // A stop during a long check keeps its late word from being published.
      if (stopping()) return;
      set_firewall_status(word);
    }
    passes_.fetch_add(1);
    // One second on the worker's clock; the stop flag is looked at while waiting.
    const std::uint64_t until = env.clock->tick_ms() + 1000;
    // Held from the test of stop_asked_ until wait_for releases it, so the notification from stop
    // cannot fall between the two. The flags are tested directly below because stopping() would
    // lock this same mutex again.
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      if (stop_asked_ || stop_flag.load()) return;
      const std::uint64_t now = env.clock->tick_ms();
      if (now >= until) break;
      // Setting the outside stop flag wakes nobody, so a full second is waited in steps of at most
      // 200 ms. Any other clock is polled every 2 ms, since its time need not follow real time.
      const std::uint64_t step = real_time ? std::min<std::uint64_t>(until - now, 200) : 2;
      wake_.wait_for(lock, std::chrono::milliseconds(step));
    }
  }
}

// May be called repeatedly or without a start. The lock is released before the join because the
// thread needs it to leave; a check in progress is waited for.
void FirewallWorker::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_asked_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

}  // namespace kvnet
