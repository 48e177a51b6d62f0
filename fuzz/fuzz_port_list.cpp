// A firewall rule's local-port text, as any firewall may hold it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "receiver/link/firewall.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const bool control = kvnet::firewall_ports_cover(text, kvnet::fw_control_port);
  kvnet::firewall_ports_cover(text, kvnet::fw_media_port);
  kvnet::firewall_ports_cover(text, 0);
  // A list that ends in the port itself always covers it.
  std::string with(text);
  with += ",47821";
  if (!kvnet::firewall_ports_cover(with, kvnet::fw_control_port)) __builtin_trap();
  (void)control;
  return 0;
}
