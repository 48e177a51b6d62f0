#pragma once
// The writing side of the camera ring: the writer lease (the "-Writer" object's lease together with
// a writable view of the "-Frames" ring), how it is taken, checked, kept and given up, how one
// picture goes into a slot so that no reader takes a torn picture, and the header words by which
// readers tell a publishing writer, an idle one and none apart.
//
// Owned and used by one thread (the camera publisher's worker). All times are `qpc_now_ns`
// nanoseconds, passed in, so tests drive it on their own clock.
#include <cstdint>
#include <string>

#include "receiver/bridge/camera_ring.h"
#include "platform/named_objects.h"

namespace kvvc {

class FrameWriterLease {
 public:
  FrameWriterLease() = default;
  ~FrameWriterLease();
  FrameWriterLease(const FrameWriterLease&) = delete;
  FrameWriterLease& operator=(const FrameWriterLease&) = delete;

  // Checks, keeps, replaces or takes the lease; whether one is held on return. Cheap before
  // `next_check_ns`. When `attempts` moved and `fail_stage` is not 0, an attempt failed in this call.
  bool acquire(bool test_mode, std::int64_t now_ns);
  // Retires the ring and gives the lease up.
  void release();
  // Marks the ring as having no writer and starts a new epoch; nothing without a view.
  void retire_ring();
  // Writes one NV12 picture into the next slot; false (nothing written) when the picture or the
  // lease does not qualify.
  bool write_frame(std::int64_t frame_time_ns, std::int32_t width, std::int32_t height, const std::uint8_t* nv12,
                   std::int32_t rate, std::int64_t now_ns);
  // An idle beat: alive, no picture.
  void beat_idle(std::int64_t now_ns);

  bool held() const { return view.valid(); }

  kvos::SharedMapping view;   // the whole ring, writable; invalid while no lease is held
  kvos::NamedLock writer_mutex;  // the "-Writer" lease
  std::uint8_t session_guid[16] = {};
  std::string frames_name;
  std::int64_t next_check_ns = 0;
  std::int64_t last_ok_ns = 0;
  std::int64_t epoch = 0;
  std::int64_t counter = 0;
  bool mutex_held = false;
  std::uint64_t attempts = 0;
  std::uint32_t fail_stage = 0;
  std::uint32_t fail_error = 0;

 private:
  bool fail(std::uint32_t stage, std::uint32_t error);
};

// Whether a picture of this size and time may go into the ring at `now_ns`.
bool frame_qualifies(std::int64_t frame_time_ns, std::int32_t width, std::int32_t height, std::int64_t now_ns);

}  // namespace kvvc
