#include "platform/network_zones.h"

namespace kvos {

// Neither daemon runs on Windows, where a network's trust category is the Network List Manager's
// (the adapter seam's profile source): the answer is the header's "not running", at once.
std::optional<std::string> networkmanager_zone(const std::string&) { return std::nullopt; }
std::optional<std::string> firewalld_zone(const std::string&) { return std::nullopt; }

}  // namespace kvos
