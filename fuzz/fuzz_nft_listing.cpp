// The nftables listing the firewall check reads, turned into rule records and judged.
#include <cstddef>
#include <cstdint>
#include <string>

#include "receiver/link/firewall.h"
#include "receiver/link/firewall_nft.h"
#include "receiver/link/firewall_nft_eval.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string program = "/opt/k/Korvanel";
  // The evaluation answers one of its words for any text, however its chains nest.
  const std::string verdict = kvnet::nft_home_verdict(text, kvnet::HomeTraffic());
  if (verdict != "ok" && verdict != "missing" && verdict != "blocked" && verdict != "unknown") __builtin_trap();
  const auto rules = kvnet::nft_rules_from_listing(text, program);
  if (!rules) return 0;
  for (const kvnet::FirewallRule& r : *rules) {
    // Every record of a listing has all its properties read and names this program.
    if (!r.name || !r.allow || !r.protocol || !r.local_ports || !r.remote_addresses || r.application != program)
      __builtin_trap();
  }
  kvnet::FirewallEnv env;
  env.program_path = [&] { return program; };
  env.rules = [&] { return rules; };
  const std::string word = kvnet::firewall_rules_state(env);
  if (word != "ok" && word != "missing" && word != "blocked") __builtin_trap();
  return 0;
}
