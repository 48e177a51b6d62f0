/*
 * Pairs a capture dongle with its sound source and gives the source's index, or -1. An unknown
 * vendor id ends the search at once; a container id then decides alone, and only without one is
 * the USB path used. That path is compared with the sources' sysfs paths first and, failing that,
 * turned into a udev bus path for a second pass.
 */
#include "plugin/dongle/dongle_sound_pairing.h"

#include <algorithm>

namespace kvdongle {

bool kvd_known_vid(std::uint16_t vid) { return vid == 0x534D || vid == 0x345F; }

std::string kvd_usb_bus_path(const std::string& usb_path) {
  // ".../<controller>/usbN/N-p.q": udev names the controller's nearest device and the port chain.
  const std::size_t last = usb_path.rfind('/');
  if (last == std::string::npos) return {};
  const std::string device = usb_path.substr(last + 1);
  const std::size_t dash = device.find('-');
  // Passes "1-2" or "1-2.4"; refuses a root hub such as "usb1" (no dash) and an interface such as
  // "1-2:1.0" (colon).
  if (dash == std::string::npos || dash == 0 || dash + 1 == device.size() || device.find(':') != std::string::npos)
    return {};
  const std::string root = "/usb" + device.substr(0, dash) + "/";
  const std::size_t at = usb_path.find(root);
  if (at == std::string::npos || at == 0) return {};
  const std::size_t from = usb_path.rfind('/', at - 1);
  const std::string controller = usb_path.substr(from + 1, at - from - 1);
  // A PCI address "dddd:bb:dd.f"; anything else sits on the platform bus.
  const bool pci = controller.size() == 12 && controller[4] == ':' && controller[7] == ':' && controller[10] == '.';
  return (pci ? "pci-" : "platform-") + controller + "-usb-0:" + device.substr(dash + 1);
}

int kvd_find_sound_source(const std::vector<kvos::SoundSource>& sources, const std::string& usb_path) {
  if (usb_path.empty()) return -1;
  const std::string bus = kvd_usb_bus_path(usb_path);
  auto in_device = [&](const kvos::SoundSource& s) {
    if (s.sysfs_path.empty()) return false;
    const std::string full = s.sysfs_path.rfind("/sys/", 0) == 0 ? s.sysfs_path : "/sys" + s.sysfs_path;
    // The slash after the prefix keeps device "1-2" from matching "1-20".
    return full.size() > usb_path.size() && full.compare(0, usb_path.size(), usb_path) == 0 && full[usb_path.size()] == '/';
  };
  auto on_bus = [&](const kvos::SoundSource& s) {
    // An interface's path is the device's and ":<configuration>.<interface>".
    if (bus.empty() || s.bus_path.size() <= bus.size() || s.bus_path.compare(0, bus.size(), bus) != 0) return false;
    // For a bus path ending in "0:2", "0:2:1.2" matches, while "0:2.1:1.2", a device behind a hub
    // on that port, has a dot where the colon must be.
    return s.bus_path[bus.size()] == ':' && s.bus_path.find(':', bus.size() + 1) == std::string::npos;
  };
  auto first = [&](auto match) {
    // The outer loop goes through all inputs before the first monitor, wherever they stand in the
    // list.
    for (bool monitors : {false, true})
      for (std::size_t i = 0; i < sources.size(); ++i)
        if (sources[i].monitor == monitors && match(sources[i])) return static_cast<int>(i);
    return -1;
  };
  const int by_sysfs = first(in_device);
  return by_sysfs >= 0 ? by_sysfs : first(on_bus);
}

bool kvd_has_container_id(const std::array<std::uint8_t, 16>& id) {
  return std::any_of(id.begin(), id.end(), [](std::uint8_t b) { return b != 0; });
}

int kvd_choose_sound_source(const std::vector<kvos::SoundSource>& sources, std::uint16_t vid,
                            const std::array<std::uint8_t, 16>& container_id, const std::string& usb_path) {
  if (!kvd_known_vid(vid)) return -1;
  if (!kvd_has_container_id(container_id)) return kvd_find_sound_source(sources, usb_path);
  // A monitor is the sound an output plays: never the dongle's own input, whatever id it shows.
  for (std::size_t i = 0; i < sources.size(); ++i)
    if (!sources[i].monitor && sources[i].container_id == container_id) return static_cast<int>(i);
  return -1;
}

}  // namespace kvdongle
