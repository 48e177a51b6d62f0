// The gaming PC's camera signals: "cam.state" texts (one a line) through one camera gate, so that
// casts, seqs and generations build up across messages, and the same bytes scanned as a camera
// access unit for its key picture, parameter sets and generation marker.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "receiver/capture/feed_markers.h"
#include "receiver/capture/picture_path.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kvcapture::CameraGate gate;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::int64_t now = 1'000'000'000;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    kvcapture::cam_state_message(gate, text.substr(start, end - start), true, now += 100'000'000);
    start = end + 1;
  }
  const kvcapture::AccessUnitScan scan = kvcapture::scan_h264_access_unit(data, size);
  kvcapture::camera_gate_packet(gate, scan, now);
  kvcapture::camera_frame_admitted(gate, static_cast<std::int32_t>(scan.generation), now);
  return 0;
}
