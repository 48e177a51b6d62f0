// Test program: the writer half of the two-process feed block test. Creates the main block of
// receiver name NAME and publishes PICTURES pictures and as many sound chunks (game ring and app
// track 0) as fast as the write orders allow, then prints "done".
//
//   kv_rx_stress_writer NAME PICTURES CHUNK_FRAMES
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "receiver/bridge/rx_feed.h"
#include "receiver/bridge/rx_stress_pattern.h"
#include "receiver/core/text.h"

namespace st = kvbridge::stress;

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  const std::int64_t pictures = std::atoll(argv[2]);
  const std::int64_t chunk = std::atoll(argv[3]);
  kvbridge::RxMapping m;
  if (!kvbridge::open_rx_mapping(m, argv[1], true, false)) {
    std::printf("failed\n");
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  // Let the reader map the block before the first picture.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::vector<std::vector<std::uint8_t>> patterns(st::kPatterns, std::vector<std::uint8_t>(kvbridge::kRxMainSlotSize));
  for (int p = 0; p < st::kPatterns; ++p) {
    for (std::size_t k = 0; k < patterns[p].size(); ++k) patterns[p][k] = st::pattern_byte(p, k);
  }
  std::vector<float> sound(static_cast<std::size_t>(chunk) * 2);
  for (std::int64_t n = 1; n <= pictures; ++n) {
    const int w = st::width_of(n), h = st::height_of(n);
    std::vector<std::uint8_t>& pic = patterns[n % st::kPatterns];
    for (std::size_t k = 0; k < 8; ++k) pic[k] = st::byte_of(n, k);
    kvbridge::rx_write_picture(m.header, false, pic.data(), w, h, static_cast<std::int64_t>(n), 0, 60, 1);
    for (int r = -1; r <= 0; ++r) {
      const std::int64_t first = r < 0 ? m.header->ring_written : m.header->track_written[r];
      for (std::int64_t i = 0; i < chunk; ++i) {
        sound[i * 2] = st::left_of(first + i, r);
        sound[i * 2 + 1] = st::right_of(first + i, r);
      }
      kvbridge::rx_write_sound(m.header, false, r, sound.data(), chunk, 0);
    }
    kvbridge::rx_write_heartbeat(m.header, static_cast<std::int64_t>(kvcore::mono_ns()));
    if (n % 16 == 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  std::printf("done\n");
  std::fflush(stdout);
  return 0;
}
