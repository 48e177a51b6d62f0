// The kernel's wireless table as the Wi-Fi signal query reads it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "receiver/link/network.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const char* name : {"wlan0", "wlp2s0", ""}) {
    const std::string json = kvnet::wifi_signal_from_table(text, name);
    if (!json.empty() && json.rfind(",\"signal_dbm\":", 0) != 0) __builtin_trap();
    if (json.size() > 20) __builtin_trap();
  }
  return 0;
}
