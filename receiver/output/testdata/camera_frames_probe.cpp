// Test helper: an application's camera in a process of its own, run by tests as the camera's user.
//
//   kv_camera_frames W H FPS FOLDER COUNT SECONDS
//     reads the camera ring in service mode as mode W x H at FPS through the frame reader; for each
//     new picture prints "frame N RATE TIME_NS" (RATE: the ring's rate class then) and, for the
//     first COUNT, writes it to FOLDER/frame-N.nv12. Ends after COUNT pictures or SECONDS.
//     With COUNT 0 it only watches the writer: "header RATE HEARTBEAT_NS" at each new heartbeat.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "camera/ring/reader.h"
#include "receiver/bridge/camera_ring.h"
#include "platform/clock.h"

int main(int argc, char** argv) {
  if (argc != 7) return 2;
  const kvvc::Mode mode{std::atoi(argv[1]), std::atoi(argv[2]), std::atoi(argv[3])};
  const std::string folder = argv[4];
  const int count = std::atoi(argv[5]);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(std::atoi(argv[6]));
  kvvc::FrameReader reader;
  std::vector<std::uint8_t> picture(static_cast<std::size_t>(mode.width) * mode.height * 3 / 2);
  std::int64_t last = 0;
  int n = 0;
  std::printf("ready\n");
  std::fflush(stdout);
  std::int64_t beat = 0;
  while (count == 0 && std::chrono::steady_clock::now() < until) {
    reader.read_frame(false, picture.data(), mode, kvvc::qpc_now_ns(), 0);
    if (reader.view.valid()) {
      const kvvc::RingHeader* h = kvvc::ring_header(reader.view.data());
      const std::int64_t b = kvvc::ring_load(h->heartbeat_ns);
      if (b != beat) {
        beat = b;
        std::printf("header %d %lld\n", kvvc::ring_load(h->rate_class), static_cast<long long>(b));
        std::fflush(stdout);
      }
    }
    kvos::sleep_ms(5);
  }
  while (n < count && std::chrono::steady_clock::now() < until) {
    if (reader.read_frame(false, picture.data(), mode, kvvc::qpc_now_ns(), 0) && reader.last_sequence != last) {
      last = reader.last_sequence;
      const std::int32_t rate = reader.view.valid() ? kvvc::ring_load(kvvc::ring_header(reader.view.data())->rate_class) : 0;
      const std::string path = folder + "/frame-" + std::to_string(n) + ".nv12";
      if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(picture.data(), 1, picture.size(), f);
        std::fclose(f);
      }
      std::printf("frame %d %d %lld\n", n, rate, static_cast<long long>(reader.last_frame_time_ns));
      std::fflush(stdout);
      ++n;
    }
    kvos::sleep_ms(2);
  }
  std::printf("end %d\n", n);
  return 0;
}
