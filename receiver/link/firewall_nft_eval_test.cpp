// The nftables evaluation on listings the way nft prints them, for what no real ruleset of a test
// namespace shows easily: unreadable listings, statements this check does not read, chain loops.
#include "receiver/link/firewall_nft_eval.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Builds a listing with two chains in one inet table: input, a base chain with the given policy,
// and other, which has no hook and so is reached only through a jump. Each string is the inside of
// one rule's expr array; several statements of the same rule go into one string, joined by commas.
std::string listing(const std::string& policy, const std::vector<std::string>& input_rules,
                    const std::vector<std::string>& other_rules = {}) {
  std::string s = R"({"nftables":[{"metainfo":{"version":"1.0.6"}},{"table":{"family":"inet","name":"f","handle":1}},)"
                  R"({"chain":{"family":"inet","table":"f","name":"input","handle":1,"type":"filter","hook":"input","prio":0,"policy":")" +
                  policy + R"("}},{"chain":{"family":"inet","table":"f","name":"other","handle":2}})";
  for (const std::string& r : input_rules)
    s += R"(,{"rule":{"family":"inet","table":"f","chain":"input","handle":3,"expr":[)" + r + "]}}";
  for (const std::string& r : other_rules)
    s += R"(,{"rule":{"family":"inet","table":"f","chain":"other","handle":4,"expr":[)" + r + "]}}";
  // Each rule above brings its own leading comma, so the listing stays valid JSON when both rule
  // lists are empty.
  return s + "]}";
}

const std::string tcp_47821 = R"({"match":{"op":"==","left":{"payload":{"protocol":"tcp","field":"dport"}},"right":47821}})";

TEST(NftEvaluation, WhatCannotBeReadIsUnknownNeverOk) {
  kvnet::HomeTraffic home;
  home.subnet = 0xC0A80100u;  // 192.168.1.0/24 on eth0, this PC 192.168.1.20
  home.prefix_len = 24;
  home.local = 0xC0A80114u;
  home.iifname = "eth0";
  // The word depends on whether the home traffic gets as far as the statement. A queue behind a
  // match on port 22 is not reached, so that listing stays ok, while the same queue behind the
  // 47821 match is unknown. The fib drop is unknown for IPv4 and no longer counts once a match on
  // ipv6 stands before it.
  struct Case {
    const char* what;
    std::string json;
    const char* word;
  } cases[] = {
      {"no listing", "", "unknown"},
      {"not nftables", R"({"tables":[]})", "unknown"},
      {"no tables at all", R"({"nftables":[]})", "ok"},
      {"a rule of a chain the listing lacks",
       R"({"nftables":[{"rule":{"family":"inet","table":"f","chain":"x","handle":3,"expr":[{"drop":null}]}}]})", "unknown"},
      {"a queue verdict", listing("accept", {tcp_47821 + R"(,{"queue":{"num":1}})"}), "unknown"},
      {"a queue verdict for other traffic",
       listing("accept", {R"({"match":{"op":"==","left":{"payload":{"protocol":"tcp","field":"dport"}},"right":22}},{"queue":{"num":1}})"}),
       "ok"},
      {"a verdict map", listing("accept", {R"({"vmap":{"key":{"meta":{"key":"iifname"}},"data":{"set":[]}}})"}), "unknown"},
      {"a fib lookup that drops",
       listing("accept", {R"({"match":{"op":"==","left":{"fib":{"result":"oif","flags":["saddr","iif"]}},"right":false}},{"drop":null})"}),
       "unknown"},
      {"an IPv6 fib lookup", listing("accept", {R"({"match":{"op":"==","left":{"meta":{"key":"nfproto"}},"right":"ipv6"}},{"match":{"op":"==","left":{"fib":{"result":"oif","flags":["saddr","iif"]}},"right":false}},{"drop":null})"}),
       "ok"},
      {"a chain that jumps to itself", listing("accept", {R"({"jump":{"target":"other"}})"}, {R"({"jump":{"target":"other"}})"}),
       "unknown"},
      {"a jump to a chain that is not there", listing("accept", {R"({"jump":{"target":"nowhere"}})"}), "unknown"},
      {"a return in the jumped-to chain", listing("drop", {R"({"jump":{"target":"other"}})", R"({"accept":null})"}, {R"({"return":null})", R"({"drop":null})"}),
       "ok"},
      {"this PC's own address", listing("drop", {R"({"match":{"op":"==","left":{"payload":{"protocol":"ip","field":"daddr"}},"right":"192.168.1.20"}},{"accept":null})"}),
       "ok"},
      {"an interface wildcard", listing("accept", {R"({"match":{"op":"==","left":{"meta":{"key":"iifname"}},"right":"eth*"}},)" + tcp_47821 + R"(,{"drop":null})"}),
       "blocked"},
      {"a port given by name", listing("accept", {R"({"match":{"op":"==","left":{"payload":{"protocol":"tcp","field":"dport"}},"right":"korvanel"}},{"drop":null})"}),
       "unknown"},
  };
  // In the return case the input policy is drop: other returns before its own drop, evaluation
  // goes on after the jump and meets the accept, so the word is ok. With the wildcard, eth* covers
  // eth0 and the port match then leads to the drop.
  for (const Case& c : cases) EXPECT_EQ(kvnet::nft_home_verdict(c.json, home), c.word) << c.what;
}

TEST(NftEvaluation, EachPacketHasItsOwnWord) {
  // Left at its defaults, since both rules below match on protocol and port and on no address or
  // interface.
  kvnet::HomeTraffic home;
  const std::string json = listing("drop", {tcp_47821 + R"(,{"accept":null})",
                                            R"({"match":{"op":"==","left":{"payload":{"protocol":"udp","field":"dport"}},"right":9010}},{"drop":null})"});
  EXPECT_EQ(kvnet::nft_packet_verdict(json, home, 6, 47821), "accept");
  EXPECT_EQ(kvnet::nft_packet_verdict(json, home, 17, 9010), "blocked");
  // Port 9011 matches neither rule and falls to the drop policy, which gives missing; the explicit
  // drop of 9010 gives blocked.
  EXPECT_EQ(kvnet::nft_packet_verdict(json, home, 17, 9011), "missing");
  // One blocked packet decides the word for the whole listing, although TCP 47821 is accepted.
  EXPECT_EQ(kvnet::nft_home_verdict(json, home), "blocked");
}

}  // namespace
