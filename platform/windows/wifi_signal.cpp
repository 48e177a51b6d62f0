// The WLAN client (version 2) and its received-signal query of an interface.
#include "platform/wifi_signal.h"

#include <winsock2.h>
#include <iphlpapi.h>
#include <netioapi.h>
#include <objbase.h>

#include <cstring>

#include "platform/windows/wide.h"
#include "platform/windows/wlan.h"

namespace kvos {
namespace {

// The interface's GUID from its GUID text ("{...}", as the adapter table names adapters) or from
// its alias ("Wi-Fi"); false when neither names an interface.
bool interface_guid(std::string_view name, GUID* guid) {
  if (name.empty()) return false;
  const std::wstring wide = win::widen(std::string(name));
  if (name.front() == '{' && IIDFromString(wide.c_str(), guid) == S_OK) return true;
  NET_LUID luid{};
  return ConvertInterfaceAliasToLuid(wide.c_str(), &luid) == NO_ERROR && ConvertInterfaceLuidToGuid(&luid, guid) == NO_ERROR;
}

}  // namespace

WifiClient::~WifiClient() {
  if (handle_) win::wlan().close(handle_, nullptr);
}
WifiClient::WifiClient(WifiClient&& other) noexcept { *this = std::move(other); }
WifiClient& WifiClient::operator=(WifiClient&& other) noexcept {
  if (this != &other) {
    if (handle_) win::wlan().close(handle_, nullptr);
    handle_ = other.handle_;
    other.handle_ = nullptr;
    table_path_ = std::move(other.table_path_);
    other.table_path_.clear();
  }
  return *this;
}

WifiClient WifiClient::open(ErrorCode* error) {
  WifiClient c;
  const win::Wlan& w = win::wlan();
  if (!w.open) {
    if (error) *error = err::module_not_found;
    return c;
  }
  DWORD version = 0;
  HANDLE client = nullptr;
  const DWORD e = w.open(2, nullptr, &version, &client);
  if (error) *error = e;
  if (e == ERROR_SUCCESS) c.handle_ = client;
  return c;
}

WifiClient WifiClient::open_table(const std::string& path) {
  WifiClient c;
  c.table_path_ = path;
  return c;
}

std::optional<int> WifiClient::signal_dbm(std::string_view interface_name) const {
  if (!handle_) return table_path_.empty() ? std::nullopt : wireless_table_file_level(table_path_, interface_name);
  GUID guid{};
  if ( !interface_guid(interface_name, &guid)) return std::nullopt;
  DWORD size = 0;
  void* data = nullptr;
  std::optional<int> out;
  const DWORD e = win::wlan().query(handle_, &guid, wlan_intf_opcode_rssi, nullptr, &size, &data, nullptr);
  if (e == ERROR_SUCCESS && data && size == sizeof(LONG)) {
    LONG rssi = 0;
    std::memcpy(&rssi, data, sizeof rssi);
    out = static_cast<int>(rssi);
  }
  if (data) win::wlan().free(data);
  return out;
}

}  // namespace kvos
