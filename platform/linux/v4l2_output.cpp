// V4L2 output through its ioctls: the loopback node is found by its driver name, given the NV12
// format and written one picture per write().
#include "platform/v4l2_output.h"
#include "platform/linux/v4l2_ioctl.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace kvos {
namespace {


bool is_loopback_output(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  v4l2_capability cap{};
  const bool ok = xioctl(fd, VIDIOC_QUERYCAP, &cap) == 0 &&
                  std::strncmp(reinterpret_cast<const char*>(cap.driver), "v4l2 loopback", 13) == 0 &&
                  ((cap.capabilities & V4L2_CAP_DEVICE_CAPS ? cap.device_caps : cap.capabilities) & V4L2_CAP_VIDEO_OUTPUT);
  ::close(fd);
  return ok;
}

}  // namespace

std::string find_v4l2_loopback_output() {
  if (const char* named = std::getenv("KORVANEL_V4L2_DEVICE"); named && *named) return named;
  std::vector<std::string> nodes;
  if (DIR* d = ::opendir("/dev")) {
    while (dirent* e = ::readdir(d))
      if (std::strncmp(e->d_name, "video", 5) == 0) nodes.push_back(std::string("/dev/") + e->d_name);
    ::closedir(d);
  }
  std::sort(nodes.begin(), nodes.end());
  for (const std::string& n : nodes)
    if (is_loopback_output(n)) return n;
  return {};
}

V4l2Output::~V4l2Output() { close(); }
V4l2Output::V4l2Output(V4l2Output&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
V4l2Output& V4l2Output::operator=(V4l2Output&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

V4l2Output V4l2Output::open(const std::string& path, std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                            std::string* error) {
  V4l2Output out;
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    *error = path + ": " + std::strerror(errno);
    return out;
  }
  v4l2_format fmt{};
  fmt.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
  fmt.fmt.pix.width = width;
  fmt.fmt.pix.height = height;
  fmt.fmt.pix.pixelformat = V4L2_PIX_FMT_NV12;
  fmt.fmt.pix.field = V4L2_FIELD_NONE;
  fmt.fmt.pix.bytesperline = width;
  fmt.fmt.pix.sizeimage = width * height * 3 / 2;
  fmt.fmt.pix.colorspace = V4L2_COLORSPACE_REC709;
  if (xioctl(fd, VIDIOC_S_FMT, &fmt) < 0) {
    *error = path + ": the device refuses NV12 " + std::to_string(width) + "x" + std::to_string(height) + " (" +
             std::strerror(errno) + ")";
    ::close(fd);
    return out;
  }
  v4l2_streamparm parm{};
  parm.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
  parm.parm.output.timeperframe.numerator = 1;
  parm.parm.output.timeperframe.denominator = fps;
  xioctl(fd, VIDIOC_S_PARM, &parm);  // a rate the device keeps as a hint only
  out.fd_ = fd;
  return out;
}

bool V4l2Output::write_frame(const std::uint8_t* nv12, std::size_t size) {
  if (fd_ < 0) return false;
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd_, nv12 + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

void V4l2Output::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace kvos
