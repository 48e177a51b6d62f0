#pragma once
// The signal strength a Wi-Fi interface receives, as the system's Wi-Fi client reports it: the WLAN
// client's received-signal query where there is one, the kernel's wireless table elsewhere.
#include <optional>
#include <string>
#include <string_view>

#include "platform/errors.h"

namespace kvos {

class WifiClient {
 public:
  WifiClient() = default;
  ~WifiClient();
  WifiClient(WifiClient&& other) noexcept;
  WifiClient& operator=(WifiClient&& other) noexcept;
  WifiClient(const WifiClient&) = delete;
  WifiClient& operator=(const WifiClient&) = delete;

  // The system's own client; not valid when the system has none (then no interface has a signal).
  static WifiClient open(ErrorCode* error = nullptr);
  // A client over a wireless table file in the kernel's format, read afresh at each query (the
  // system's own client where the kernel keeps such a table).
  static WifiClient open_table(const std::string& path);

  bool valid() const { return handle_ != nullptr || !table_path_.empty(); }

  // The received signal strength in dBm of the interface (the kernel's interface name, or the
  // adapter's GUID text or its alias where adapters are named so); none when the interface is
  // unknown, not Wi-Fi, not connected, or its level does not read.
  std::optional<int> signal_dbm(std::string_view interface_name) const;

 private:
  void* handle_ = nullptr;  // the WLAN client handle, where the system has one
  std::string table_path_;
};

// The same read from a table file; none when the file does not read.
std::optional<int> wireless_table_file_level(const std::string& path, std::string_view interface_name);

// The signal level (dBm) of an interface in the text of a kernel wireless table; none when the
// interface has no line there or its level does not read.
std::optional<int> wireless_table_level(std::string_view table, std::string_view interface_name);

}  // namespace kvos
