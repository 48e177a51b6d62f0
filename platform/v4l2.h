#pragma once
// Video capture devices (V4L2 on Linux): the listing of capture nodes and the few device calls the
// dongle driver makes. Everything the driver asks of a device goes through `V4l2Device`, so a
// stand-in device can replace the kernel's in tests and the driver's own code still runs.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kvos {

// Four-character codes as V4L2 writes them (little-endian).
constexpr std::uint32_t fourcc(char a, char b, char c, char d) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(a)) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(b)) << 8) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(c)) << 16) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(d)) << 24);
}
inline constexpr std::uint32_t kFourccMjpeg = fourcc('M', 'J', 'P', 'G');
inline constexpr std::uint32_t kFourccYuyv = fourcc('Y', 'U', 'Y', 'V');

// Results of the device calls.
inline constexpr int kV4l2Ok = 0;
inline constexpr int kV4l2Timeout = 1;       // dequeue: nothing within the time given
inline constexpr int kV4l2Failed = -1;       // the call failed (bad argument, unsupported, I/O error)
inline constexpr int kV4l2Lost = -2;         // the device went away (unplugged)
inline constexpr int kV4l2Interrupted = -3;  // interrupt() woke a waiting dequeue

// One capture node as the listing finds it.
struct V4l2Node {
  std::string path;        // "/dev/videoN"
  std::string sysfs_path;  // the node's device in sysfs (changes with the USB port)
  std::string usb_path;    // the USB device that holds it in sysfs, empty when not on USB
  std::uint16_t vid = 0;   // the USB device's idVendor, 0 when not found
  std::uint16_t pid = 0;   // its idProduct, 0 when not found
};

struct V4l2Caps {
  std::string card;  // the device's name
  std::string driver;
  bool video_capture = false;  // offers single-planar video capture with streaming
};

struct V4l2FrameSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// A frame interval as V4L2 gives it: seconds per frame, numerator / denominator.
struct V4l2Interval {
  std::uint32_t numerator = 0;
  std::uint32_t denominator = 0;
};

// One dequeued buffer; its bytes stay valid until it is given back with requeue().
struct V4l2Buffer {
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
  std::int64_t time_ns = 0;  // the driver's timestamp (monotonic clock)
  int index = -1;
};

class V4l2Device {
 public:
  virtual ~V4l2Device() = default;
  virtual int query_caps(V4l2Caps& out) = 0;
  // The pixel formats, frame sizes and intervals the device offers (discrete values only).
  virtual std::vector<std::uint32_t> formats() = 0;
  virtual std::vector<V4l2FrameSize> frame_sizes(std::uint32_t format) = 0;
  virtual std::vector<V4l2Interval> frame_intervals(std::uint32_t format, std::uint32_t width,
                                                    std::uint32_t height) = 0;
  virtual int set_format(std::uint32_t format, std::uint32_t width, std::uint32_t height) = 0;
  // Frames per second as numerator / denominator (the inverse of the frame interval).
  virtual int set_rate(std::uint32_t numerator, std::uint32_t denominator) = 0;
  // Maps `buffers` buffers, queues them and starts streaming.
  virtual int start_streaming(int buffers) = 0;
  // Waits up to timeout_ms for a filled buffer.
  virtual int dequeue(V4l2Buffer& out, int timeout_ms) = 0;
  virtual int requeue(const V4l2Buffer& buffer) = 0;
  // Wakes a waiting dequeue (which gives kV4l2Interrupted) and every later one; any thread.
  virtual void interrupt() = 0;
  virtual void stop_streaming() = 0;
};

class V4l2System {
 public:
  virtual ~V4l2System() = default;
  // The video capture nodes, in node order.
  virtual std::vector<V4l2Node> nodes() = 0;
  // Null when the node cannot be opened.
  virtual std::unique_ptr<V4l2Device> open(const std::string& path) = 0;
};

// The machine's devices.
V4l2System& v4l2_system();

// Watches for capture nodes arriving in or leaving /dev; calls back on its own thread.
class DeviceWatch {
 public:
  virtual ~DeviceWatch() = default;
};
// Null when the watch cannot be set up. The callback gets true for an arrival, false for a removal.
std::unique_ptr<DeviceWatch> watch_video_nodes(void (*callback)(bool arrived, void* context), void* context);

}  // namespace kvos
