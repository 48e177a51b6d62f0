#pragma once
// The camera's V4L2 back-end: where a v4l2loopback node exists, the session camera hosts its own
// camera source (through the registered library, as any application would) and writes every
// sample of the chosen mode to the node at the source's pace.
//
// The receiver's session camera starts and stops it; hosting the source needs the camera
// library's object model, so the definitions live with the camera library (camera/mf) and are
// linked into the receiver from there. This header is all the receiver sees of it.
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace kvvc::mf {

class V4l2Feed {
 public:
  V4l2Feed() = default;
  ~V4l2Feed() { stop(); }
  V4l2Feed(const V4l2Feed&) = delete;
  V4l2Feed& operator=(const V4l2Feed&) = delete;

  // Starts writing mode `mode_index` (0..3) to `device` on a thread of its own; false when it
  // is running already or the thread cannot start.
  bool start(const std::string& device, std::uint32_t mode_index);
  void stop();

 private:
  void run(std::string device, std::uint32_t mode_index);
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The mode the back-end writes: KORVANEL_V4L2_MODE (0..3) when set, else 1 (1920x1080 at 30).
std::uint32_t v4l2_mode_index();

}  // namespace kvvc::mf
