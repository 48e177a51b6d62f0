#pragma once
// The game camera publisher: on a streaming PC without OBS every decoded game picture comes here
// instead of into the feed block. `submit` checks it, fits it into NV12 of at most 1920x1080 and
// paces it to one picture per 1/30 s or 1/60 s tick; the worker holds each picture until it is due
// and writes the newest due one into the camera ring under the writer lease, where the virtual
// camera "Korvanel Game" shows it. In beacon mode (the OBS role with the camera classes present)
// the worker only keeps the lease alive with idle beats, so the cameras show their slate for a
// live writer without pictures.
//
// Every picture that does not reach the ring is counted under one of 17 reasons, and each reason
// writes at most one line per 10 s.
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

struct AVFrame;

namespace kvoutput {

inline constexpr int k_publish_reasons = 17;
namespace publish_reason {
inline constexpr int format = 0, size = 1, range = 2, colorspace = 3, planes = 4, due_past = 5, due_future = 6,
                     queue_full = 7, pipe_open = 8, pipe_owner = 9, pipe_reply = 10, mutex_open = 11,
                     mutex_owner = 12, mutex_busy = 13, map_open = 14, not_connected = 15, publish_failed = 16;
}
inline constexpr std::size_t k_publish_queue_pictures = 270;
inline constexpr std::uint64_t k_publish_queue_bytes = 268'435'456;

// A reason's name; "unknown" outside 0..16 and "" for -1 (no failure yet).
const char* publish_failure_name(int reason);

// Bytes left as they are when made: a picture buffer is written whole by the conversion, so
// clearing it first would only cost a pass over a few megabytes per picture.
template <class T>
struct UninitAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UninitAllocator<U>;
  };
  UninitAllocator() = default;
  template <class U>
  UninitAllocator(const UninitAllocator<U>&) {}
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... A>
  void construct(U* p, A&&... a) {
    ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
  }
};
using PictureBytes = std::vector<std::uint8_t, UninitAllocator<std::uint8_t>>;

struct QueuedPicture {
  std::int64_t due_ns = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t rate = 30;
  PictureBytes nv12;
};

// The camera size a picture of width x height is fitted into: its own up to 1920x1080, else the
// largest even size of the same shape inside 1920x1080 (at least 2 each way).
void camera_fit(int width, int height, int& target_width, int& target_height);

// Nearest-neighbour conversion of an I420 picture (planes and line sizes as a decoder gives them;
// a negative line size walks the rows upwards) into tightly packed NV12 of the target size.
void i420_to_nv12_nearest(const std::uint8_t* const planes[3], const int line_sizes[3], int width, int height,
                          int target_width, int target_height, std::uint8_t* nv12);

class CameraPublisher {
 public:
  CameraPublisher();
  ~CameraPublisher();
  CameraPublisher(const CameraPublisher&) = delete;
  CameraPublisher& operator=(const CameraPublisher&) = delete;

  // Starts the worker; false when the thread cannot be made.
  bool start(bool test_mode, bool beacon);
  // Queues one decoded picture due at `due_ns` (the ring's clock): true when queued or left out by
  // the pacing, false when refused (and counted).
  bool submit(const AVFrame* frame, std::int64_t due_ns, std::int32_t fps);
  // A new timeline: the queue is emptied and the ring's readers drop what they hold.
  void reset();
  // Ends the worker, which retires the ring and gives the lease up; frees the queue.
  void stop();

  // Counts and reports one failure; returns false.
  bool camera_publish_message(int reason, std::uint32_t error);
  // {"format":N,...} with all 17 reasons in order.
  std::string camera_status_json() const;
  // "Camera frames published: ..." for the stop report.
  std::string stop_report() const;

  // The text sink for one line; empty: no messages.
  std::function<void(const std::string&)> log;
  // The clock every due time and message time is read on; the ring's by default. Set before start.
  std::function<std::int64_t()> clock;

  std::atomic<std::uint64_t> published{0};
  std::array<std::atomic<std::uint64_t>, k_publish_reasons> rejects{};
  // Read by other threads for display only.
  std::atomic<std::int32_t> last_reason{-1};
  std::atomic<std::uint32_t> last_error{0};

  // For tests: what the queue holds now.
  std::size_t queued_pictures() const;
  std::uint64_t queued_bytes_now() const;
  std::vector<std::int64_t> queued_due_times() const;
  QueuedPicture queued_front() const;

 private:
  void worker();
  std::int64_t now() const;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<QueuedPicture> queue_;
  std::thread thread_;
  std::uint64_t queued_bytes_ = 0;
  std::uint64_t generation_ = 1;
  std::uint64_t queued_generation_ = 0;
  std::int64_t last_tick_ = 0;
  std::int32_t rate_ = 30;
  bool stop_ = false;
  bool beacon_ = false;
  bool test_mode_ = false;

  std::mutex message_mutex_;
  std::array<std::int64_t, k_publish_reasons> last_message_ns_{};
  std::array<std::uint64_t, k_publish_reasons> repeats_{};
};

}  // namespace kvoutput
