#include "platform/v4l2_output.h"

// V4L2 output nodes are a Linux facility: on Windows the session camera and the DirectShow filter
// offer the picture, so there is never a node to find or open.
namespace kvos {

std::string find_v4l2_loopback_output() { return {}; }

V4l2Output::~V4l2Output() { close(); }
V4l2Output::V4l2Output(V4l2Output&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
V4l2Output& V4l2Output::operator=(V4l2Output&& other) noexcept {
  if (this != &other) {
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

V4l2Output V4l2Output::open(const std::string& path, std::uint32_t, std::uint32_t, std::uint32_t,
                            std::string* error) {
  *error = path + ": V4L2 output devices exist on Linux only";
  return {};
}

bool V4l2Output::write_frame(const std::uint8_t*, std::size_t) { return false; }

void V4l2Output::close() { fd_ = -1; }

}  // namespace kvos
