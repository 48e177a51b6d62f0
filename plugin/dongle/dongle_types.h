#pragma once
// The records the dongle engine passes around: device list entries, their info, capture modes,
// pictures and sound as read, and the capture driver's table of operations.
#include <cstdint>
#include <functional>
#include <string>

namespace kvdongle {

struct kvd_info {
  char name[64] = {};
  char chip[16] = {};
  std::uint16_t vid = 0;
  std::uint16_t pid = 0;
  std::int32_t usb = 0;  // 0 not determined, 2 USB 2, 3 USB 3
};

struct kvd_mode {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t rate_num = 0;
  std::int32_t rate_den = 0;
  char code[4] = {};  // "MJPG" or "YUY2", not NUL-terminated
  double rate() const { return rate_den > 0 ? static_cast<double>(rate_num) / rate_den : 0.0; }
  bool is(const char* four) const { return code[0] == four[0] && code[1] == four[1] && code[2] == four[2] && code[3] == four[3]; }
};

struct kvd_frame {
  const std::uint8_t* bytes = nullptr;
  std::uint64_t size = 0;
  std::int64_t time_ns = 0;
  char code[4] = {};
  std::int32_t width = 0;
  std::int32_t height = 0;
};

struct kvd_sound {
  const std::int16_t* samples = nullptr;  // interleaved stereo
  std::int32_t frames = 0;
  std::int32_t channels = 2;
  std::int32_t rate = 48000;
  std::int64_t time_ns = 0;
};

// The capture driver: each operation takes the driver's per-device handle first. read_video and
// read_sound block until data arrives; what they give stays valid until the next read of its kind.
struct kvd_driver {
  const char* name;
  int (*info)(void* handle, kvd_info* out);
  int (*list_modes)(void* handle, kvd_mode* out, int max);
  int (*set_mode)(void* handle, const kvd_mode* mode);  // 0 or -3
  int (*read_video)(void* handle, kvd_frame* out);      // 0, -1 lost or failed, -3 no mode set
  int (*read_sound)(void* handle, kvd_sound* out);      // 0, -1 no sound
  void (*close)(void* handle);
  void (*interrupt)(void* handle);
};

struct kvd_device {
  const kvd_driver* driver = nullptr;
  void* handle = nullptr;
  bool empty() const { return driver == nullptr; }
};

struct KvdDeviceSpec {
  std::string id;            // "mf-" + 16 lower-case hex digits
  std::string display_name;
  std::function<int(kvd_device&)> open_device;  // 0 on success
  std::function<kvd_info()> info;
  // Opens the device and sets its capture mode; on failure `out` is empty.
  bool open(kvd_device& out, double& fps) const;
};

}  // namespace kvdongle
