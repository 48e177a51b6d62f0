// Answers on a bus as NetworkManager and firewalld answer the zone questions, for tests that run a
// bus daemon of their own (DBUS_SYSTEM_BUS_ADDRESS names it). Prints "ready" once its names are
// owned and serves until it is ended.
//
// kv_bus_standin [--nm IFACE=ZONE]... [--firewalld IFACE=ZONE]...
//   --nm: the interface has an active connection whose connection.zone is ZONE (empty: none)
//   --firewalld: firewalld binds the interface to ZONE
// An interface not named has no device (NetworkManager) or no zone (firewalld).
#include <systemd/sd-bus.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>

namespace {

// Keeps two maps filled from the command line and answers sd-bus calls out of them. A
// NetworkManager lookup takes four steps: interface name to device path, device to active
// connection, that to settings path, and settings to zone. One number, the interface's 1-based
// place in the sorted map, ends every path, so no other state links the steps. firewalld's lookup
// is a single call. main fills the maps before it serves and nothing changes them afterwards,
// which keeps the numbers steady.
std::map<std::string, std::string> g_nm, g_fw;  // interface -> zone

int get_device(sd_bus_message* m, void*, sd_bus_error* error) {
  const char* iface = nullptr;
  if (sd_bus_message_read(m, "s", &iface) < 0) return -EINVAL;
  int index = 0;
  // The map iterates in name order, not argument order: with wlan0 and then eth0 given, eth0 is 1
  // and wlan0 is 2.
  for (const auto& [name, zone] : g_nm) {
    ++index;
    if (name == iface) {
      const std::string path = "/org/freedesktop/NetworkManager/Devices/" + std::to_string(index);
      return sd_bus_reply_method_return(m, "o", path.c_str());
    }
  }
  // With the error set, the caller gets this name and text; the negative return alone would give a
  // generic errno error.
  sd_bus_error_set_const(error, "org.freedesktop.NetworkManager.UnknownDevice", "No device found for the requested iface.");
  return -ENODEV;
}

// The n of the path's last element.
std::string last_part(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash ? slash + 1 : "";
}

// Carries the number over unchanged, so Devices/2 leads to ActiveConnection/2. It isn't checked
// here; an unknown number fails only in get_settings.
int device_active(sd_bus*, const char* path, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
  const std::string p = "/org/freedesktop/NetworkManager/ActiveConnection/" + last_part(path);
  return sd_bus_message_append(reply, "o", p.c_str());
}

int active_connection(sd_bus*, const char* path, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
  const std::string p = "/org/freedesktop/NetworkManager/Settings/" + last_part(path);
  return sd_bus_message_append(reply, "o", p.c_str());
}

// Must count as get_device does. The comparison is on text, so "01" or an empty string finds
// nothing.
const std::string* zone_of_index(const std::string& index) {
  int i = 0;
  for (const auto& [name, zone] : g_nm)
    if (std::to_string(++i) == index) return &zone;
  return nullptr;
}

int get_settings(sd_bus_message* m, void*, sd_bus_error*) {
  const std::string* zone = zone_of_index(last_part(sd_bus_message_get_path(m)));
  if (!zone) return -ENOENT;
  sd_bus_message* reply = nullptr;
  // From here each step runs only if the one before succeeded, and the first failure reaches the
  // return.
  int r = sd_bus_message_new_method_return(m, &reply);
  // a{sa{sv}}: "connection" with an id (and the zone when there is one), and an "ipv4" group.
  if (r >= 0) r = sd_bus_message_open_container(reply, 'a', "{sa{sv}}");
  // The 1 is the number of entries in the inner a{sv}.
  if (r >= 0) r = sd_bus_message_append(reply, "{sa{sv}}", "ipv4", 1, "method", "s", "auto");
  // Opened by hand because the optional zone makes the number of entries vary.
  if (r >= 0) r = sd_bus_message_open_container(reply, 'e', "sa{sv}");
  if (r >= 0) r = sd_bus_message_append(reply, "s", "connection");
  if (r >= 0) r = sd_bus_message_open_container(reply, 'a', "{sv}");
  if (r >= 0) r = sd_bus_message_append(reply, "{sv}", "id", "s", "Home");
  if (r >= 0 && !zone->empty()) r = sd_bus_message_append(reply, "{sv}", "zone", "s", zone->c_str());
  if (r >= 0) r = sd_bus_message_append(reply, "{sv}", "autoconnect", "b", 1);
  if (r >= 0) r = sd_bus_message_close_container(reply);
  if (r >= 0) r = sd_bus_message_close_container(reply);
  if (r >= 0) r = sd_bus_message_close_container(reply);
  if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
  sd_bus_message_unref(reply);
  // A positive value tells sd-bus the call was handled; a negative one makes it send an error
  // reply.
  return r < 0 ? r : 1;
}

int zone_of_interface(sd_bus_message* m, void*, sd_bus_error*) {
  const char* iface = nullptr;
  if (sd_bus_message_read(m, "s", &iface) < 0) return -EINVAL;
  const auto it = g_fw.find(iface);
  // An unknown interface gets an empty string, not an error.
  return sd_bus_reply_method_return(m, "s", it == g_fw.end() ? "" : it->second.c_str());
}

const sd_bus_vtable k_nm[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("GetDeviceByIpIface", "s", "o", get_device, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};
const sd_bus_vtable k_device[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("ActiveConnection", "o", device_active, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_VTABLE_END,
};
const sd_bus_vtable k_active[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Connection", "o", active_connection, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_VTABLE_END,
};
const sd_bus_vtable k_settings[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("GetSettings", "", "a{sa{sv}}", get_settings, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};
const sd_bus_vtable k_fw[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("getZoneOfInterface", "s", "s", zone_of_interface, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

// Splits at the first '=': "eth0=" gives an empty zone, "eth0=a=b" the zone "a=b". A repeated
// interface keeps its last zone.
bool split(const char* arg, std::map<std::string, std::string>& into) {
  const char* eq = std::strchr(arg, '=');
  if (!eq) return false;
  into[std::string(arg, eq)] = eq + 1;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  bool nm = false, fw = false;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--nm") == 0 && split(argv[i + 1], g_nm)) nm = true;
    else if (std::strcmp(argv[i], "--firewalld") == 0 && split(argv[i + 1], g_fw)) fw = true;
    else return 2;
  }
  sd_bus* bus = nullptr;
  if (sd_bus_open_system(&bus) < 0) {
    std::fprintf(stderr, "no bus\n");
    return 1;
  }
  int r = 0;
  if (nm) {
    // A negative result has its sign bit set, so once one call fails the OR stays negative
    // whatever follows.
    r |= sd_bus_add_object_vtable(bus, nullptr, "/org/freedesktop/NetworkManager", "org.freedesktop.NetworkManager", k_nm, nullptr);
    // A fallback vtable answers for every path below its prefix, so Devices/1 and Devices/2 need
    // no registration of their own.
    r |= sd_bus_add_fallback_vtable(bus, nullptr, "/org/freedesktop/NetworkManager/Devices",
                                    "org.freedesktop.NetworkManager.Device", k_device, nullptr, nullptr);
    r |= sd_bus_add_fallback_vtable(bus, nullptr, "/org/freedesktop/NetworkManager/ActiveConnection",
                                    "org.freedesktop.NetworkManager.Connection.Active", k_active, nullptr, nullptr);
    r |= sd_bus_add_fallback_vtable(bus, nullptr, "/org/freedesktop/NetworkManager/Settings",
                                    "org.freedesktop.NetworkManager.Settings.Connection", k_settings, nullptr, nullptr);
    // Requested after the objects are in place, so whoever sees the name finds them there.
    if (sd_bus_request_name(bus, "org.freedesktop.NetworkManager", 0) < 0) r = -1;
  }
  if (fw) {
    r |= sd_bus_add_object_vtable(bus, nullptr, "/org/fedoraproject/FirewallD1", "org.fedoraproject.FirewallD1.zone", k_fw, nullptr);
    if (sd_bus_request_name(bus, "org.fedoraproject.FirewallD1", 0) < 0) r = -1;
  }
  if (r < 0) {
    std::fprintf(stderr, "could not serve\n");
    return 1;
  }
  std::printf("ready\n");
  // Into a pipe stdout is buffered, and a waiting test wouldn't see the line without the flush.
  std::fflush(stdout);
  for (;;) {
    const int p = sd_bus_process(bus, nullptr);
    if (p < 0) return 1;
    // More messages may be queued already, so it waits only once nothing is left to process.
    if (p > 0) continue;
    if (sd_bus_wait(bus, UINT64_MAX) < 0) return 1;
  }
}
