// The firewall check over rule records: which allow rules count, which rules block, port coverage,
// the application path's expansion, the descriptor table and the worker's pacing.
#include "receiver/link/firewall.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "receiver/link/network.h"
#include "testing/manual_clock.h"

namespace {

using kvnet::FirewallRule;

const std::string k_program = "/opt/korvanel/Korvanel";

// Gives a rule that passes the check in every property, so a test can spoil one of them at a time.
// The flag chooses between the two names under which the check looks for an allow rule.
FirewallRule allow_rule(std::int32_t protocol, bool preferred = true) {
  const kvnet::FirewallAllowNames& n = kvnet::firewall_allow_names(protocol);
  FirewallRule r;
  r.name = preferred ? n.preferred : n.plain;
  r.enabled = true;
  r.inbound = true;
  r.allow = true;
  r.profiles = kvnet::fw_profile_private;
  r.application = k_program;
  r.protocol = protocol;
  r.local_ports = n.port;
  r.remote_addresses = "LocalSubnet";
  return r;
}

// A rule that blocks if its protocol and ports cover one of the receiver's two ports. It applies
// to the private profile among others; the cases narrow it from there.
FirewallRule block_rule(std::int32_t protocol, const std::string& ports) {
  FirewallRule r;
  r.name = "block";
  r.enabled = true;
  r.inbound = true;
  r.allow = false;
  r.profiles = kvnet::fw_profile_private | kvnet::fw_profile_public;
  r.application = k_program;
  r.protocol = protocol;
  r.local_ports = ports;
  r.remote_addresses = "LocalSubnet";
  return r;
}

std::vector<FirewallRule> both_allows() { return {allow_rule(6), allow_rule(17)}; }

// Runs the check on the given rules with no real firewall behind it. The program and the rules are
// captured by value, so the callbacks hold their own copies.
std::string check(const std::vector<FirewallRule>& rules, std::string program = k_program) {
  kvnet::FirewallEnv env;
  env.program_path = [program] { return program; };
  env.rules = [rules] { return std::optional<std::vector<FirewallRule>>(rules); };
  // Stands in for the system's variable expansion: %ProgramFiles% becomes /opt, so
  // %ProgramFiles%/KORVANEL/Korvanel turns into /opt/KORVANEL/Korvanel, which equals the program
  // path apart from case.
  env.expand = [](std::string_view text) -> std::optional<std::string> {
    std::string s(text);
    const std::string var = "%ProgramFiles%";
    const auto at = s.find(var);
    if (at != std::string::npos) s.replace(at, var.size(), "/opt");
    const std::string big = "%BIG%";
    const auto b = s.find(big);
    // 600 characters are past the limit of 520 that the last block case tests.
    if (b != std::string::npos) s.replace(b, big.size(), std::string(600, 'x'));
    return s;
  };
  return kvnet::firewall_rules_state(env);
}

// Takes the rule by value, so the change is made to a copy and a case can be written as one
// expression.
template <typename F>
FirewallRule with(FirewallRule r, F change) {
  change(r);
  return r;
}

// Both the TCP and the UDP allow are needed for ok, and each case departs from that good pair in
// one respect. Allow ports are compared as text: 47821-47821 covers the right port and still
// doesn't count, unlike in a block rule. Program path and remote address ignore case.
TEST(FirewallCheck, AllowRulesCountOnlyWhenEveryPropertyMatches) {
  struct Case {
    const char* what;
    std::vector<FirewallRule> rules;
    const char* word;
  } cases[] = {
      {"both preferred", both_allows(), "ok"},
      {"both plain names", {allow_rule(6, false), allow_rule(17, false)}, "ok"},
      {"no rules", {}, "missing"},
      {"tcp only", {allow_rule(6)}, "missing"},
      {"udp only", {allow_rule(17)}, "missing"},
      {"also public", {with(allow_rule(6), [](auto& r) { r.profiles = 2 | 4; }), allow_rule(17)}, "missing"},
      {"range 47821-47821", {with(allow_rule(6), [](auto& r) { r.local_ports = "47821-47821"; }), allow_rule(17)},
       "missing"},
      {"disabled", {with(allow_rule(6), [](auto& r) { r.enabled = false; }), allow_rule(17)}, "missing"},
      {"outbound", {with(allow_rule(6), [](auto& r) { r.inbound = false; }), allow_rule(17)}, "missing"},
      {"another program", {allow_rule(6), with(allow_rule(17), [](auto& r) { r.application = "/usr/bin/x"; })},
       "missing"},
      {"program in other case", {with(allow_rule(6), [](auto& r) { r.application = "/OPT/Korvanel/KORVANEL"; }),
                                 allow_rule(17)},
       "ok"},
      {"remote any", {with(allow_rule(6), [](auto& r) { r.remote_addresses = "*"; }), allow_rule(17)}, "missing"},
      {"remote in other case", {with(allow_rule(6), [](auto& r) { r.remote_addresses = "localsubnet"; }),
                                allow_rule(17)},
       "ok"},
      {"wrong protocol", {with(allow_rule(6), [](auto& r) { r.protocol = 17; }), allow_rule(17)}, "missing"},
      {"unreadable ports", {with(allow_rule(6), [](auto& r) { r.local_ports.reset(); }), allow_rule(17)}, "missing"},
      // The first rule of a name is the one looked at; the plain name is the fallback.
      {"preferred bad, plain good",
       {with(allow_rule(6), [](auto& r) { r.enabled = false; }), allow_rule(6, false), allow_rule(17)}, "ok"},
      // Running from a new folder without new rules.
      {"moved program", both_allows(), "missing"},
  };
  // The case is picked by its label, so renaming "moved program" would quietly run it with the
  // usual path and change its result.
  for (const Case& c : cases)
    EXPECT_EQ(check(c.rules, std::string(c.what) == "moved program" ? "/home/u/new/Korvanel" : k_program), c.word)
        << c.what;
}

TEST(FirewallCheck, BlockRulesOverrideTheAllowRules) {
  // Adds one rule to a pair that gives ok by itself, so any other word comes from the added rule.
  auto plus = [](FirewallRule extra) {
    std::vector<FirewallRule> v = both_allows();
    v.push_back(std::move(extra));
    return v;
  };
  // A block counts when it is enabled, inbound, on the private profile, for this program and for
  // the local subnet, and covers the port of its own protocol. So TCP 47000-48000 blocks because
  // 47821 lies inside, while TCP 9010 doesn't, since 9010 belongs to UDP. With protocol 256 the
  // port text plays no part: "1" covers neither port and still blocks.
  struct Case {
    const char* what;
    std::vector<FirewallRule> rules;
    const char* word;
  } cases[] = {
      {"tcp 47000-48000 local subnet", plus(block_rule(6, "47000-48000")), "blocked"},
      {"without allows too", {block_rule(6, "47000-48000")}, "blocked"},
      {"udp 9010 in a list", plus(block_rule(17, "80,9010,443")), "blocked"},
      {"udp list without 9010", plus(block_rule(17, "80,9011-9020")), "ok"},
      {"tcp port of the udp rule", plus(block_rule(6, "9010")), "ok"},
      {"any protocol", plus(block_rule(256, "1")), "blocked"},
      {"ports *", plus(block_rule(6, "*")), "blocked"},
      {"ports empty", plus(block_rule(17, "")), "blocked"},
      {"public only", plus(with(block_rule(6, "*"), [](auto& r) { r.profiles = 4; })), "ok"},
      {"disabled", plus(with(block_rule(6, "*"), [](auto& r) { r.enabled = false; })), "ok"},
      {"outbound", plus(with(block_rule(6, "*"), [](auto& r) { r.inbound = false; })), "ok"},
      {"names no program", plus(with(block_rule(6, "*"), [](auto& r) { r.application = ""; })), "ok"},
      {"other program", plus(with(block_rule(6, "*"), [](auto& r) { r.application = "/usr/bin/x"; })), "ok"},
      {"remote any", plus(with(block_rule(6, "*"), [](auto& r) { r.remote_addresses = "*"; })), "blocked"},
      {"remote empty", plus(with(block_rule(6, "*"), [](auto& r) { r.remote_addresses = ""; })), "blocked"},
      {"remote list with local subnet",
       plus(with(block_rule(6, "*"), [](auto& r) { r.remote_addresses = "10.0.0.1,LOCALSUBNET"; })), "blocked"},
      {"remote elsewhere", plus(with(block_rule(6, "*"), [](auto& r) { r.remote_addresses = "8.8.8.8"; })), "ok"},
      {"unreadable remote", plus(with(block_rule(6, "*"), [](auto& r) { r.remote_addresses.reset(); })), "ok"},
      {"path with a variable",
       plus(with(block_rule(6, "*"), [](auto& r) { r.application = "%ProgramFiles%/KORVANEL/Korvanel"; })), "blocked"},
      // An expansion past 520 characters keeps the text as written, which names no such program.
      {"expansion too long", plus(with(block_rule(6, "*"), [](auto& r) { r.application = "%BIG%"; })), "ok"},
  };
  for (const Case& c : cases) EXPECT_EQ(check(c.rules), c.word) << c.what;
}

TEST(FirewallCheck, UnreachableFirewallOrProgramPathIsUnknown) {
  // Without a program path no rule can be matched to the program, so even a complete set of rules
  // gives unknown.
  EXPECT_EQ(check(both_allows(), ""), "unknown");
  EXPECT_EQ(check(both_allows(), "/" + std::string(259, 'a')), "unknown");  // 260 characters
  // One character shorter, 259 in all, the path is accepted; the empty rule list then gives
  // missing.
  EXPECT_EQ(check({}, "/" + std::string(258, 'a')), "missing");
  kvnet::FirewallEnv env;
  env.program_path = [] { return k_program; };
  // An optional without a value means the rules couldn't be read. That must stay apart from an
  // empty list, which was read and gives missing.
  env.rules = [] { return std::optional<std::vector<FirewallRule>>(); };
  EXPECT_EQ(kvnet::firewall_rules_state(env), "unknown");
  // An empty std::function throws when called, so the check has to test for it first.
  env.rules = nullptr;
  EXPECT_EQ(kvnet::firewall_rules_state(env), "unknown");
}

// Coverage is decided part by part between the commas. Spaces around a number are ignored, and an
// unreadable part such as abc is skipped without spoiling the others. An open range like 9010-
// covers nothing.
TEST(FirewallCheck, PortListCoverage) {
  // Port 0 is asked for on purpose: neither 65536 nor the empty parts of a lone comma may be read
  // as 0. The long number ending in 47821 must not match through overflow or its last digits.
  struct Case {
    const char* ports;
    std::uint32_t port;
    bool covered;
  } cases[] = {
      {"", 47821, true},          {"*", 47821, true},          {"47821", 47821, true},
      {"47822", 47821, false},    {"47000-48000", 47821, true}, {"47822-48000", 47821, false},
      {"1,2,47821", 47821, true}, {"1, 47821 ", 47821, true},   {"47821,abc", 47821, true},
      {"abc", 47821, false},      {"65536", 0, false},          {"9010-", 9010, false},
      {"-9010", 9010, false},     {"9010-9010", 9010, true},    {"99999999999947821", 47821, false},
      {"0-65535", 65535, true},   {",", 0, false},              {"**", 1, false},
      {"9000-9100,47821", 9050, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(kvnet::firewall_ports_cover(c.ports, c.port), c.covered) << '"' << c.ports << "\" " << c.port;
}

TEST(FirewallCheck, DescriptorsAndProfileNames) {
  const auto* d = kvnet::firewall_rule_for(kvnet::kind_lan, "TCP");
  // Stops the test before a null descriptor would be dereferenced below.
  ASSERT_NE(d, nullptr);
  EXPECT_STREQ(d->name, "Ostrel.Korvanel.LiveReceiver.Private.TCP");
  EXPECT_EQ(d->port, 47821);
  EXPECT_STREQ(d->remote_addresses, "LocalSubnet");
  d = kvnet::firewall_rule_for(kvnet::kind_tailscale, "UDP");
  ASSERT_NE(d, nullptr);
  EXPECT_STREQ(d->name, "Ostrel.Korvanel.LiveReceiver.Tailnet.UDP");
  EXPECT_EQ(d->port, 9010);
  EXPECT_STREQ(d->profiles, "Private,Domain");
  EXPECT_EQ(kvnet::firewall_rule_for(kvnet::kind_lan, "tcp"), nullptr);  // exact text only
  // A public link has no descriptor, so callers must expect null.
  EXPECT_EQ(kvnet::firewall_rule_for(kvnet::kind_public, "TCP"), nullptr);
  EXPECT_EQ(kvnet::firewall_rule_descriptors().size(), 4u);
  // These indexes are not the profile bits of a rule: here 1 is public and 4 is unknown, whereas 4
  // in a rule's profiles means public.
  const char* names[] = {"unknown", "public", "private", "domain", "unknown"};
  for (int i = 0; i < 5; ++i) EXPECT_STREQ(kvnet::firewall_profile_name(i), names[i]);
}

// The worker on a clock of the test's own: a check at start, every 30 passes, and within a pass of
// a re-check request; the word is "unknown" until the first check finished.
TEST(FirewallWorker, ChecksAtStartEveryThirtySecondsAndSoonAfterARecheck) {
  kvtest::ManualClock clock;
  std::atomic<bool> stop{false};
  std::atomic<int> checks{0};
  // The gate holds the worker inside its first check, so the status can be read before any result
  // exists.
  std::mutex gate_mutex;
  bool gate_open = false;
  std::condition_variable gate;
  // The status and the re-check flag are shared by the whole process, so values left by an earlier
  // test are cleared before the worker starts.
  kvnet::set_firewall_status("unknown");
  kvnet::firewall_recheck_requested = false;
  kvnet::FirewallWorker worker;
  kvnet::FirewallWorker::Env env;
  env.clock = &clock;
  env.stop = &stop;
  // Runs on the worker's thread and uses this test's locals by reference, so the worker must have
  // ended before they go out of scope.
  env.check = [&] {
    // The first check is held until the test has seen "unknown".
    std::unique_lock<std::mutex> l(gate_mutex);
    // Waiting on the flag and not just on the signal also covers a gate that was opened before the
    // worker got here.
    gate.wait(l, [&] { return gate_open; });
    // Odd checks say missing and even ones ok, so the status tells which check wrote it last.
    return ++checks % 2 ? std::string("missing") : std::string("ok");
  };
  ASSERT_TRUE(worker.start(env));
  EXPECT_EQ(kvnet::firewall_status(), "unknown");
  {
    std::lock_guard<std::mutex> l(gate_mutex);
    gate_open = true;
  }
  gate.notify_all();
  // Polls in real time, because the worker runs on its own thread while the test's clock stands
  // still. The 60 seconds only end a hung test.
  auto wait_for = [&](auto done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return done();
  };
  // The worker counts a pass before it takes its next second's deadline from the clock: a second
  // moved in between would be lost, so the clock moves only once the worker waits on it (its wait
  // reads the clock on every round).
  const auto next_second = [&] {
    ASSERT_TRUE(clock.wait_reads(clock.reads(), 2));
    clock.advance_ms(1000);
  };
  // The pass is counted only after its check is done and the status is set, so both can be read
  // from here on.
  ASSERT_TRUE(wait_for([&] { return worker.passes() == 1; }));
  EXPECT_EQ(checks.load(), 1);
  EXPECT_EQ(kvnet::firewall_status(), "missing");
  // 29 more seconds: no check.
  for (std::uint64_t p = 1; p < 30; ++p) {
    next_second();
    ASSERT_TRUE(wait_for([&] { return worker.passes() == p + 1; }));
  }
  EXPECT_EQ(checks.load(), 1);
  next_second();  // pass 30
  ASSERT_TRUE(wait_for([&] { return worker.passes() == 31; }));
  EXPECT_EQ(checks.load(), 2);
  EXPECT_EQ(kvnet::firewall_status(), "ok");
  // The next regular check would be due at pass 61, so a third one at pass 32 can only come from
  // this request.
  kvnet::firewall_recheck_requested = true;
  next_second();
  ASSERT_TRUE(wait_for([&] { return worker.passes() == 32; }));
  EXPECT_EQ(checks.load(), 3);
  // The worker clears the request when it takes it up; otherwise each later pass would check
  // again.
  EXPECT_FALSE(kvnet::firewall_recheck_requested.load());
  // The stop flag ends its wait; stop joins it.
  stop = true;
  worker.stop();
  EXPECT_FALSE(worker.running());
  // Leaves the shared status as the next test expects to find it.
  kvnet::set_firewall_status("unknown");
}

}  // namespace
