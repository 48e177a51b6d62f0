// The machine's capture system on every host: the seam's listing and opening, with their reasons
// left out (the dongle reads the reasons through the functions themselves).
#include "platform/video_capture.h"

namespace kvos {

namespace {

class MachineSystem final : public VideoCaptureSystem {
 public:
  std::vector<VideoNode> nodes() override {
    std::string why;
    return list_video_nodes(why);
  }
  std::unique_ptr<VideoCaptureDevice> open(const std::string& path) override {
    std::string why;
    return open_video_device(path, why);
  }
};

}  // namespace

VideoCaptureSystem& video_capture_system() {
  static MachineSystem system;
  return system;
}

}  // namespace kvos
