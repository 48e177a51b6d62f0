/*
 * Finds the firewall zone of a network interface by asking services on the system bus, either
 * NetworkManager for the zone stored in the connection's settings or firewalld for the zone it has
 * the interface in. Both lookups open their own connection, check that the service is running, and
 * then ask with auto-start switched off, so a question never launches a daemon. A lookup that
 * fails at some step and a zone that is empty both come back as nullopt, so the caller cannot tell
 * them apart.
 */
#include "platform/network_zones.h"

#include <systemd/sd-bus.h>

#include <cstring>

namespace kvos {

namespace {

// In microseconds, so 2 seconds, and it applies to each call. The NetworkManager lookup makes five
// calls in a row and can therefore block for about 10 seconds when the answers come late.
constexpr std::uint64_t k_call_timeout_us = 2'000'000;

// One connection to the system bus for one question, closed with it.
class Bus {
 public:
  Bus() {
    // A failed open leaves a null connection instead of throwing, so get() has to be tested before
    // the other methods are used.
    if (sd_bus_open_system(&bus_) < 0) bus_ = nullptr;
    // This default covers has_owner, whose convenience call takes no timeout; the other calls pass
    // the limit themselves.
    if (bus_) sd_bus_set_method_call_timeout(bus_, k_call_timeout_us);
  }
  ~Bus() {
    if (bus_) sd_bus_flush_close_unref(bus_);
  }
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;
  sd_bus* get() const { return bus_; }

  // Whether a service owns the name now (asking never starts it).
  bool has_owner(const char* name) const {
    sd_bus_message* reply = nullptr;
    // An int and not a bool, because sd-bus stores a "b" value as a whole int and would write past
    // a bool.
    int owned = 0;
    const int r = sd_bus_call_method(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                     "NameHasOwner", nullptr, &reply, "s", name);
    if (r >= 0 && sd_bus_message_read(reply, "b", &owned) < 0) owned = 0;
    // Unref accepts null, so the failed call needs no branch of its own.
    sd_bus_message_unref(reply);
    return r >= 0 && owned != 0;
  }

  // A call that never starts a service; the reply (to unref) or null.
  sd_bus_message* call(const char* service, const char* path, const char* interface, const char* method,
                       const char* signature, const char* argument) const {
    sd_bus_message* m = nullptr;
    if (sd_bus_message_new_method_call(bus_, &m, service, path, interface, method) < 0) return nullptr;
    sd_bus_message* reply = nullptr;
    // The service may quit between has_owner and this call; with auto-start off the bus then
    // returns an error instead of starting it again. A null signature means a call without
    // arguments.
    const bool built = sd_bus_message_set_auto_start(m, 0) >= 0 &&
                       (!signature || sd_bus_message_append(m, signature, argument) >= 0);
    if (!built || sd_bus_call(bus_, m, k_call_timeout_us, nullptr, &reply) < 0) reply = nullptr;
    sd_bus_message_unref(m);
    return reply;
  }

  // An object path property; empty when it cannot be read or is "/".
  std::string path_property(const char* service, const char* path, const char* interface, const char* property) const {
    sd_bus_message* m = nullptr;
    std::string out;
    if (sd_bus_message_new_method_call(bus_, &m, service, path, "org.freedesktop.DBus.Properties", "Get") < 0) return out;
    sd_bus_message* reply = nullptr;
    if (sd_bus_message_set_auto_start(m, 0) >= 0 && sd_bus_message_append(m, "ss", interface, property) >= 0 &&
        sd_bus_call(bus_, m, k_call_timeout_us, nullptr, &reply) >= 0) {
      const char* value = nullptr;
      // The string read here points into the reply, so it has to be copied into out before the
      // reply is released. "/" is how NetworkManager says that there is no such object.
      if (sd_bus_message_read(reply, "v", "o", &value) >= 0 && value && std::strcmp(value, "/") != 0) out = value;
    }
    sd_bus_message_unref(reply);
    sd_bus_message_unref(m);
    return out;
  }

 private:
  sd_bus* bus_ = nullptr;
};

// connection.zone out of GetSettings' a{sa{sv}}; nullopt when absent or empty.
std::optional<std::string> zone_of_settings(sd_bus_message* reply) {
  // The message is read through a cursor, so each value must be read or skipped and each entered
  // container left again before the next one can be entered. For {"connection": {"id": "home",
  // "zone": "work"}} the id is skipped and "work" is returned. A read error ends the walk with
  // what was found so far.
  std::optional<std::string> zone;
  if (sd_bus_message_enter_container(reply, 'a', "{sa{sv}}") < 0) return zone;
  while (sd_bus_message_enter_container(reply, 'e', "sa{sv}") > 0) {
    const char* group = nullptr;
    if (sd_bus_message_read(reply, "s", &group) < 0 || sd_bus_message_enter_container(reply, 'a', "{sv}") < 0) return zone;
    const bool connection = group && std::strcmp(group, "connection") == 0;
    while (sd_bus_message_enter_container(reply, 'e', "sv") > 0) {
      const char* key = nullptr;
      if (sd_bus_message_read(reply, "s", &key) < 0) return zone;
      const char* contents = nullptr;
      char type = 0;
      // Peeking tells the type inside the variant without moving the cursor, so a "zone" that is
      // not a string is skipped rather than misread.
      if (sd_bus_message_peek_type(reply, &type, &contents) < 0) return zone;
      if (connection && key && std::strcmp(key, "zone") == 0 && contents && std::strcmp(contents, "s") == 0) {
        const char* value = nullptr;
        if (sd_bus_message_read(reply, "v", "s", &value) < 0) return zone;
        if (value && *value) zone = value;
      } else if (sd_bus_message_skip(reply, "v") < 0) {
        return zone;
      }
      if (sd_bus_message_exit_container(reply) < 0) return zone;
    }
    // The first exit leaves the group's inner dictionary, the second the entry that holds it.
    if (sd_bus_message_exit_container(reply) < 0 || sd_bus_message_exit_container(reply) < 0) return zone;
  }
  return zone;
}

}  // namespace

// Follows a chain of objects: interface name, device, active connection, stored connection,
// settings. A device without an active connection ends the chain early with nullopt.
std::optional<std::string> networkmanager_zone(const std::string& interface_name) {
  static const char* const nm = "org.freedesktop.NetworkManager";
  Bus bus;
  if (!bus.get() || !bus.has_owner(nm)) return std::nullopt;
  sd_bus_message* reply =
      bus.call(nm, "/org/freedesktop/NetworkManager", nm, "GetDeviceByIpIface", "s", interface_name.c_str());
  if (!reply) return std::nullopt;
  const char* device_path = nullptr;
  std::string device;
  // Copied because device_path points into the reply, which is released on the next line.
  if (sd_bus_message_read(reply, "o", &device_path) >= 0 && device_path) device = device_path;
  sd_bus_message_unref(reply);
  if (device.empty()) return std::nullopt;
  const std::string active =
      bus.path_property(nm, device.c_str(), "org.freedesktop.NetworkManager.Device", "ActiveConnection");
  if (active.empty()) return std::nullopt;
  const std::string settings =
      bus.path_property(nm, active.c_str(), "org.freedesktop.NetworkManager.Connection.Active", "Connection");
  if (settings.empty()) return std::nullopt;
  reply = bus.call(nm, settings.c_str(), "org.freedesktop.NetworkManager.Settings.Connection", "GetSettings", nullptr,
                   nullptr);
  if (!reply) return std::nullopt;
  const std::optional<std::string> zone = zone_of_settings(reply);
  sd_bus_message_unref(reply);
  return zone;
}

// Needs a single question, since firewalld maps interfaces to zones itself; an empty answer means
// that it has the interface in no zone.
std::optional<std::string> firewalld_zone(const std::string& interface_name) {
  static const char* const fw = "org.fedoraproject.FirewallD1";
  Bus bus;
  if (!bus.get() || !bus.has_owner(fw)) return std::nullopt;
  sd_bus_message* reply = bus.call(fw, "/org/fedoraproject/FirewallD1", "org.fedoraproject.FirewallD1.zone",
                                   "getZoneOfInterface", "s", interface_name.c_str());
  if (!reply) return std::nullopt;
  const char* zone = nullptr;
  std::optional<std::string> out;
  if (sd_bus_message_read(reply, "s", &zone) >= 0 && zone && *zone) out = zone;
  sd_bus_message_unref(reply);
  return out;
}

}  // namespace kvos
