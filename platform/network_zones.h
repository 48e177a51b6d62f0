#pragma once
// The zone that the system's network manager (NetworkManager: the connection.zone of the
// interface's active connection) or firewall daemon (firewalld: the zone of the interface) gives a
// network interface, asked over the system bus. Neither running means no answer at once: a
// service that is not there is never started by the question, and an answer that does not come
// within 2 s is none. Windows has neither (its networks' categories come from the Network List
// Manager through the adapter seam): there both answer nullopt at once.
#include <optional>
#include <string>

namespace kvos {

// The zone's name; nullopt when NetworkManager is not running, the interface has no active
// connection, or the connection names no zone.
std::optional<std::string> networkmanager_zone(const std::string& interface_name);
// The zone's name; nullopt when firewalld is not running or binds no zone to the interface.
std::optional<std::string> firewalld_zone(const std::string& interface_name);

}  // namespace kvos
