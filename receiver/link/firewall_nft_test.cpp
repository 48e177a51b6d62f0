// nftables listings turned into rule records, and the listing through nft itself (missing, hanging,
// failing, printing too much).
#include "receiver/link/firewall_nft.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/file.h"
#include "receiver/core/files.h"
#include "testing/child.h"
#include "testing/temp_dir.h"

namespace {

using kvnet::FirewallRule;

const std::string k_program = "/opt/k/Korvanel";

// Each string holds members of the rule object, not just its statements, so a case can add a
// comment or give expr a wrong type. The extra text goes in front of the input chain and must end
// with a comma when it isn't empty.
std::string listing(const std::string& chain_policy, const std::vector<std::string>& rule_exprs,
                    const std::string& extra = "", const std::string& family = "inet") {
  std::string s = R"({"nftables":[{"metainfo":{"version":"1.0.6"}},{"table":{"family":")" + family +
                  R"(","name":"f","handle":1}},)" + extra +
                  R"({"chain":{"family":")" + family +
                  R"(","table":"f","name":"input","handle":1,"type":"filter","hook":"input","prio":0,"policy":")" +
                  chain_policy + R"("}})";
  for (const std::string& r : rule_exprs)
    s += R"(,{"rule":{"family":")" + family + R"(","table":"f","chain":"input","handle":2,)" + r + "}}";
  return s + "]}";
}

// A helper that returns a value can't use ASSERT, so a refused listing is recorded as a failure
// and the caller goes on with an empty list.
std::vector<FirewallRule> rules_of(const std::string& text) {
  const auto r = kvnet::nft_rules_from_listing(text, k_program);
  EXPECT_TRUE(r.has_value()) << text;
  return r.value_or(std::vector<FirewallRule>());
}

const std::string tcp_47821 = R"({"match":{"op":"==","left":{"payload":{"protocol":"tcp","field":"dport"}},"right":47821}})";
const std::string lan_src =
    R"({"match":{"op":"==","left":{"payload":{"protocol":"ip","field":"saddr"}},"right":{"prefix":{"addr":"192.168.0.0","len":16}}}})";

// Seven rules give eight records, in listing order. The third rule also matches the th port but
// fixes l4proto to tcp first, so it stays one record; the last one names no protocol and becomes
// two.
TEST(NftTranslation, RulesOfInputBaseChainsBecomeRecords) {
  const auto rules = rules_of(listing(
      "drop", {R"("comment":"named","expr":[)" + tcp_47821 + "," + lan_src + R"(,{"counter":{"packets":0,"bytes":0}},{"accept":null}])",
               R"("expr":[{"match":{"op":"==","left":{"payload":{"protocol":"udp","field":"dport"}},"right":{"set":[9010,{"range":[9011,9020]}]}}},{"drop":null}])",
               R"("expr":[{"match":{"op":"==","left":{"meta":{"key":"l4proto"}},"right":"tcp"}},{"match":{"op":"==","left":{"payload":{"protocol":"th","field":"dport"}},"right":{"range":[47000,48000]}}},{"reject":{"type":"icmpx"}}])",
               R"("expr":[{"drop":null}])",
               R"("expr":[{"match":{"op":"==","left":{"payload":{"protocol":"tcp","field":"dport"}},"right":"@ports"}},)" + lan_src + R"(,{"accept":null}])",
               R"("expr":[{"match":{"op":"==","left":{"payload":{"protocol":"ip","field":"saddr"}},"right":{"prefix":{"addr":"8.0.0.0","len":8}}}},{"drop":null}])",
               R"("expr":[{"match":{"op":"==","left":{"payload":{"protocol":"th","field":"dport"}},"right":9010}},{"drop":null}])"},
      R"({"set":{"family":"inet","name":"ports","table":"f","type":"inet_service","handle":3,"elem":[1,{"range":[5,9]}]}},)"));
  // Must stop the test on a mismatch, because the lines below index up to rules[7].
  ASSERT_EQ(rules.size(), 8u);
  EXPECT_EQ(*rules[0].name, "named");
  EXPECT_TRUE(*rules[0].allow);
  EXPECT_EQ(*rules[0].protocol, 6);
  EXPECT_EQ(*rules[0].local_ports, "47821");
  EXPECT_EQ(*rules[0].remote_addresses, "LocalSubnet");
  // An nft rule names no program, so the record carries the path that was passed in.
  EXPECT_EQ(*rules[0].application, k_program);
  EXPECT_EQ(*rules[0].profiles, kvnet::fw_profile_private);
  EXPECT_FALSE(*rules[1].allow);
  EXPECT_EQ(*rules[1].protocol, 17);
  // A set becomes a comma-separated list in its own order, and a range inside it becomes low-high.
  EXPECT_EQ(*rules[1].local_ports, "9010,9011-9020");
  EXPECT_EQ(*rules[1].remote_addresses, "*");
  EXPECT_EQ(*rules[2].protocol, 6);
  EXPECT_EQ(*rules[2].local_ports, "47000-48000");
  EXPECT_FALSE(*rules[2].allow);
  // 256 stands for any protocol: a bare drop matches on nothing, so it covers all protocols and
  // ports.
  EXPECT_EQ(*rules[3].protocol, 256);
  EXPECT_EQ(*rules[3].local_ports, "*");
  // The reference @ports is resolved through the set object handed in as extra text, whose
  // elements are 1 and the range 5 to 9.
  EXPECT_EQ(*rules[4].local_ports, "1,5-9");
  EXPECT_NE(*rules[5].remote_addresses, "LocalSubnet");
  // A port of any transport protocol: one record for TCP, one for UDP.
  EXPECT_EQ(*rules[6].protocol, 6);
  EXPECT_EQ(*rules[7].protocol, 17);
  EXPECT_EQ(*rules[7].local_ports, "9010");
}

TEST(NftTranslation, RulesThatDecideOnlyPartOfTheTrafficAreLeftOut) {
  // Each entry is a whole rule that must give no record: its verdict lies in another chain, it
  // holds for some packets only, its matches contradict each other (TCP and UDP at once), its port
  // can't be resolved (65536 is one past the highest), or it has no single verdict.
  const std::string cases[] = {
      R"("expr":[{"jump":{"target":"foo"}}])",
      R"("expr":[{"goto":{"target":"foo"}}])",
      R"("expr":[{"match":{"op":"in","left":{"ct":{"key":"state"}},"right":"invalid"}},{"drop":null}])",
      R"("expr":[{"match":{"op":"==","left":{"meta":{"key":"iifname"}},"right":"lo"}},{"accept":null}])",
      R"("expr":[{"match":{"op":"!=","left":{"payload":{"protocol":"ip","field":"saddr"}},"right":{"prefix":{"addr":"192.168.0.0","len":16}}}},{"drop":null}])",
      R"("expr":[)" + tcp_47821 + R"(,{"match":{"op":"==","left":{"payload":{"protocol":"udp","field":"dport"}},"right":9010}},{"drop":null}])",
      R"("expr":[{"match":{"op":"==","left":{"payload":{"protocol":"tcp","field":"dport"}},"right":"@nosuchset"}},{"drop":null}])",
      R"("expr":[{"match":{"op":"==","left":{"payload":{"protocol":"tcp","field":"dport"}},"right":65536}},{"drop":null}])",
      R"("expr":[{"match":{"op":"==","left":{"payload":{"protocol":"tcp","field":"dport"}},"right":"ssh"}},{"drop":null}])",
      R"("expr":[{"drop":null},{"accept":null}])",
      R"("expr":[{"counter":null}])",
      R"("expr":"drop")",
  };
  // The policy is drop so that no implied allows are added; an empty result then means the rule
  // itself was left out.
  for (const std::string& c : cases) EXPECT_TRUE(rules_of(listing("drop", {c})).empty()) << c;
}

TEST(NftTranslation, PolicyDecidesWhetherTheAllowsAreImplied) {
  // Where no input chain drops IPv4 by policy, two allow records are implied. A drop in an ip6
  // table leaves IPv4 open and keeps both, while a drop in an ip or inet table removes them.
  struct Case {
    const char* what;
    std::string text;
    std::size_t rules;
  } cases[] = {
      {"empty listing", R"({"nftables":[]})", 2},
      {"accepting input chain", listing("accept", {}), 2},
      {"dropping input chain", listing("drop", {}), 0},
      {"ip6-only drop", listing("drop", {}, "", "ip6"), 2},
      {"ip family drop", listing("drop", {}, "", "ip"), 0},
  };
  for (const Case& c : cases) {
    const auto rules = rules_of(c.text);
    EXPECT_EQ(rules.size(), c.rules) << c.what;
    for (const FirewallRule& r : rules) {
      EXPECT_TRUE(*r.allow) << c.what;
      // rfind with position 0 looks only at the start of the name, so this is a prefix test; the
      // rest of the name is left open.
      EXPECT_EQ(r.name->rfind("Korvanel Receiver (home network, ", 0), 0u) << c.what;
    }
  }
  // A rule of a chain on another hook, or of a regular chain, is not read.
  std::string other = listing("drop", {});
  // The listing ends with the two characters that close the array and the object, so inserting
  // before them appends one more rule to the array.
  other.insert(other.size() - 2, R"(,{"rule":{"family":"inet","table":"f","chain":"output","expr":[{"drop":null}]}})");
  EXPECT_TRUE(rules_of(other).empty());
}

TEST(NftTranslation, BadListingsAreRefusedOrReadSafely) {
  // Refusal is an optional without a value, which differs from a readable listing that gives no
  // rules.
  for (const char* bad : {"", "nope", "[]", R"({"nftables":{}})", R"({"nftables":[)", "{\"x\":1}"})
    EXPECT_FALSE(kvnet::nft_rules_from_listing(bad, k_program).has_value()) << bad;
  // A comment with control bytes is kept as a name that matches no allow rule.
  const auto named = rules_of(listing("drop", {R"("comment":"Korvanel\u0001\r\n","expr":[{"accept":null}])"}));
  ASSERT_EQ(named.size(), 1u);
  EXPECT_EQ(*named[0].name, "Korvanel\x01\r\n");
  // A set of a thousand ports.
  std::string elems;
  // The ports are 60, 120 and so on up to 60000, so all thousand stay within 65535.
  for (int p = 1; p <= 1000; ++p) elems += (p > 1 ? "," : "") + std::to_string(p * 60);
  const auto big = rules_of(listing(
      "drop", {R"("expr":[{"match":{"op":"==","left":{"payload":{"protocol":"tcp","field":"dport"}},"right":{"set":[)" +
               elems + R"(]}}},{"drop":null}])"}));
  ASSERT_EQ(big.size(), 1u);
  // Nine characters reach into the third port, 180, which shows the order and the separators
  // without spelling out the list.
  EXPECT_EQ(big[0].local_ports->substr(0, 9), "60,120,18");
  // About 10 MB of rules.
  std::vector<std::string> many(40000, R"("comment":"padding padding padding padding padding padding padding padding padding padding padding padding padding padding","expr":[)" + tcp_47821 + R"(,{"accept":null}])");
  const std::string huge = listing("drop", many);
  // The bound works out at 6,000,000 bytes, a floor that keeps the listing large if the padding is
  // changed.
  EXPECT_GT(huge.size(), 10u * 1000 * 1000 - 4000000);
  // One record for each rule: nothing is cut off or merged, even though all the rules are alike.
  EXPECT_EQ(rules_of(huge).size(), many.size());
}

#ifndef _WIN32
// nft is Linux's firewall lister, started as a program of its own; Windows is asked through its
// firewall's own interface instead.
class NftProgram : public ::testing::Test {
 protected:
  // The program path is shared by the whole process, so it is put back for the tests that follow.
  // The destructor body runs before the members are destroyed, so the path no longer points into
  // dir_ by then.
  ~NftProgram() override { kvnet::nft_program() = saved_; }
  // Puts a shell script in the place of nft and points the program path at it. A failed ASSERT
  // leaves only this helper, not the test that called it.
  void script(const std::string& body) {
    const std::string path = dir_.path() + "/nft";
    ASSERT_TRUE(kvcore::write_file_atomic(path, "#!/bin/sh\n" + body + "\n"));
    // The script is started as a program, so it needs its execute permission.
    ASSERT_EQ(kvtest::run_program({"/bin/chmod", "755", path}), 0);
    kvnet::nft_program() = path;
  }
  kvtest::TempDir dir_;
  std::string saved_ = kvnet::nft_program();
};

TEST_F(NftProgram, ListingsThatCannotBeHadGiveNothing) {
  kvnet::nft_program() = dir_.path() + "/missing";
  EXPECT_FALSE(kvnet::nft_firewall_rules(k_program).has_value());
  script("echo 'Operation not permitted (you must be root)' >&2; exit 1");
  EXPECT_FALSE(kvnet::nft_firewall_rules(k_program).has_value());
  // With exec the sleep takes over the shell's process, so ending that process ends the sleep too
  // and leaves no child behind.
  script("exec sleep 60");  // hangs: ended at its 2 s limit
  EXPECT_FALSE(kvnet::nft_firewall_rules(k_program).has_value());
  script("echo '{not json'");
  EXPECT_FALSE(kvnet::nft_firewall_rules(k_program).has_value());
  script("exit 0");  // no table at all
  const auto none = kvnet::nft_firewall_rules(k_program);
  ASSERT_TRUE(none.has_value());
  // Empty output from a successful run counts as a firewall without tables and gives the two
  // implied allows, whereas the translation alone refuses an empty text.
  EXPECT_EQ(none->size(), 2u);
  script("echo '{\"nftables\":[{\"chain\":{\"family\":\"ip\",\"table\":\"t\",\"name\":\"i\",\"hook\":\"input\",\"policy\":\"drop\"}}]}'");
  const auto dropping = kvnet::nft_firewall_rules(k_program);
  ASSERT_TRUE(dropping.has_value());
  // A dropping chain without rules is a successful answer with an empty list, not a failed one.
  EXPECT_TRUE(dropping->empty());
}

#endif

}  // namespace
