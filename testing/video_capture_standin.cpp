#include "testing/video_capture_standin.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <thread>

#include "testing/child.h"
#include "testing/temp_dir.h"

namespace kvtest {

using Clock = std::chrono::steady_clock;  // CLOCK_MONOTONIC, the clock V4L2 stamps buffers with

static std::int64_t mono_now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

struct StandInVideoCapture::Node {
  StandInDevice device;
  bool lost = false;
};

struct StandInVideoCapture::Shared {
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<std::shared_ptr<Node>> nodes;
  int opens = 0;
  int waiting = 0;
  std::map<std::string, int> attempts;
  StandInMode last_mode;
};

namespace {

class StandInDeviceImpl final : public kvos::VideoCaptureDevice {
 public:
  StandInDeviceImpl(std::shared_ptr<StandInVideoCapture::Shared> shared, std::shared_ptr<StandInVideoCapture::Node> node)
      : shared_(std::move(shared)), node_(std::move(node)) {}

  int query_caps(kvos::VideoCaps& out) override {
    std::lock_guard<std::mutex> lock(shared_->mu);
    if (node_->lost) return kvos::kCaptureLost;
    out.card = node_->device.card;
    out.driver = "standin";
    out.video_capture = node_->device.video_capture;
    return kvos::kCaptureOk;
  }
  std::vector<std::uint32_t> formats() override {
    std::vector<std::uint32_t> out;
    for (const StandInMode& m : node_->device.modes)
      if (std::find(out.begin(), out.end(), m.format) == out.end()) out.push_back(m.format);
    return out;
  }
  std::vector<kvos::VideoFrameSize> frame_sizes(std::uint32_t format) override {
    std::vector<kvos::VideoFrameSize> out;
    for (const StandInMode& m : node_->device.modes) {
      if (m.format != format) continue;
      if (std::none_of(out.begin(), out.end(), [&](auto& s) { return s.width == m.width && s.height == m.height; }))
        out.push_back({m.width, m.height});
    }
    return out;
  }
  std::vector<kvos::VideoInterval> frame_intervals(std::uint32_t format, std::uint32_t width,
                                                  std::uint32_t height) override {
    std::vector<kvos::VideoInterval> out;
    for (const StandInMode& m : node_->device.modes)
      if (m.format == format && m.width == width && m.height == height) out.push_back({m.rate_den, m.rate_num});
    return out;
  }
  int set_format(std::uint32_t format, std::uint32_t width, std::uint32_t height) override {
    std::lock_guard<std::mutex> lock(shared_->mu);
    if (node_->lost) return kvos::kCaptureLost;
    shared_->last_mode.format = format;
    shared_->last_mode.width = width;
    shared_->last_mode.height = height;
    return kvos::kCaptureOk;
  }
  int set_rate(std::uint32_t numerator, std::uint32_t denominator) override {
    std::lock_guard<std::mutex> lock(shared_->mu);
    if (node_->lost) return kvos::kCaptureLost;
    if (numerator == 0 || denominator == 0) return kvos::kCaptureFailed;
    shared_->last_mode.rate_num = numerator;
    shared_->last_mode.rate_den = denominator;
    return kvos::kCaptureOk;
  }
  int start_streaming(int) override {
    std::lock_guard<std::mutex> lock(shared_->mu);
    if (node_->lost) return kvos::kCaptureLost;
    start_ns_ = mono_now();
    step_ = 0;
    streaming_ = true;
    return kvos::kCaptureOk;
  }
  int dequeue(kvos::VideoBuffer& out, int timeout_ms) override {
    std::unique_lock<std::mutex> lock(shared_->mu);
    if (!streaming_) return kvos::kCaptureFailed;
    StandInStep step;
    const bool have = node_->device.script && node_->device.script(step_, step);
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    const auto due = Clock::time_point(std::chrono::nanoseconds(start_ns_ + step.at_ns));
    ++shared_->waiting;
    shared_->cv.notify_all();
    int result = kvos::kCaptureTimeout;
    for (;;) {
      if (interrupted_) {
        result = kvos::kCaptureInterrupted;
        break;
      }
      if (node_->lost) {
        result = kvos::kCaptureLost;
        break;
      }
      const auto now = Clock::now();
      if (have && now >= due) {
        if (step.unplug) {
          node_->lost = true;
          shared_->cv.notify_all();
          result = kvos::kCaptureLost;
          break;
        }
        const auto& pictures = node_->device.pictures;
        if (pictures.empty()) break;
        held_ = pictures[static_cast<std::size_t>(step.picture) % pictures.size()];
        out.data = reinterpret_cast<const std::uint8_t*>(held_.data());
        out.size = held_.size();
        out.time_ns = start_ns_ + step.at_ns + step.stamp_offset_ns;
        out.index = 0;
        ++step_;
        result = kvos::kCaptureOk;
        break;
      }
      if (now >= deadline) break;
      shared_->cv.wait_until(lock, have ? std::min(deadline, due) : deadline);
    }
    --shared_->waiting;
    shared_->cv.notify_all();
    return result;
  }
  int requeue(const kvos::VideoBuffer&) override { return kvos::kCaptureOk; }
  void interrupt() override {
    std::lock_guard<std::mutex> lock(shared_->mu);
    interrupted_ = true;
    shared_->cv.notify_all();
  }
  void stop_streaming() override {
    std::lock_guard<std::mutex> lock(shared_->mu);
    streaming_ = false;
  }

 private:
  std::shared_ptr<StandInVideoCapture::Shared> shared_;
  std::shared_ptr<StandInVideoCapture::Node> node_;
  std::int64_t start_ns_ = 0;
  std::int64_t step_ = 0;
  bool streaming_ = false;
  bool interrupted_ = false;
  std::string held_;
};

}  // namespace

StandInScript steady_script(double fps, int pictures, std::int64_t stamp_offset_ns) {
  return [fps, pictures, stamp_offset_ns](std::int64_t n, StandInStep& step) {
    step.at_ns = static_cast<std::int64_t>(std::llround(static_cast<double>(n) * 1e9 / fps));
    step.picture = static_cast<int>(n % std::max(pictures, 1));
    step.stamp_offset_ns = stamp_offset_ns;
    return true;
  };
}

StandInVideoCapture::StandInVideoCapture() : shared_(std::make_shared<Shared>()) {}
StandInVideoCapture::~StandInVideoCapture() = default;

void StandInVideoCapture::plug(StandInDevice device) {
  auto node = std::make_shared<Node>();
  node->device = std::move(device);
  std::lock_guard<std::mutex> lock(shared_->mu);
  shared_->nodes.push_back(std::move(node));
  shared_->cv.notify_all();
}

void StandInVideoCapture::unplug(const std::string& path) {
  std::lock_guard<std::mutex> lock(shared_->mu);
  for (auto& n : shared_->nodes)
    if (n->device.path == path) n->lost = true;
  shared_->cv.notify_all();
}

std::vector<kvos::VideoNode> StandInVideoCapture::nodes() {
  std::lock_guard<std::mutex> lock(shared_->mu);
  std::vector<kvos::VideoNode> out;
  for (const auto& n : shared_->nodes) {
    if (n->lost) continue;  // metadata nodes are listed too: the driver must skip them itself
    out.push_back({n->device.path, n->device.sysfs_path, n->device.usb_path, n->device.vid, n->device.pid,
                   n->device.container_id});
  }
  return out;
}

std::unique_ptr<kvos::VideoCaptureDevice> StandInVideoCapture::open(const std::string& path) {
  std::lock_guard<std::mutex> lock(shared_->mu);
  ++shared_->attempts[path];
  // The newest node under the path: a device plugged back in takes the place of the lost one.
  for (auto it = shared_->nodes.rbegin(); it != shared_->nodes.rend(); ++it) {
    if ((*it)->device.path != path) continue;
    if ((*it)->lost) return nullptr;
    ++shared_->opens;
    return std::make_unique<StandInDeviceImpl>(shared_, *it);
  }
  return nullptr;
}

int StandInVideoCapture::opens() const {
  std::lock_guard<std::mutex> lock(shared_->mu);
  return shared_->opens;
}
int StandInVideoCapture::open_attempts(const std::string& path) const {
  std::lock_guard<std::mutex> lock(shared_->mu);
  auto it = shared_->attempts.find(path);
  return it == shared_->attempts.end() ? 0 : it->second;
}
int StandInVideoCapture::waiting() const {
  std::lock_guard<std::mutex> lock(shared_->mu);
  return shared_->waiting;
}
StandInMode StandInVideoCapture::last_mode() const {
  std::lock_guard<std::mutex> lock(shared_->mu);
  return shared_->last_mode;
}

bool StandInVideoCapture::wait_for(const std::function<bool()>& pred, int timeout_ms) const {
  const auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!pred()) {
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

std::vector<std::string> split_jpegs(const std::string& s) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while ((at = s.find("\xFF\xD8", at)) != std::string::npos) {
    const std::size_t end = s.find("\xFF\xD9", at + 2);
    if (end == std::string::npos) break;
    out.push_back(s.substr(at, end + 2 - at));
    at = end + 2;
  }
  return out;
}

std::vector<std::string> ffmpeg_jpegs(int width, int height, int count, const std::string& pix_fmt, bool black) {
  TempDir dir;
  const std::string out = dir.file("pictures.mjpeg");
  const std::string size = std::to_string(width) + "x" + std::to_string(height);
  const std::string source = black ? "color=c=black:s=" + size + ":r=60" : "testsrc2=s=" + size + ":r=60";
  const int rc = run_program({"/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f", "lavfi", "-i", source,
                              "-frames:v", std::to_string(count), "-pix_fmt", pix_fmt, "-c:v", "mjpeg", "-q:v", "5",
                              "-f", "mjpeg", out});
  if (rc != 0) return {};
  return split_jpegs(read_file(out));
}

}  // namespace kvtest
