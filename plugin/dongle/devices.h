#pragma once
// The video capture devices: which are listed (USB HDMI dongles, or every capture node on request),
// their ids and names, the capture driver over the machine's video capture seam and the choice of capture mode.
#include <string>
#include <vector>

#include "platform/sound_capture.h"
#include "platform/video_capture.h"
#include "plugin/dongle/dongle_sound_pairing.h"
#include "plugin/dongle/dongle_types.h"

namespace kvdongle {

inline constexpr char kNotDongleSuffix[] = " (not a known capture dongle: no sound)";

// What the listing finds for one capture node.
struct kvd_mf_device {
  std::string name;          // from the device's capabilities (its friendly name on Windows)
  std::string link;          // where the device sits: its device in sysfs, or its symbolic link on Windows
  std::string path;          // the node to open
  std::uint16_t vid = 0;
  std::uint16_t pid = 0;
  std::string usb_path;      // the USB device holding it in sysfs (the sound device hangs off the same one)
  std::array<std::uint8_t, 16> container_id{};  // the physical device's container id, zero when not known
};

const char* kvd_chip_text(std::uint16_t vid, std::uint16_t pid);

// The devices of `system`: known dongles, or all capture nodes when show_all.
std::vector<KvdDeviceSpec> kvd_list_capture_devices(kvos::VideoCaptureSystem& system, bool show_all);
// The engine's lister: the machine's devices, every one when KORVANEL_SHOW_ALL_VIDEO was set at load.
std::vector<KvdDeviceSpec> kvd_list_mf_devices();
// Where kvd_list_mf_devices looks (tests give the stand-in); the machine's devices when null.
void set_dongle_capture_system(kvos::VideoCaptureSystem* system);
kvos::VideoCaptureSystem& dongle_capture_system();

// Where the dongles' sound is captured from (tests give a sound server of their own); the user's
// sound server when null.
void set_dongle_sound_system(kvos::SoundCaptureSystem* system);
kvos::SoundCaptureSystem& dongle_sound_system();

// Opens one device with the capture driver: 0, or -3 when it cannot be opened. A known dongle's sound
// comes from the sound source on its USB device, when there is one.
int kvd_open_capture_device(kvos::VideoCaptureSystem& system, const kvd_mf_device& device, kvd_device& out);

// The mode to capture in, or -1: MJPEG at most 60.5 fps; 1080p above 50, else 720p above 50, else
// 1080p at any rate; the highest rate, the earlier of equal ones.
int kvd_choose_mode(const kvd_mode* modes, int count);

extern const kvd_driver kvd_capture_driver;

}  // namespace kvdongle
