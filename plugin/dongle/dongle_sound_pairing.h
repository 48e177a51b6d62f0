#pragma once
// Which sound source is a dongle's own: the one of the same physical device. Windows says so by
// the device's container id, which its video device and its sound endpoint both carry; Linux by
// where the sound device sits in sysfs or on the USB bus. Only known dongles get sound.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/sound_capture.h"

namespace kvdongle {

// MacroSilicon's vendor ids: the USB HDMI capture dongles this engine knows.
bool kvd_known_vid(std::uint16_t vid);
bool kvd_has_container_id(const std::array<std::uint8_t, 16>& id);

// The sound source of a video device (`vid`, its container id, its USB device in sysfs): -1 unless
// it is a known dongle. With a container id, the first capture source (not a monitor) with the same
// id, -1 when none has it; without one, the source found by `usb_path` (kvd_find_sound_source).
int kvd_choose_sound_source(const std::vector<kvos::SoundSource>& sources, std::uint16_t vid,
                            const std::array<std::uint8_t, 16>& container_id, const std::string& usb_path);

// udev's bus path of the USB device at `usb_path` ("/sys/devices/pci0000:00/0000:00:14.0/usb1/1-2"
// gives "pci-0000:00:14.0-usb-0:2"), the part its interfaces' paths start with; empty when it
// is not a USB device.
std::string kvd_usb_bus_path(const std::string& usb_path);
// The sound source of the USB device at `usb_path`: the first whose sysfs path lies in that device,
// else the first whose bus path names it; inputs before monitors. -1 when there is none.
int kvd_find_sound_source(const std::vector<kvos::SoundSource>& sources, const std::string& usb_path);

}  // namespace kvdongle
