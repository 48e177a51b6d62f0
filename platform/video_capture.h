#pragma once
// Video capture devices (V4L2 on Linux): the listing of capture nodes and the few device calls the
// dongle driver makes. Everything the driver asks of a device goes through `VideoCaptureDevice`, so a
// stand-in device can replace the kernel's in tests and the driver's own code still runs.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kvos {

// Four-character codes, little-endian (as V4L2 writes them and as Media Foundation's subtypes begin).
constexpr std::uint32_t fourcc(char a, char b, char c, char d) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(a)) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(b)) << 8) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(c)) << 16) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(d)) << 24);
}
inline constexpr std::uint32_t kFourccMjpeg = fourcc('M', 'J', 'P', 'G');
inline constexpr std::uint32_t kFourccYuyv = fourcc('Y', 'U', 'Y', 'V');

// Results of the device calls.
inline constexpr int kCaptureOk = 0;
inline constexpr int kCaptureTimeout = 1;       // dequeue: nothing within the time given
inline constexpr int kCaptureFailed = -1;       // the call failed (bad argument, unsupported, I/O error)
inline constexpr int kCaptureLost = -2;         // the device went away (unplugged)
inline constexpr int kCaptureInterrupted = -3;  // interrupt() woke a waiting dequeue

// The driver's name in the dongle's driver table: "v4l2" on Linux, "mf" on Windows.
extern const char kVideoCaptureDriverName[];

// One capture device as the listing finds it.
struct VideoNode {
  std::string path;        // what open() takes: "/dev/videoN", or the device's symbolic link on Windows
  std::string location;    // where it sits, which changes with the USB port: its device in sysfs, or
                           // its symbolic link on Windows
  std::string usb_path;    // the USB device that holds it in sysfs, empty when not on USB or not known
  std::uint16_t vid = 0;   // the USB device's idVendor, 0 when not found
  std::uint16_t pid = 0;   // its idProduct, 0 when not found
  // The container id of the physical device (Windows: the device node's DEVPKEY_Device_ContainerId),
  // which the sound endpoint of the same device carries too; all zero when not found, and always on
  // Linux, which pairs sound by `usb_path`.
  std::array<std::uint8_t, 16> container_id{};
};

struct VideoCaps {
  std::string card;  // the device's name (its friendly name on Windows)
  std::string driver;
  bool video_capture = false;  // offers single-planar video capture with streaming
};

struct VideoFrameSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// A frame interval as V4L2 gives it (Windows: the inverse of the media type's frame rate): seconds per frame, numerator / denominator.
struct VideoInterval {
  std::uint32_t numerator = 0;
  std::uint32_t denominator = 0;
};

// One dequeued buffer; its bytes stay valid until it is given back with requeue().
struct VideoBuffer {
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
  std::int64_t time_ns = 0;  // the driver's timestamp (monotonic clock; Windows: the sample time)
  int index = -1;
};

class VideoCaptureDevice {
 public:
  virtual ~VideoCaptureDevice() = default;
  virtual int query_caps(VideoCaps& out) = 0;
  // The pixel formats, frame sizes and intervals the device offers (discrete values only).
  virtual std::vector<std::uint32_t> formats() = 0;
  virtual std::vector<VideoFrameSize> frame_sizes(std::uint32_t format) = 0;
  virtual std::vector<VideoInterval> frame_intervals(std::uint32_t format, std::uint32_t width,
                                                    std::uint32_t height) = 0;
  virtual int set_format(std::uint32_t format, std::uint32_t width, std::uint32_t height) = 0;
  // Frames per second as numerator / denominator (the inverse of the frame interval).
  virtual int set_rate(std::uint32_t numerator, std::uint32_t denominator) = 0;
  // Maps `buffers` buffers, queues them and starts streaming.
  virtual int start_streaming(int buffers) = 0;
  // Waits up to timeout_ms for a filled buffer. Windows' synchronous reader has no timeout: its wait
  // ends with a picture, a failure, or interrupt().
  virtual int dequeue(VideoBuffer& out, int timeout_ms) = 0;
  virtual int requeue(const VideoBuffer& buffer) = 0;
  // Wakes a waiting dequeue (which gives kCaptureInterrupted) and every later one; any thread.
  virtual void interrupt() = 0;
  virtual void stop_streaming() = 0;
};

class VideoCaptureSystem {
 public:
  virtual ~VideoCaptureSystem() = default;
  // The video capture devices, in node order (Windows: the enumeration's order).
  virtual std::vector<VideoNode> nodes() = 0;
  // Null when the node cannot be opened.
  virtual std::unique_ptr<VideoCaptureDevice> open(const std::string& path) = 0;
};

// The machine's devices.
VideoCaptureSystem& video_capture_system();
// What video_capture_system() does, with the reason of a failure in plain English: the listing gives
// `why` empty with an empty list when the machine has no capture device, and set when the listing
// itself failed; the open gives null with `why` set.
std::vector<VideoNode> list_video_nodes(std::string& why);
std::unique_ptr<VideoCaptureDevice> open_video_device(const std::string& path, std::string& why);

// Watches for capture devices arriving or leaving (Linux: nodes in /dev; Windows: the system's
// device notifications for video camera interfaces); calls back on a thread of its own or of the
// system's. Where the system gives no notifications (null), the dongle re-reads its list on a timer.
class DeviceWatch {
 public:
  virtual ~DeviceWatch() = default;
};
// Null when the watch cannot be set up. The callback gets true for an arrival, false for a removal.
std::unique_ptr<DeviceWatch> watch_video_nodes(void (*callback)(bool arrived, void* context), void* context);

}  // namespace kvos
