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

class FirewallInNamespace : public ::testing::Test {
 protected:
  void SetUp() override {
    if (kvos::find_program("nft").empty() && !kvos::path_info("/usr/sbin/nft", true, nullptr))
      GTEST_SKIP() << "nft is not installed (Debian package nftables)";
    ns_ = "kvfw" + std::to_string(kvos::current_process_id());
    if (run_program({"/usr/sbin/ip", "netns", "add", ns_}) != 0)
      GTEST_SKIP() << "network namespaces cannot be made here (ip netns add failed; needs root and iproute2)";
    made_ = true;
  }
  void TearDown() override {
    if (made_) run_program({"/usr/sbin/ip", "netns", "del", ns_});
  }
  // Replaces the namespace's ruleset with this one (empty: none at all).
  void load(const std::string& ruleset) {
    ASSERT_EQ(run_program({"/usr/sbin/ip", "netns", "exec", ns_, "/usr/sbin/nft", "flush", "ruleset"}), 0);
    if (ruleset.empty()) return;
    const std::string file = dir_.path() + "/rules.nft";
    ASSERT_TRUE(kvcore::write_file_atomic(file, ruleset));
    ASSERT_EQ(run_program({"/usr/sbin/ip", "netns", "exec", ns_, "/usr/sbin/nft", "-f", file}), 0) << ruleset;
  }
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

std::string input_chain(const std::string& policy, const std::string& body) {
  return "table inet filter {\n  chain input {\n    type filter hook input priority 0; policy " + policy + ";\n" + body +
         "  }\n}\n";
}

TEST_F(FirewallInNamespace, RealRulesetsGiveTheirWord) {
  struct Case {
    const char* what;
    std::string ruleset;
    const char* word;
  } cases[] = {
      {"no ruleset", "", "ok"},
      {"policy drop without the named accepts", input_chain("drop", "    ct state established accept\n"), "missing"},
      {"named accepts", input_chain("drop", k_allows), "ok"},
      {"tcp one as a range",
       input_chain("drop",
                   "    tcp dport 47821-47821 ip saddr 192.168.0.0/16 accept comment \"Korvanel Receiver (home network, "
                   "TCP) [Korvanel Setup]\"\n    udp dport 9010 ip saddr 192.168.0.0/16 accept comment \"Korvanel "
                   "Receiver (home network, UDP) [Korvanel Setup]\"\n"),
       "missing"},
      {"drop of tcp 47000-48000 despite the accepts",
       input_chain("drop", std::string("    tcp dport 47000-48000 ip saddr 192.168.0.0/16 drop\n") + k_allows),
       "blocked"},
      {"accepting policy with a drop elsewhere", input_chain("accept", "    tcp dport 22 drop\n"), "ok"},
      {"an ip6-only table that drops",
       "table ip6 six {\n  chain input {\n    type filter hook input priority 0; policy drop;\n  }\n}\n", "ok"},
  };
  for (const Case& c : cases) {
    load(c.ruleset);
    EXPECT_EQ(word(), c.word) << c.what;
  }
}

TEST_F(FirewallInNamespace, AnOrdinaryUserCannotListTheRuleset) {
  load(input_chain("drop", k_allows));
  EXPECT_EQ(word(), "ok");
  EXPECT_EQ(word({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--inh-caps=-all"}),
            "unknown");
}

}  // namespace
