#pragma once
// A V4L2 output device (a v4l2loopback node) the session camera can write its pictures to, so
// that any V4L2 application can open the camera where that module is loaded.
#include <cstddef>
#include <cstdint>
#include <string>

namespace kvos {

// The node named by KORVANEL_V4L2_DEVICE when set, else the first /dev/video* whose driver is
// v4l2loopback and that takes video output; empty when there is none.
std::string find_v4l2_loopback_output();

class V4l2Output {
 public:
  V4l2Output() = default;
  ~V4l2Output();
  V4l2Output(V4l2Output&& other) noexcept;
  V4l2Output& operator=(V4l2Output&& other) noexcept;
  V4l2Output(const V4l2Output&) = delete;
  V4l2Output& operator=(const V4l2Output&) = delete;

  // Opens the node for writing NV12 pictures of width x height at `fps`; on failure not valid and
  // `error` says why.
  static V4l2Output open(const std::string& path, std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                         std::string* error);
  bool valid() const { return fd_ >= 0; }
  // Writes one whole picture; false when the device refused it.
  bool write_frame(const std::uint8_t* nv12, std::size_t size);
  void close();

 private:
  int fd_ = -1;
};

}  // namespace kvos
