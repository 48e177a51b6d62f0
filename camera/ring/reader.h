#pragma once
// The reading side of the camera ring. Given the size of the mode an application chose, it finds
// the broker's ring through the offer socket, maps it read-only while a writer is alive, takes the
// newest complete picture under the ring's sequence rule, fits it into the mode with black bars
// where the shapes differ, and answers whether there is a picture to show (else its caller draws
// the slate). Owned by the one thread that produces samples; takes no lock with the writer.
#include <cstdint>
#include <vector>

#include "receiver/bridge/camera_ring.h"
#include "platform/named_objects.h"

namespace kvvc {

struct Mode {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t fps = 0;
};

class FrameReader {
 public:
  FrameReader() = default;
  ~FrameReader() = default;
  FrameReader(const FrameReader&) = delete;
  FrameReader& operator=(const FrameReader&) = delete;

  // True when `dest` (mode width x height x 3 / 2 bytes) now holds a picture of the mode's size.
  // A limit outside 1..500,000,000 ns is taken as 500,000,000. Blocks only for one offer read, and
  // only while no live writer is seen.
  bool read_frame(bool test_mode, std::uint8_t* dest, const Mode& mode, std::int64_t now_ns, std::int64_t limit_ns);
  // Unmaps the ring and forgets the writer generation and the last picture.
  void drop_mapping();

  kvos::SharedMapping view;
  std::vector<std::uint8_t> copy;
  std::vector<std::uint8_t> picture;
  std::uint8_t session_guid[16] = {};
  std::int64_t next_attempt_ns = 0;
  std::int64_t last_alive_ns = 0;
  std::int64_t epoch = 0;
  std::int64_t last_frame_time_ns = 0;
  std::int64_t last_sequence = 0;
  std::uint64_t offer_reads = 0;  // offers asked for so far (the pipe traffic)
  std::uint64_t copies = 0;       // pictures copied out of the ring so far
};

// Whether a slot's fixed part describes a picture a reader may show at `now_ns` under limit L,
// given the header epoch `epoch` and the time of the last delivered picture.
bool slot_usable(const FrameSlot& s, std::int64_t epoch, std::int64_t now_ns, std::int64_t limit_ns,
                 std::int64_t last_frame_time_ns);

// Fits a tightly packed NV12 picture of sw x sh into the mode's size: nearest-neighbour scaling
// that keeps the shape, centred, black bars around.
void letterbox_nv12(const std::uint8_t* src, std::int32_t sw, std::int32_t sh, std::uint8_t* dest, const Mode& mode);

}  // namespace kvvc
