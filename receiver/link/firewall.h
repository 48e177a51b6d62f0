#pragma once
// The firewall check: whether the firewall lets the gaming PC's control connection (TCP 47821) and
// media feed (UDP 9010) in on the home network. The receiver never adds or changes a rule; it reads
// them and publishes one word for the panel: "ok", "missing", "blocked" or "unknown".
//
// The decision is made over rule records (the fields of an inbound rule the check reads), whatever
// firewall they came from; on this system the rulesets of nftables and iptables are evaluated
// instead (firewall_nft_eval.h, firewall_ipt_eval.h).
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/program.h"

namespace kvnet {

inline constexpr std::int32_t fw_protocol_tcp = 6, fw_protocol_udp = 17, fw_protocol_any = 256;
// Profile bits of a rule.
inline constexpr std::uint32_t fw_profile_domain = 1, fw_profile_private = 2, fw_profile_public = 4;

// The fixed ports the rules are looked up for, whatever ports the receiver was started with.
inline constexpr std::uint16_t fw_control_port = 47821, fw_media_port = 9010;

// One rule as the check reads it. A property that could not be read is empty (nullopt): the rule
// then neither counts as an allow rule nor blocks.
struct FirewallRule {
  std::optional<std::string> name;
  std::optional<bool> enabled;
  std::optional<bool> inbound;
  std::optional<bool> allow;  // false: block
  std::optional<std::uint32_t> profiles;
  std::optional<std::string> application;  // empty text: the rule names no program
  std::optional<std::int32_t> protocol;    // 6, 17, 256 any, or another IP protocol number
  std::optional<std::string> local_ports;  // "47821", "47000-48000", "9010,9011", "*" or empty
  std::optional<std::string> remote_addresses;
};

// The names the allow rules are looked up by, the first preferred.
struct FirewallAllowNames {
  const char* preferred;
  const char* plain;
  std::int32_t protocol;
  const char* port;
};
const FirewallAllowNames& firewall_allow_names(std::int32_t protocol);

// What the check runs against.
struct FirewallEnv {
  // This program's full path; empty when it cannot be had.
  std::function<std::string()> program_path;
  // Every rule of the firewall; nullopt when the firewall cannot be reached.
  std::function<std::optional<std::vector<FirewallRule>>()> rules;
  // Environment variables in a text expanded ("%NAME%"); nullopt when the expansion fails.
  std::function<std::optional<std::string>(std::string_view)> expand = kvos::expand_environment;
};

// One full check over rule records: "ok", "missing", "blocked" or "unknown".
std::string firewall_rules_state(const FirewallEnv& env);
// The check as the receiver runs it on this system: the nftables ruleset and the iptables tables
// (legacy and nft-backed) evaluated for the home network's traffic (firewall_ipt_eval.h).
std::string firewall_rules_state();

// Whether a rule's local-port text covers the port: empty or "*", or one item of the comma list is
// that number or a low-high range around it.
bool firewall_ports_cover(std::string_view ports, std::uint32_t port);
// "%NAME%" expanded through `lookup`; the text unchanged when an expansion would not fit 520
// characters; nullopt only when `lookup` is unset.
std::string firewall_expand_application(std::string_view text,
                                        const std::function<std::optional<std::string>(std::string_view)>& expand);

// The receiver's rule descriptors, consulted by the link's remote readiness test.
struct FirewallRuleDescriptor {
  const char* name;
  const char* protocol;
  std::uint16_t port;
  const char* remote_addresses;
  const char* profiles;
  std::int32_t network_kind;
};
const std::vector<FirewallRuleDescriptor>& firewall_rule_descriptors();
// The first descriptor of that kind whose protocol is exactly the text; null when none.
const FirewallRuleDescriptor* firewall_rule_for(std::int32_t network_kind, std::string_view protocol);
// "public", "private", "domain" or "unknown" for a network category code.
const char* firewall_profile_name(std::int32_t category);

// The published word; "unknown" until the first check has finished. Kept under the published
// state lock the panel reads under.
std::string firewall_status();
void set_firewall_status(std::string_view word);

// The worker: a check at start, then about every 30 s, and within about a second of a re-check
// request (`firewall_recheck_requested`). Stopping asks it to leave and joins it.
struct FirewallWorkerEnv {
  std::function<std::string()> check = [] { return firewall_rules_state(); };
  const kvos::Clock* clock = &kvos::system_clock();  // paces the passes (one a second)
  std::atomic<bool>* stop = nullptr;                 // null: the receiver's stop flag
};
class FirewallWorker {
 public:
  using Env = FirewallWorkerEnv;
  FirewallWorker() = default;
  ~FirewallWorker() { stop(); }
  FirewallWorker(const FirewallWorker&) = delete;
  FirewallWorker& operator=(const FirewallWorker&) = delete;

  bool start(Env env = Env());
  void stop();
  bool running() const { return thread_.joinable(); }
  // Passes done so far (tests wait on it).
  std::uint64_t passes() const { return passes_.load(); }

 private:
  void run(Env env);
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_asked_ = false;
  std::atomic<std::uint64_t> passes_{0};
};

}  // namespace kvnet
