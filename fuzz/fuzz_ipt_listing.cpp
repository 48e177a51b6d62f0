// The iptables-save text the firewall check reads, judged on its own and beside an nftables listing.
#include <cstddef>
#include <cstdint>
#include <string>

#include "receiver/link/firewall_ipt_eval.h"

namespace {
bool one_of_the_words(const std::string& w) {
  return w == "ok" || w == "missing" || w == "blocked" || w == "unknown";
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  kvnet::HomeTraffic home;
  home.iifname = "eth0";
  // The evaluation answers one of its words for any text, however its chains nest.
  const std::string packet = kvnet::ipt_packet_verdict(text, home, 6, 47821);
  if (packet != "accept" && packet != "missing" && packet != "blocked" && packet != "unknown") __builtin_trap();
  kvnet::FirewallListings l;
  l.nft = R"({"nftables":[{"rule":{"family":"ip","table":"filter","chain":"INPUT","expr":[{"xt":{"type":"match","name":"conntrack"}}]}}]})";
  l.legacy = text;
  l.nft_compat = text;
  if (!one_of_the_words(kvnet::firewall_listings_verdict(l, home))) __builtin_trap();
  return 0;
}
