// V4L2 through its ioctls: capture nodes from sysfs, mmap streaming, a poll on the node and an
// eventfd so that another thread can wake a waiting dequeue.
#include "platform/video_capture.h"
#include "platform/linux/v4l2_ioctl.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

namespace kvos {
namespace {


// Opens V4L2 capture nodes, streams frames from them, lists the nodes that can capture and reports
// nodes coming and going under /dev. A caller sets format and rate, starts streaming, then takes
// each frame with dequeue and gives its buffer back with requeue. The mappings and streaming flags
// have no lock; only the interrupt flag is atomic, so interrupt may come from another thread.
// Listing opens each node through the same path as a caller would. Errors are sorted by errno,
// which must still be that of the failed call.
int lost_or_failed() { return (errno == ENODEV || errno == ENXIO || errno == EIO) ? kCaptureLost : kCaptureFailed; }

std::string read_line(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// Resolves the sysfs links, so that the parent folders of the result are the parent devices; empty
// when the path does not resolve.
std::string real_path(const std::string& path) {
  char buf[PATH_MAX];
  if (!::realpath(path.c_str(), buf)) return {};
  return buf;
}

class LinuxDevice final : public VideoCaptureDevice {
 public:
  LinuxDevice(int fd, int wake) : fd_(fd), wake_(wake) {}
  ~LinuxDevice() override {
    stop_streaming();
    ::close(fd_);
    ::close(wake_);
  }

  int query_caps(VideoCaps& out) override {
    v4l2_capability cap{};
    if (xioctl(fd_, VIDIOC_QUERYCAP, &cap) != 0) return lost_or_failed();
    // `capabilities` covers the whole physical device, `device_caps` just this node. Without the
    // choice a camera's metadata node would pass for a capture node.
    const std::uint32_t caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
    out.card.assign(reinterpret_cast<const char*>(cap.card), strnlen(reinterpret_cast<const char*>(cap.card), sizeof cap.card));
    out.driver.assign(reinterpret_cast<const char*>(cap.driver),
                      strnlen(reinterpret_cast<const char*>(cap.driver), sizeof cap.driver));
    out.video_capture = (caps & V4L2_CAP_VIDEO_CAPTURE) && (caps & V4L2_CAP_STREAMING);
    return kCaptureOk;
  }

  std::vector<std::uint32_t> formats() override {
    std::vector<std::uint32_t> out;
    // The driver ends the list by failing the first index past it; 256 bounds the loop. Any other
    // error also just ends the list.
    for (std::uint32_t i = 0; i < 256; ++i) {
      v4l2_fmtdesc d{};
      d.index = i;
      d.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      if (xioctl(fd_, VIDIOC_ENUM_FMT, &d) != 0) break;
      out.push_back(d.pixelformat);
    }
    return out;
  }

  std::vector<VideoFrameSize> frame_sizes(std::uint32_t format) override {
    std::vector<VideoFrameSize> out;
    for (std::uint32_t i = 0; i < 256; ++i) {
      v4l2_frmsizeenum s{};
      s.index = i;
      s.pixel_format = format;
      // A driver that gives sizes as a range (stepwise or continuous) yields an empty list here.
      if (xioctl(fd_, VIDIOC_ENUM_FRAMESIZES, &s) != 0 || s.type != V4L2_FRMSIZE_TYPE_DISCRETE) break;
      out.push_back({s.discrete.width, s.discrete.height});
    }
    return out;
  }

  std::vector<VideoInterval> frame_intervals(std::uint32_t format, std::uint32_t width, std::uint32_t height) override {
    std::vector<VideoInterval> out;
    for (std::uint32_t i = 0; i < 256; ++i) {
      v4l2_frmivalenum v{};
      v.index = i;
      v.pixel_format = format;
      v.width = width;
      v.height = height;
      if (xioctl(fd_, VIDIOC_ENUM_FRAMEINTERVALS, &v) != 0 || v.type != V4L2_FRMIVAL_TYPE_DISCRETE) break;
      // Seconds per frame, so 1/30 means 30 frames a second: the inverse of what set_rate takes.
      out.push_back({v.discrete.numerator, v.discrete.denominator});
    }
    return out;
  }

  int set_format(std::uint32_t format, std::uint32_t width, std::uint32_t height) override {
    v4l2_format f{};
    f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    f.fmt.pix.pixelformat = format;
    f.fmt.pix.width = width;
    f.fmt.pix.height = height;
    f.fmt.pix.field = V4L2_FIELD_ANY;
    if (xioctl(fd_, VIDIOC_S_FMT, &f) != 0) return lost_or_failed();
    // A driver may succeed with the nearest format it has. Asked for 1920x1080 and given 1280x720,
    // this fails, though the node keeps the adjusted format.
    if (f.fmt.pix.pixelformat != format || f.fmt.pix.width != width || f.fmt.pix.height != height) return kCaptureFailed;
    return kCaptureOk;
  }

  int set_rate(std::uint32_t numerator, std::uint32_t denominator) override {
    if (numerator == 0 || denominator == 0) return kCaptureFailed;
    v4l2_streamparm p{};
    p.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    // The rate is frames per second and V4L2 wants time per frame, so the fraction is turned over:
    // 30000/1001 becomes 1001/30000.
    p.parm.capture.timeperframe.numerator = denominator;
    p.parm.capture.timeperframe.denominator = numerator;
    if (xioctl(fd_, VIDIOC_S_PARM, &p) != 0) return lost_or_failed();
    return kCaptureOk;
  }

  int start_streaming(int buffers) override {
    stop_streaming();
    v4l2_requestbuffers req{};
    // The driver may change the count it is asked for, so the loop below runs to the `req.count`
    // it wrote back.
    req.count = static_cast<std::uint32_t>(std::clamp(buffers, 2, 32));
    req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    req.memory = V4L2_MEMORY_MMAP;
    if (xioctl(fd_, VIDIOC_REQBUFS, &req) != 0) return lost_or_failed();
    // Set before the loop, so that a failure part-way still gives the kernel's buffers back.
    maps_released_ = false;
    for (std::uint32_t i = 0; i < req.count; ++i) {
      v4l2_buffer b{};
      b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      b.memory = V4L2_MEMORY_MMAP;
      b.index = i;
      if (xioctl(fd_, VIDIOC_QUERYBUF, &b) != 0) return fail_streaming();
      void* p = ::mmap(nullptr, b.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, b.m.offset);
      if (p == MAP_FAILED) return fail_streaming();
      // Recorded before queueing, so a failed QBUF still unmaps it. The position in `maps_` equals
      // the buffer index, which dequeue and requeue rely on.
      maps_.push_back({p, b.length});
      if (xioctl(fd_, VIDIOC_QBUF, &b) != 0) return fail_streaming();
    }
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (xioctl(fd_, VIDIOC_STREAMON, &type) != 0) return fail_streaming();
    streaming_ = true;
    return kCaptureOk;
  }

  int dequeue(VideoBuffer& out, int timeout_ms) override {
    // Nothing clears the flag or drains the eventfd: after one interrupt every later dequeue on
    // this device returns at once.
    if (interrupted_.load()) return kCaptureInterrupted;
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    int r;
    do {
      r = ::poll(fds, 2, timeout_ms);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return kCaptureFailed;
    // Checked ahead of the timeout and the frame, so an interrupt wins even when a frame is ready.
    if (interrupted_.load() || (fds[1].revents & POLLIN)) return kCaptureInterrupted;
    if (r == 0) return kCaptureTimeout;
    // A node that is not streaming also polls with POLLERR, so start_streaming must come first.
    if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return kCaptureLost;
    v4l2_buffer b{};
    b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    b.memory = V4L2_MEMORY_MMAP;
    if (xioctl(fd_, VIDIOC_DQBUF, &b) != 0) return errno == EAGAIN ? kCaptureTimeout : lost_or_failed();
    if (b.index >= maps_.size()) return kCaptureFailed;
    // Points into the mapping without a copy: good until the buffer is requeued or streaming
    // stops.
    out.data = static_cast<const std::uint8_t*>(maps_[b.index].addr);
    out.size = std::min<std::size_t>(b.bytesused, maps_[b.index].length);
    // 12 s and 345678 us give 12345678000 ns. Widening to 64 bits comes before the multiplication.
    out.time_ns = static_cast<std::int64_t>(b.timestamp.tv_sec) * 1'000'000'000ll +
                  static_cast<std::int64_t>(b.timestamp.tv_usec) * 1000ll;
    out.index = static_cast<int>(b.index);
    return kCaptureOk;
  }

  int requeue(const VideoBuffer& buffer) override {
    if (buffer.index < 0 || static_cast<std::size_t>(buffer.index) >= maps_.size()) return kCaptureFailed;
    v4l2_buffer b{};
    b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    b.memory = V4L2_MEMORY_MMAP;
    b.index = static_cast<std::uint32_t>(buffer.index);
    if (xioctl(fd_, VIDIOC_QBUF, &b) != 0) return lost_or_failed();
    return kCaptureOk;
  }

  void interrupt() override {
    // The flag goes up before the write, so a dequeue woken by it, or one just starting, sees it.
    interrupted_.store(true);
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
  }

  // Order matters: stop the stream, unmap, then request zero buffers to free them, which a driver
  // may refuse while they are mapped. The flags make a repeated call harmless, as start_streaming
  // and the destructor need.
  void stop_streaming() override {
    if (streaming_) {
      int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      xioctl(fd_, VIDIOC_STREAMOFF, &type);
      streaming_ = false;
    }
    for (const Map& m : maps_) ::munmap(m.addr, m.length);
    maps_.clear();
    if (!maps_released_) {
      v4l2_requestbuffers req{};
      req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      req.memory = V4L2_MEMORY_MMAP;
      xioctl(fd_, VIDIOC_REQBUFS, &req);
      maps_released_ = true;
    }
  }

 private:
  struct Map {
    void* addr;
    std::size_t length;
  };
  int fail_streaming() {
    // Read first, because the calls in stop_streaming can overwrite errno.
    const int r = lost_or_failed();
    stop_streaming();
    return r;
  }

  int fd_;
  int wake_;
  std::atomic<bool> interrupted_{false};
  std::vector<Map> maps_;
  bool streaming_ = false;
  // False from a successful REQBUFS until stop_streaming asks for zero buffers; it concerns the
  // kernel's buffers, not the entries of `maps_`.
  bool maps_released_ = true;
};

}  // namespace

const char kVideoCaptureDriverName[] = "v4l2";

std::vector<VideoNode> list_video_nodes(std::string& why) {
  // No video4linux class at all is a machine without capture devices, not a failure.
  why.clear();
  std::vector<std::pair<int, std::string>> names;
  if (DIR* d = ::opendir("/sys/class/video4linux")) {
    while (dirent* e = ::readdir(d)) {
      if (std::strncmp(e->d_name, "video", 5) != 0) continue;
      // The number leads the pair so that sorting puts video2 before video10.
      names.emplace_back(std::atoi(e->d_name + 5), e->d_name);
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  std::vector<VideoNode> out;
  for (const auto& [number, name] : names) {
    VideoNode node;
    node.path = "/dev/" + name;
    std::string not_opened;
    auto dev = open_video_device(node.path, not_opened);
    VideoCaps caps;
    // Metadata nodes of the same camera have no video capture: they are not devices to list.
    if (!dev || dev->query_caps(caps) != kCaptureOk || !caps.video_capture) continue;
    node.location = real_path("/sys/class/video4linux/" + name + "/device");
    // Climbs from the video device's parent towards the root until a folder has idVendor: a USB
    // interface folder such as 1-4:1.0 has none, its parent 1-4 does. The climb ends at "/sys",
    // four characters long.
    for (std::string p = node.location; p.size() > 5; p = p.substr(0, p.rfind('/'))) {
      const std::string vid = read_line(p + "/idVendor");
      if (vid.empty()) continue;
      node.usb_path = p;
      // sysfs writes the ids as hex text: "1a2b" becomes 6699.
      node.vid = static_cast<std::uint16_t>(std::strtoul(vid.c_str(), nullptr, 16));
      node.pid = static_cast<std::uint16_t>(std::strtoul(read_line(p + "/idProduct").c_str(), nullptr, 16));
      break;
    }
    // A node with no USB ancestor is listed too, with `usb_path` left empty.
    out.push_back(std::move(node));
  }
  return out;
}

std::unique_ptr<VideoCaptureDevice> open_video_device(const std::string& path, std::string& why) {
  why.clear();
  // Non-blocking, so a DQBUF with no frame ready returns EAGAIN and the waiting is left to poll.
  const int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    why = "cannot open the video capture device " + path + ": " + std::strerror(errno);
    return nullptr;
  }
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    why = std::string("cannot make the wake-up event of a video capture device: ") + std::strerror(errno);
    ::close(fd);
    return nullptr;
  }
  // From here the device owns both descriptors and closes them.
  return std::make_unique<LinuxDevice>(fd, wake);
}

namespace {

// The callback runs on this object's own thread, so it must not destroy the watch: the destructor
// joins that thread.
class InotifyWatch final : public DeviceWatch {
 public:
  InotifyWatch(int fd, int wake, void (*callback)(bool, void*), void* context)
      : fd_(fd), wake_(wake), callback_(callback), context_(context), thread_([this] { run(); }) {}
  ~InotifyWatch() override {
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
    // Joined before the descriptors close, since the thread polls and reads them until it ends.
    thread_.join();
    ::close(fd_);
    ::close(wake_);
  }

 private:
  void run() {
    alignas(inotify_event) char buf[4096];
    for (;;) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return;
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      // The descriptor is non-blocking: an empty read goes back to poll.
      if (n <= 0) continue;
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
        // An event without a name, such as a queue overflow, has `len` 0 and no name to read.
        if (e->len && std::strncmp(e->name, "video", 5) == 0)
          callback_((e->mask & IN_CREATE) != 0, context_);
        // `len` counts the padding after the name: "video0" is padded to 16 bytes, so with the
        // 16-byte header the next event starts 32 further on.
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
  }
  int fd_;
  int wake_;
  void (*callback_)(bool, void*);
  void* context_;
  // Declared last, so it starts after the fields that run reads are set.
  std::thread thread_;
};

}  // namespace

std::unique_ptr<DeviceWatch> watch_video_nodes(void (*callback)(bool arrived, void* context), void* context) {
  const int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0) return nullptr;
  // Reports changes from now on; nodes already there give no event.
  if (::inotify_add_watch(fd, "/dev", IN_CREATE | IN_DELETE) < 0) {
    ::close(fd);
    return nullptr;
  }
  const int wake = ::eventfd(0, EFD_CLOEXEC);
  if (wake < 0) {
    ::close(fd);
    return nullptr;
  }
  // Starting the thread can throw, and the destructor does not run for a half-built watch, so the
  // descriptors are closed here.
  try {
    return std::make_unique<InotifyWatch>(fd, wake, callback, context);
  } catch (...) {
    ::close(fd);
    ::close(wake);
    return nullptr;
  }
}

}  // namespace kvos
