#pragma once
// A stand-in for the machine's video capture devices: nodes with the caps, modes and USB ids a test
// gives, streaming pictures made by the ffmpeg command line on a scripted timeline (jitter, bunches,
// doubled or black pictures, stalls, an unplug). The dongle driver talks to it through the same
// `kvos::VideoCaptureSystem` seam as to the kernel, so its own code runs in tests.
#include <array>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/video_capture.h"

namespace kvtest {

struct StandInMode {
  std::uint32_t format = kvos::kFourccMjpeg;
  std::uint32_t width = 1920;
  std::uint32_t height = 1080;
  // Frames per second as numerator / denominator.
  std::uint32_t rate_num = 60;
  std::uint32_t rate_den = 1;
};

// One step of a stream: when the picture arrives (from the start of streaming) and which one.
struct StandInStep {
  std::int64_t at_ns = 0;
  int picture = 0;                  // index into the device's pictures
  std::int64_t stamp_offset_ns = 0;  // the buffer's timestamp minus its arrival
  bool unplug = false;               // the device goes away here (the node disappears)
};
// Gives step n of a stream; false when the stream ends (dequeues then wait until interrupted).
using StandInScript = std::function<bool(std::int64_t n, StandInStep& step)>;

// A steady stream at `fps` cycling through `pictures` pictures.
StandInScript steady_script(double fps, int pictures = 1, std::int64_t stamp_offset_ns = 0);

struct StandInDevice {
  std::string path = "/dev/video0";
  std::string sysfs_path;
  std::string usb_path;
  std::uint16_t vid = 0x534D;
  std::uint16_t pid = 0x2109;
  std::array<std::uint8_t, 16> container_id{};  // as a Windows listing gives it; zero on Linux
  std::string card = "USB Video";
  bool video_capture = true;  // false for a metadata node
  std::vector<StandInMode> modes;
  std::vector<std::string> pictures;
  StandInScript script;
};

class StandInVideoCapture final : public kvos::VideoCaptureSystem {
 public:
  StandInVideoCapture();
  ~StandInVideoCapture() override;

  void plug(StandInDevice device);
  // The node leaves the listing and its open devices report the loss.
  void unplug(const std::string& path);

  std::vector<kvos::VideoNode> nodes() override;
  std::unique_ptr<kvos::VideoCaptureDevice> open(const std::string& path) override;

  // How many devices were opened, and how many dequeues are waiting right now.
  int opens() const;
  // How often open() was asked for this path, whether it succeeded or not.
  int open_attempts(const std::string& path) const;
  int waiting() const;
  // Waits (real time) until `pred` holds on the counters, up to timeout_ms.
  bool wait_for(const std::function<bool()>& pred, int timeout_ms = 30000) const;
  // The format, size and rate the last set_* calls asked for.
  StandInMode last_mode() const;

  struct Node;
  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

// Pictures made by ffmpeg: `count` MJPEG pictures of a moving test pattern (or black ones) at
// width x height with the JPEG chroma layout of pix_fmt ("yuvj422p", "yuvj420p"). Empty when ffmpeg
// failed.
std::vector<std::string> ffmpeg_jpegs(int width, int height, int count, const std::string& pix_fmt,
                                      bool black = false);
// Splits an MJPEG stream into its pictures (each from FFD8 to its FFD9).
std::vector<std::string> split_jpegs(const std::string& stream);

}  // namespace kvtest
