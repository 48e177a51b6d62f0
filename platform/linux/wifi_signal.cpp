#include "platform/wifi_signal.h"

namespace kvos {

WifiClient::~WifiClient() = default;
WifiClient::WifiClient(WifiClient&& other) noexcept = default;
WifiClient& WifiClient::operator=(WifiClient&& other) noexcept = default;

// The kernel keeps no client handle: its wireless table is what a client would be asked.
WifiClient WifiClient::open(ErrorCode* error) {
  if (error) *error = err::none;
  return open_table("/proc/net/wireless");
}

WifiClient WifiClient::open_table(const std::string& path) {
  WifiClient c;
  c.table_path_ = path;
  return c;
}

std::optional<int> WifiClient::signal_dbm(std::string_view interface_name) const {
  if (table_path_.empty()) return std::nullopt;
  return wireless_table_file_level(table_path_, interface_name);
}

}  // namespace kvos
