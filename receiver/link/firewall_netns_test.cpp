// The firewall check against real nftables rulesets, each loaded into a network namespace of the
// test's own (the host's firewall is never read or touched).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/file.h"
#include "platform/process.h"
#include "receiver/core/files.h"
#include "testing/child.h"
#include "testing/temp_dir.h"

namespace {

using kvtest::run_program;

// Fixture that gives each test an empty network namespace. The load helpers change rulesets inside
// it through `ip netns exec`, and word() runs the firewall tool there and returns its answer.
// Rulesets add up within one test, since nftables tables and legacy iptables tables are separate
// in the kernel, so the order of loads matters.
class FirewallInNamespace : public ::testing::Test {
 protected:
  // A skip leaves SetUp at once, so the test body does not run but TearDown still does; made_
  // tells it whether there is a namespace to delete.
  void SetUp() override {
    if (kvos::find_program("nft").empty() && !kvos::path_info("/usr/sbin/nft", true, nullptr))
      GTEST_SKIP() << "nft is not installed (Debian package nftables)";
    // Namespace names are shared by the whole system, so the process id keeps two runs of this
    // test at the same time apart. Tests in one process can reuse the name because each deletes it
    // at its end.
    ns_ = "kvfw" + std::to_string(kvos::current_process_id());
    if (run_program({"/usr/sbin/ip", "netns", "add", ns_}) != 0)
      GTEST_SKIP() << "network namespaces cannot be made here (ip netns add failed; needs root and iproute2)";
    // Set only after `ip netns add` succeeded, so that TearDown never deletes a namespace this
    // fixture did not make.
    made_ = true;
  }
  void TearDown() override {
    if (made_) run_program({"/usr/sbin/ip", "netns", "del", ns_});
  }
  // Replaces the namespace's ruleset with this one (empty: none at all).
  void load(const std::string& ruleset) {
    // `nft -f` adds to what is already there, so without this flush the chains of the case before
    // would still filter. A failed ASSERT here leaves only load(): the test is marked failed, but
    // the caller goes on.
    ASSERT_EQ(run_program({"/usr/sbin/ip", "netns", "exec", ns_, "/usr/sbin/nft", "flush", "ruleset"}), 0);
    // With nothing to load the namespace is left without any nftables table, which is the "no
    // firewall" case.
    if (ruleset.empty()) return;
    const std::string file = dir_.path() + "/rules.nft";
    ASSERT_TRUE(kvcore::write_file_atomic(file, ruleset));
    ASSERT_EQ(run_program({"/usr/sbin/ip", "netns", "exec", ns_, "/usr/sbin/nft", "-f", file}), 0) << ruleset;
  }
  // Adds this ruleset to the namespace's nftables ruleset.
  void load_nft_more(const std::string& ruleset) {
    // No flush here: the file is added on top. A table of the same family and name would be
    // extended rather than replaced; `ip filter` from iptables-nft and `inet filter` from
    // input_chain() stay two tables.
    const std::string file = dir_.path() + "/more.nft";
    ASSERT_TRUE(kvcore::write_file_atomic(file, ruleset));
    ASSERT_EQ(run_program({"/usr/sbin/ip", "netns", "exec", ns_, "/usr/sbin/nft", "-f", file}), 0) << ruleset;
  }
  // Replaces the tables named in these iptables-save lines through iptables' own restore.
  void load_iptables(const std::string& restore, const std::string& rules) {
    // `restore` is the path of the legacy or the nft-backed restore program. Without --noflush it
    // replaces the tables the text names, and tables it does not name keep their rules.
    const std::string file = dir_.path() + "/rules.ipt";
    ASSERT_TRUE(kvcore::write_file_atomic(file, rules));
    ASSERT_EQ(run_program({"/usr/sbin/ip", "netns", "exec", ns_, restore, file}), 0) << restore << "\n" << rules;
  }
  // `as` is a command prefix put between `ip netns exec` and the tool, so that privileges can be
  // dropped after the namespace was entered, which itself needs root. The last line printed is the
  // answer. "(tool failed)" equals no expected word, so a failure shows up in the comparison.
  std::string word(const std::vector<std::string>& as = {}) {
    std::vector<std::string> argv = {"/usr/sbin/ip", "netns", "exec", ns_};
    argv.insert(argv.end(), as.begin(), as.end());
    argv.push_back(kvtest::helper_program("kv_firewall_tool"));
    std::vector<std::string> lines;
    if (run_program(argv, &lines) != 0 || lines.empty()) return "(tool failed)";
    return lines.back();
  }
  kvtest::TempDir dir_;
  std::string ns_;
  bool made_ = false;
};

const char* k_allows = R"(
    tcp dport 47821 ip saddr 192.168.0.0/16 accept comment "Korvanel Receiver (home network, TCP) [Korvanel Setup]"
    udp dport 9010 ip saddr 192.168.0.0/16 accept comment "Korvanel Receiver (home network, UDP) [Korvanel Setup]"
)";

// The body needs a newline after its last rule, because the closing brace follows directly. The
// chain is a base chain at the input hook, so the policy decides for packets that none of its
// rules decide.
std::string input_chain(const std::string& policy, const std::string& body) {
  return "table inet filter {\n  chain input {\n    type filter hook input priority 0; policy " + policy + ";\n" + body +
         "  }\n}\n";
}

// The tool runs without arguments here. The drop of 47000-48000 stands before the accepts and
// holds 47821, so TCP is stopped although UDP would get in, and one stopped packet is enough for
// "blocked". A policy drop with no fitting accept gives "missing" instead.
TEST_F(FirewallInNamespace, RealRulesetsGiveTheirWord) {
  struct Case {
    const char* what;
    std::string ruleset;
    const char* word;
  } cases[] = {
      {"no ruleset", "", "ok"},
      {"policy drop without the named accepts", input_chain("drop", "    ct state established accept\n"), "missing"},
      {"named accepts", input_chain("drop", k_allows), "ok"},
      // What lets the traffic in counts, whatever it is called or however its ports are written.
      {"tcp one as a range",
       input_chain("drop",
                   "    tcp dport 47821-47821 ip saddr 192.168.0.0/16 accept comment \"Korvanel Receiver (home network, "
                   "TCP) [Korvanel Setup]\"\n    udp dport 9010 ip saddr 192.168.0.0/16 accept comment \"Korvanel "
                   "Receiver (home network, UDP) [Korvanel Setup]\"\n"),
       "ok"},
      {"drop of tcp 47000-48000 despite the accepts",
       input_chain("drop", std::string("    tcp dport 47000-48000 ip saddr 192.168.0.0/16 drop\n") + k_allows),
       "blocked"},
      {"accepting policy with a drop elsewhere", input_chain("accept", "    tcp dport 22 drop\n"), "ok"},
      {"an ip6-only table that drops",
       "table ip6 six {\n  chain input {\n    type filter hook input priority 0; policy drop;\n  }\n}\n", "ok"},
  };
  // A wrong word is only recorded, so the remaining cases still run; each load() starts from a
  // flushed ruleset.
  for (const Case& c : cases) {
    load(c.ruleset);
    EXPECT_EQ(word(), c.word) << c.what;
  }
}

// Rulesets whose truth takes the firewall's own semantics, asked for the home network 192.168.1.0/24 on
// eth0.
TEST_F(FirewallInNamespace, TheRulesetsOwnSemanticsDecide) {
  const std::vector<std::string> home = {"192.168.1.20", "24", "eth0"};
  // An empty policy leaves out the hook line, which makes a regular chain that runs only when a
  // rule jumps or goes to it. With a policy it is a base chain, and among those at one hook the
  // lower priority number runs first, so -10 comes before 10.
  auto chain = [](const std::string& name, const std::string& policy, const std::string& body,
                  const std::string& hook = "input", int priority = 0) {
    const std::string head = policy.empty() ? "" :
        "    type filter hook " + hook + " priority " + std::to_string(priority) + "; policy " + policy + ";\n";
    return "  chain " + name + " {\n" + head + body + "  }\n";
  };
  // Jump and goto reach only chains of the same table, so the chains of a case are wrapped
  // together.
  auto table = [](const std::string& chains) { return "table inet filter {\n" + chains + "}\n"; };
  struct Case {
    const char* what;
    std::string ruleset;
    const char* word;
  } cases[] = {
      {"policy accept, the two named accepts, then a final catch-all drop",
       input_chain("accept", std::string(k_allows) + "    drop\n"), "ok"},
      {"iifname of the home adapter, the control port dropped",
       input_chain("accept", "    iifname \"eth0\" tcp dport 47821 drop\n"), "blocked"},
      {"new connections to the control port dropped", input_chain("accept", "    ct state new tcp dport 47821 drop\n"),
       "blocked"},
      {"the named accepts in a chain reached by jump under policy drop",
       table(chain("input", "drop", "    ct state established,related accept\n    jump allow\n") +
             chain("allow", "", k_allows)),
       "ok"},
      // Beyond the four: where each part of the semantics shows.
      {"another interface's drop", input_chain("accept", "    iifname \"wlan9\" tcp dport 47821 drop\n"), "ok"},
      {"established only, then policy drop", input_chain("drop", "    ct state established,related accept\n"),
       "missing"},
      {"a goto chain that ends returns to the caller of the chain it left",
       table(chain("input", "drop", "    jump zones\n    udp dport 9010 accept\n    tcp dport 47821 accept\n") +
             chain("zones", "", "    goto public\n") + chain("public", "", "    tcp dport 22 accept\n")),
       "ok"},
      {"an accept in one base chain does not spare the next one",
       table(chain("early", "accept", k_allows, "input", -10) + chain("late", "accept", "    udp dport 9010 drop\n")),
       "blocked"},
      {"a lower priority runs first", table(chain("late", "drop", k_allows, "input", 10) +
                                            chain("early", "accept", "    tcp dport 47821 drop\n", "input", -10)),
       "blocked"},
      {"a prerouting drop comes before input",
       table(chain("pre", "accept", "    udp dport 9010 drop\n", "prerouting") + chain("input", "accept", "")), "blocked"},
      {"a source set covering the home subnet",
       "table inet filter {\n  set lan { type ipv4_addr; flags interval; elements = { 10.0.0.0/8, 192.168.0.0/16 } }\n" +
           chain("input", "drop", "    ip saddr @lan meta l4proto { tcp, udp } th dport { 9010, 47821 } accept\n") + "}\n",
       "ok"},
      {"a source range covering part of the home subnet",
       input_chain("drop", "    ip saddr 192.168.1.0-192.168.1.99 accept\n"), "unknown"},
      {"another subnet's accept", input_chain("drop", "    ip saddr 10.0.0.0/8 accept\n"), "missing"},
      {"a source port decides", input_chain("accept", "    tcp sport 1024-65535 tcp dport 47821 drop\n"), "unknown"},
      {"a rate limit decides", input_chain("drop", "    limit rate 10/second accept\n"), "unknown"},
      {"a rule that decides nothing", input_chain("accept", "    tcp sport 5 counter\n"), "ok"},
      {"the catch-all reject of a zone firewall",
       input_chain("accept", "    ct state established,related accept\n    iifname \"lo\" accept\n"
                             "    reject with icmpx type admin-prohibited\n"),
       "missing"},
  };
  // An ASSERT in this loop ends the whole test, since it stands in the test body itself, while a
  // wrong word lets the next case run.
  for (const Case& c : cases) {
    load(c.ruleset);
    std::vector<std::string> argv = {"/usr/sbin/ip", "netns", "exec", ns_, kvtest::helper_program("kv_firewall_tool")};
    argv.insert(argv.end(), home.begin(), home.end());
    std::vector<std::string> lines;
    ASSERT_EQ(run_program(argv, &lines), 0) << c.what;
    // back() on an empty vector is undefined behaviour, so this has to stop the test before the
    // comparison.
    ASSERT_FALSE(lines.empty()) << c.what;
    EXPECT_EQ(lines.back(), c.word) << c.what << "\n" << c.ruleset;
  }
}

// iptables rulesets, loaded with iptables' own restore (legacy, and nft-backed) and asked for the home
// network 192.168.1.0/24 on eth0.
std::string ipt_filter(const std::string& policy, const std::string& rules, const std::string& chains = "") {
  // Text in iptables-save form. `chains` comes before `rules` because a user chain must be
  // declared before a rule names it, as in ":allow - [0:0]", where "-" stands for the policy such
  // chains do not have. Both arguments need a newline after each line, as COMMIT must start a line
  // of its own.
  return "*filter\n:INPUT " + policy + " [0:0]\n:FORWARD ACCEPT [0:0]\n:OUTPUT ACCEPT [0:0]\n" + chains + rules +
         "COMMIT\n";
}

// The same two accepts as k_allows in iptables syntax. Passing "allow" as the chain puts them
// behind a jump; that chain must then be declared through ipt_filter's third argument.
std::string ipt_allows(const std::string& chain = "INPUT") {
  return "-A " + chain +
         " -s 192.168.0.0/16 -p tcp -m tcp --dport 47821 -m comment --comment \"Korvanel Receiver (home network, "
         "TCP) [Korvanel Setup]\" -j ACCEPT\n-A " +
         chain +
         " -s 192.168.0.0/16 -p udp -m udp --dport 9010 -m comment --comment \"Korvanel Receiver (home network, "
         "UDP) [Korvanel Setup]\" -j ACCEPT\n";
}

TEST_F(FirewallInNamespace, IptablesRulesetsGiveTheirWord) {
  kvos::FileInfo info;
  // Both programs are needed even for the nft-backed round, because each case first empties the
  // legacy tables with the legacy one.
  for (const char* tool : {"/usr/sbin/iptables-legacy-restore", "/usr/sbin/iptables-nft-restore"})
    if (!kvos::path_info(tool, true, &info)) GTEST_SKIP() << tool << " is not installed (Debian package iptables)";
  const std::vector<std::string> home = {"192.168.1.20", "24", "eth0"};
  struct Case {
    const char* what;
    std::string rules;
    const char* word;
  } cases[] = {
      {"policy accept, the two named accepts, then a final catch-all drop",
       ipt_filter("ACCEPT", ipt_allows() + "-A INPUT -j DROP\n"), "ok"},
      {"iifname of the home adapter, the control port dropped",
       ipt_filter("ACCEPT", "-A INPUT -i eth0 -p tcp -m tcp --dport 47821 -j DROP\n"), "blocked"},
      {"new connections to the control port dropped",
       ipt_filter("ACCEPT", "-A INPUT -p tcp -m conntrack --ctstate NEW -m tcp --dport 47821 -j DROP\n"), "blocked"},
      {"the named accepts in a chain reached by jump under policy drop",
       ipt_filter("DROP",
                  "-A INPUT -m conntrack --ctstate RELATED,ESTABLISHED -j ACCEPT\n-A INPUT -j allow\n" + ipt_allows("allow"),
                  ":allow - [0:0]\n"),
       "ok"},
      // Beyond the four: where each part of the semantics shows.
      {"no rules at all", ipt_filter("ACCEPT", ""), "ok"},
      {"policy drop without the named accepts",
       ipt_filter("DROP", "-A INPUT -m state --state RELATED,ESTABLISHED -j ACCEPT\n"), "missing"},
      {"another interface's drop", ipt_filter("ACCEPT", "-A INPUT -i wlan9 -p tcp -m tcp --dport 47821 -j DROP\n"),
       "ok"},
      {"an interface stem", ipt_filter("ACCEPT", "-A INPUT -i eth+ -p udp -m udp --dport 9010 -j DROP\n"), "blocked"},
      {"the media port rejected",
       ipt_filter("ACCEPT", "-A INPUT -p udp -m udp --dport 9010 -j REJECT --reject-with icmp-port-unreachable\n"),
       "blocked"},
      {"both ports by multiport from the home ranges",
       ipt_filter("DROP", "-A INPUT -s 192.168.0.0/16 -p tcp -m multiport --dports 22,47000:48000 -j ACCEPT\n"
                          "-A INPUT -s 192.168.0.0/16 -p udp -m multiport --dports 9000:9100 -j ACCEPT\n"),
       "ok"},
      {"a drop for every address but the home subnet", ipt_filter("ACCEPT", "-A INPUT ! -s 192.168.0.0/16 -j DROP\n"),
       "ok"},
      {"another subnet's accept", ipt_filter("DROP", "-A INPUT -s 10.0.0.0/8 -j ACCEPT\n"), "missing"},
      {"a goto chain that ends returns to the caller of the chain it left",
       ipt_filter("DROP",
                  "-A INPUT -j zones\n-A INPUT -p udp -m udp --dport 9010 -j ACCEPT\n"
                  "-A INPUT -p tcp -m tcp --dport 47821 -j ACCEPT\n-A zones -g public\n"
                  "-A public -p tcp -m tcp --dport 22 -j ACCEPT\n",
                  ":public - [0:0]\n:zones - [0:0]\n"),
       "ok"},
      {"a return in the jumped-to chain",
       ipt_filter("DROP", "-A INPUT -j sub\n-A INPUT -j ACCEPT\n-A sub -j RETURN\n-A sub -j DROP\n", ":sub - [0:0]\n"),
       "ok"},
      {"a log rule decides nothing, whatever its prefix says",
       ipt_filter("ACCEPT", "-A INPUT -p tcp -m tcp --dport 47821 -j LOG --log-prefix \"-j ACCEPT \"\n-A INPUT -j DROP\n"),
       "missing"},
      {"drops to this PC's own addresses",
       ipt_filter("ACCEPT", "-A INPUT -p udp -m addrtype --dst-type LOCAL -m udp --dport 9010 -j DROP\n"), "blocked"},
      {"a source range covering part of the home subnet",
       ipt_filter("ACCEPT", "-A INPUT -m iprange --src-range 192.168.1.1-192.168.1.99 -j DROP\n"), "unknown"},
      {"a source range covering all of it",
       ipt_filter("DROP", "-A INPUT -m iprange --src-range 192.168.0.0-192.168.255.255 -j ACCEPT\n"), "ok"},
      {"a rate limit decides", ipt_filter("DROP", "-A INPUT -m limit --limit 10/sec -j ACCEPT\n"), "unknown"},
      {"a queue decides", ipt_filter("ACCEPT", "-A INPUT -p tcp -m tcp --dport 47821 -j NFQUEUE --queue-num 1\n"),
       "unknown"},
      {"a source port decides", ipt_filter("ACCEPT", "-A INPUT -p tcp -m tcp --sport 1024:65535 --dport 47821 -j DROP\n"),
       "unknown"},
      {"a raw table drop comes before the filter table",
       "*raw\n:PREROUTING ACCEPT [0:0]\n:OUTPUT ACCEPT [0:0]\n-A PREROUTING -p udp -m udp --dport 9010 -j DROP\nCOMMIT\n" +
           ipt_filter("ACCEPT", ""),
       "blocked"},
  };
  // Each case must give the same word whichever program loaded it, although the rules then sit in
  // different parts of the kernel and are listed by different tools.
  for (const char* restore : {"/usr/sbin/iptables-legacy-restore", "/usr/sbin/iptables-nft-restore"}) {
    for (const Case& c : cases) {
      // This also removes the tables iptables-nft made in the case before, since they are nftables
      // tables; the legacy ones are not touched by it.
      load("");
      // The legacy tables stay once made: emptied, they let everything in.
      load_iptables("/usr/sbin/iptables-legacy-restore",
                    "*raw\n:PREROUTING ACCEPT [0:0]\n:OUTPUT ACCEPT [0:0]\nCOMMIT\n" + ipt_filter("ACCEPT", ""));
      // In the legacy round this replaces the emptied filter table, and raw too when the case
      // names it.
      load_iptables(restore, c.rules);
      std::vector<std::string> argv = {"/usr/sbin/ip", "netns", "exec", ns_, kvtest::helper_program("kv_firewall_tool")};
      argv.insert(argv.end(), home.begin(), home.end());
      std::vector<std::string> lines;
      ASSERT_EQ(run_program(argv, &lines), 0) << c.what;
      ASSERT_FALSE(lines.empty()) << c.what;
      EXPECT_EQ(lines.back(), c.word) << restore << ": " << c.what << "\n" << c.rules;
    }
  }
}

// A packet must pass every ruleset there is: nftables' own tables, the legacy iptables tables and the
// tables iptables-nft made.
TEST_F(FirewallInNamespace, EveryRulesetMustLetTheTrafficIn) {
  kvos::FileInfo info;
  if (!kvos::path_info("/usr/sbin/iptables-nft-restore", true, &info))
    GTEST_SKIP() << "iptables is not installed (Debian package iptables)";
  const std::vector<std::string> home = {"192.168.1.20", "24", "eth0"};
  // Asks again after each change of the rulesets below; the steps build on each other, so their
  // order matters.
  auto ask = [&] {
    std::vector<std::string> argv = {"/usr/sbin/ip", "netns", "exec", ns_, kvtest::helper_program("kv_firewall_tool")};
    argv.insert(argv.end(), home.begin(), home.end());
    std::vector<std::string> lines;
    if (run_program(argv, &lines) != 0 || lines.empty()) return std::string("(tool failed)");
    return lines.back();
  };
  // The policy drops and the accepts carry comment matches, so "ok" can come out only when those
  // matches are understood.
  const std::string xt_allows = ipt_filter("DROP", "-A INPUT -m conntrack --ctstate RELATED,ESTABLISHED -j ACCEPT\n" +
                                                        ipt_allows());
  // iptables-nft's conntrack and comment matches are in the nftables listing by name only: read from
  // iptables-nft-save they are understood, and not taken for unreadable nftables rules.
  load("");
  load_iptables("/usr/sbin/iptables-nft-restore", xt_allows);
  EXPECT_EQ(ask(), "ok");
  // An nftables table of its own still drops beside them.
  load_nft_more(input_chain("accept", "    udp dport 9010 drop\n"));
  // The iptables-nft rules still accept, but an accept ends only its own base chain; the packet
  // then meets the drop in the inet table.
  EXPECT_EQ(ask(), "blocked");
  // The legacy tables drop beside an nftables ruleset that lets the traffic in.
  load(input_chain("drop", k_allows));
  // load() flushed the iptables-nft tables too, and no legacy table has been filled in this
  // namespace yet, so the nftables accepts decide alone.
  EXPECT_EQ(ask(), "ok");
  // A legacy INPUT chain with policy DROP and no rules: nothing names the ports, hence "missing"
  // and not "blocked", while the nftables side still lets both in.
  load_iptables("/usr/sbin/iptables-legacy-restore", ipt_filter("DROP", ""));
  EXPECT_EQ(ask(), "missing");
  load_iptables("/usr/sbin/iptables-legacy-restore", xt_allows);
  EXPECT_EQ(ask(), "ok");
}

TEST_F(FirewallInNamespace, AnOrdinaryUserCannotListTheRuleset) {
  load(input_chain("drop", k_allows));
  // Asked with full rights first: this shows the ruleset itself is fine, so the next answer can
  // come only from the lost privileges.
  EXPECT_EQ(word(), "ok");
  // setpriv runs inside the namespace and starts the tool as user and group 65534 without extra
  // groups. Such a user may not list the ruleset, and a listing that cannot be read must give
  // "unknown", never "ok".
  EXPECT_EQ(word({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--inh-caps=-all"}),
            "unknown");
}

}  // namespace
