/*
 * Turns decoded pictures into paced NV12 copies and hands them to the camera ring from one worker
 * thread. The caller's thread checks, paces, converts and queues in `submit`; the worker renews
 * the writer lease, waits for the front picture's due time and writes it. `mutex_` guards the
 * queue, its byte count and the generation number, by which `reset` tells both sides that a new
 * timeline began. Failures from either thread meet in `camera_publish_message`, which has a mutex
 * of its own and is called with `mutex_` released.
 */
#include "receiver/output/camera_publisher.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

#include "receiver/bridge/camera_ring.h"
#include "receiver/bridge/camera_writer.h"

namespace kvoutput {
namespace {

// Indexed by the publish_reason constants, so the order here must match their numbers.
constexpr const char* k_reason_names[k_publish_reasons] = {
    "format",     "size",      "range",      "colorspace",  "planes",     "due_past",
    "due_future", "queue_full", "pipe_open", "pipe_owner",  "pipe_reply", "mutex_open",
    "mutex_owner", "mutex_busy", "map_open", "not_connected", "publish_failed"};

constexpr std::int64_t k_past_ns = 500'000'000;
constexpr std::int64_t k_ahead_ns = 9'000'000'000;
constexpr std::int64_t k_message_every_ns = 10'000'000'000;
// Longest single sleep of the worker, and so the longest pause between two looks at the lease.
constexpr std::int64_t k_worker_wait_ns = 100'000'000;

// Stages 1 to 6 map onto reasons 8 to 13, so stage 3 gives 10, pipe_reply; another stage counts as
// map_open.
int reason_of_stage(std::uint32_t stage) {
  return stage >= 1 && stage <= 6 ? publish_reason::pipe_open + static_cast<int>(stage) - 1 : publish_reason::map_open;
}

// U0 V0 U1 V1 ... from the two chroma rows, four pairs per step through 64-bit words.
void interleave_uv(const std::uint8_t* u, const std::uint8_t* v, std::uint8_t* dst, int pairs) {
  static_assert(std::endian::native == std::endian::little, "the words are laid out low byte first");
  // Puts a zero byte above each of the four bytes: 0x44332211 becomes 0x0000443300002211, then
  // 0x0044003300220011.
  const auto spread = [](std::uint32_t x) {
    std::uint64_t w = x;
    w = (w | (w << 16)) & 0x0000FFFF0000FFFFull;
    w = (w | (w << 8)) & 0x00FF00FF00FF00FFull;
    return w;
  };
  int k = 0;
  for (; k + 4 <= pairs; k += 4) {
    std::uint32_t u4 = 0, v4 = 0;
    std::memcpy(&u4, u + k, 4);
    std::memcpy(&v4, v + k, 4);
    // U keeps the even bytes and V, moved up by one byte, fills the zero bytes between them.
    const std::uint64_t out = spread(u4) | (spread(v4) << 8);
    std::memcpy(dst + 2 * k, &out, 8);
  }
  // The last one to three pairs when the count is no multiple of four: 959 pairs leave three after
  // 956.
  for (; k < pairs; ++k) {
    dst[2 * k] = u[k];
    dst[2 * k + 1] = v[k];
  }
}

}  // namespace

const char* publish_failure_name(int reason) {
  if (reason == -1) return "";
  if (reason < 0 || reason >= k_publish_reasons) return "unknown";
  return k_reason_names[reason];
}

void camera_fit(int width, int height, int& tw, int& th) {
  tw = width;
  th = height;
  if (width <= 1920 && height <= 1080) return;
  // Compares the shapes by cross-multiplying, so no fraction is lost. 2560x1080 is wider than 16:9
  // and gets 1920x810; an exact 16:9 picture takes the other branch.
  if (static_cast<std::int64_t>(height) * 1920 < static_cast<std::int64_t>(width) * 1080) {
    tw = 1920;
    // Rounded down to even because the chroma planes have half the size: 1922x1080 gives 1078.87,
    // hence 1078. A very flat picture such as 3840x2 would come out as 0 without the minimum of 2.
    th = std::max(2, static_cast<int>(static_cast<std::int64_t>(height) * 1920 / width) & ~1);
  } else {
    th = 1080;
    tw = std::max(2, static_cast<int>(static_cast<std::int64_t>(width) * 1080 / height) & ~1);
  }
}

// The target size must be even and `nv12` must hold tw * th * 3 / 2 bytes; nothing here checks
// either.
void i420_to_nv12_nearest(const std::uint8_t* const planes[3], const int line_sizes[3], int width, int height,
                          int tw, int th, std::uint8_t* nv12) {
  const auto row = [&](int plane, int r) {
    return planes[plane] + static_cast<std::ptrdiff_t>(r) * line_sizes[plane];
  };
  // Source columns per target column in 16.16 fixed point, rounded down so that the last column
  // stays inside the source. 3840 to 1920 gives 131072, exactly 2.0.
  const std::uint32_t step = static_cast<std::uint32_t>((static_cast<std::uint64_t>(width) << 16) / tw);
  const bool same_width = tw == width;
  const int pairs = tw / 2;
  // The source column of every target column, once per picture.
  std::vector<std::uint32_t> luma_col, chroma_col;
  if (!same_width) {
    luma_col.resize(static_cast<std::size_t>(tw));
    chroma_col.resize(static_cast<std::size_t>(pairs));
    for (int k = 0; k < tw; ++k) luma_col[static_cast<std::size_t>(k)] = static_cast<std::uint32_t>((static_cast<std::uint64_t>(k) * step) >> 16);
    for (int k = 0; k < pairs; ++k)
      chroma_col[static_cast<std::size_t>(k)] = static_cast<std::uint32_t>((static_cast<std::uint64_t>(k) * 2 * step) >> 17);
  }
  std::uint8_t* y_out = nv12;
  for (int j = 0; j < th; ++j) {
    const std::uint8_t* src = row(0, static_cast<int>(static_cast<std::int64_t>(j) * height / th));
    std::uint8_t* dst = y_out + static_cast<std::ptrdiff_t>(j) * tw;
    if (same_width) {
      // Only the visible bytes are copied, so line padding is dropped. Rows may still be skipped
      // here: 2x2160 becomes 2x1080 with its width unchanged.
      std::memcpy(dst, src, static_cast<std::size_t>(tw));
    } else {
      for (int k = 0; k < tw; ++k) dst[k] = src[luma_col[static_cast<std::size_t>(k)]];
    }
  }
  std::uint8_t* uv_out = nv12 + static_cast<std::size_t>(tw) * th;
  const int chroma_rows = th / 2;
  for (int j = 0; j < chroma_rows; ++j) {
    // The luma ratio also fits the half-height planes: target row 539 of a 2160 to 1080 fit reads
    // chroma row 1078 of 1080.
    const int sr = static_cast<int>(static_cast<std::int64_t>(j) * height / th);
    const std::uint8_t* u = row(1, sr);
    const std::uint8_t* v = row(2, sr);
    std::uint8_t* dst = uv_out + static_cast<std::ptrdiff_t>(j) * tw;
    if (same_width) {
      interleave_uv(u, v, dst, pairs);
    } else {
      for (int k = 0; k < pairs; ++k) {
        const std::size_t c = chroma_col[static_cast<std::size_t>(k)];
        dst[2 * k] = u[c];
        dst[2 * k + 1] = v[c];
      }
    }
  }
}

CameraPublisher::CameraPublisher() {
  for (auto& r : rejects) r.store(0);
}

CameraPublisher::~CameraPublisher() { stop(); }

std::int64_t CameraPublisher::now() const { return clock ? clock() : kvvc::qpc_now_ns(); }

// Also false while a worker is running. The flags are set before the thread exists, since the
// worker reads test_mode_ without the lock.
bool CameraPublisher::start(bool test_mode, bool beacon) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (thread_.joinable()) return false;
  beacon_ = beacon;
  test_mode_ = test_mode;
  stop_ = false;
  try {
    thread_ = std::thread([this] { worker(); });
  } catch (...) {
    return false;
  }
  return true;
}

// The order of the checks decides which reason a picture with several faults is counted under.
bool CameraPublisher::submit(const AVFrame* fr, std::int64_t due_ns, std::int32_t fps) {
  if (!fr) return camera_publish_message(publish_reason::planes, 0);
  if (fr->format != AV_PIX_FMT_YUV420P) return camera_publish_message(publish_reason::format, static_cast<std::uint32_t>(fr->format));
  const int w = fr->width, h = fr->height;
  if (w < 2 || w > 3840 || h < 2 || h > 2160 || (w & 1) || (h & 1)) return camera_publish_message(publish_reason::size, 0);
  if (fr->color_range != AVCOL_RANGE_UNSPECIFIED && fr->color_range != AVCOL_RANGE_MPEG)
    return camera_publish_message(publish_reason::range, static_cast<std::uint32_t>(fr->color_range));
  if (fr->colorspace != AVCOL_SPC_BT709 && fr->colorspace != AVCOL_SPC_UNSPECIFIED)
    return camera_publish_message(publish_reason::colorspace, static_cast<std::uint32_t>(fr->colorspace));
  // Needed besides the window below: while the clock reads under half a second, that window would
  // let a zero due time through.
  if (due_ns < 1) return camera_publish_message(publish_reason::due_past, 0);
  for (int p = 0; p < 3; ++p) {
    const int need = p == 0 ? w : w / 2;
    if (!fr->data[p] || std::abs(static_cast<std::int64_t>(fr->linesize[p])) < need)
      return camera_publish_message(publish_reason::planes, 0);
  }
  int tw = 0, th = 0;
  camera_fit(w, h, tw, th);
  const std::int32_t rate = fps > 59 ? 60 : 30;
  const std::int64_t period = 1'000'000'000 / rate;
  const std::int64_t t = now();
  // Both ends of the window are allowed; one nanosecond beyond either is refused.
  if (due_ns < t - k_past_ns) return camera_publish_message(publish_reason::due_past, 0);
  if (due_ns > t + k_ahead_ns) return camera_publish_message(publish_reason::due_future, 0);

  const std::size_t bytes = static_cast<std::size_t>(tw) * th * 3 / 2;
  // Held through the conversion and the push, so a reset cannot fall between the tick check and
  // the queueing.
  std::unique_lock<std::mutex> lock(mutex_);
  // Tick numbers of the two rates cannot be compared: 100 s is tick 6000 at 60 and 3000 at 30, so
  // a change from 60 to 30 would block pictures for a long time without this.
  if (rate != rate_) {
    rate_ = rate;
    last_tick_ = 0;
  }
  const std::int64_t tick = due_ns / period;
  // After a reset the generations differ, so the first picture gets in whatever its tick.
  if (tick <= last_tick_ && queued_generation_ == generation_) return true;
  // The new picture is refused and the queued ones stay. last_tick_ does not move, so a later
  // picture of the same tick may still get in.
  if (queued_bytes_ + bytes > k_publish_queue_bytes || queue_.size() >= k_publish_queue_pictures) {
    lock.unlock();
    return camera_publish_message(publish_reason::queue_full, 0);
  }
  QueuedPicture q;
  q.due_ns = due_ns;
  q.width = tw;
  q.height = th;
  q.rate = rate;
  q.nv12.resize(bytes);
  const std::uint8_t* planes[3] = {fr->data[0], fr->data[1], fr->data[2]};
  const int lines[3] = {fr->linesize[0], fr->linesize[1], fr->linesize[2]};
  i420_to_nv12_nearest(planes, lines, w, h, tw, th, q.nv12.data());
  queue_.push_back(std::move(q));
  queued_bytes_ += bytes;
  queued_generation_ = generation_;
  last_tick_ = tick;
  wake_.notify_all();
  return true;
}

void CameraPublisher::reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  // last_tick_ stays as it is; the new number makes submit ignore it once and makes the worker
  // retire the ring.
  ++generation_;
  queue_.clear();
  queued_bytes_ = 0;
  wake_.notify_all();
}

void CameraPublisher::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
    wake_.notify_all();
  }
  // Joined without the lock, because the worker has to take it to see stop_.
  if (thread_.joinable()) thread_.join();
  std::lock_guard<std::mutex> lock(mutex_);
  queue_.clear();
  queued_bytes_ = 0;
}

void CameraPublisher::worker() {
  kvvc::FrameWriterLease lease;
  std::uint64_t seen_generation = 0;
  const auto wait_ns = [this](std::unique_lock<std::mutex>& lock, std::int64_t ns) {
    // A far due time is waited for in slices, and the loop starts over after each one.
    ns = std::clamp<std::int64_t>(ns, 0, k_worker_wait_ns);
    wake_.wait_for(lock, std::chrono::nanoseconds(ns));
  };
  for (;;) {
    // A failure is reported only when acquire made a new attempt, so one failed attempt counts
    // once however often the loop turns.
    const std::uint64_t attempts = lease.attempts;
    lease.acquire(test_mode_, now());
    if (lease.attempts != attempts && lease.fail_stage != 0)
      camera_publish_message(reason_of_stage(lease.fail_stage), lease.fail_error);

    std::unique_lock<std::mutex> lock(mutex_);
    if (stop_) break;
    // The lock is held from this check until the write, so no picture queued before a reset is
    // written after it.
    if (generation_ != seen_generation) {
      seen_generation = generation_;
      // Readers drop every picture of the earlier timeline.
      if (lease.held()) lease.retire_ring();
    }
    if (beacon_) {
      queue_.clear();
      queued_bytes_ = 0;
      const std::int64_t t = now();
      if (lease.held() && t >= 1) lease.beat_idle(t);
      wait_ns(lock, k_worker_wait_ns);
      continue;
    }
    if (queue_.empty()) {
      wait_ns(lock, k_worker_wait_ns);
      continue;
    }
    const std::int64_t t = now();
    if (queue_.front().due_ns > t) {
      wait_ns(lock, queue_.front().due_ns - t);
      continue;
    }
    // With several pictures due, the older ones are dropped: of those due 300, 200 and 100 ms ago
    // only the last is written.
    while (queue_.size() >= 2 && queue_[1].due_ns <= t) {
      queued_bytes_ -= queue_.front().nv12.size();
      queue_.pop_front();
    }
    // Moved out before the pop destroys the element; the byte count then uses the moved buffer's
    // size.
    QueuedPicture q = std::move(queue_.front());
    queue_.pop_front();
    queued_bytes_ -= q.nv12.size();
    if (lease.held()) {
      if (lease.write_frame(q.due_ns, q.width, q.height, q.nv12.data(), q.rate, now())) {
        published.fetch_add(1);
      } else {
        lock.unlock();
        camera_publish_message(publish_reason::publish_failed, 0);
      }
    } else {
      lock.unlock();
      camera_publish_message(publish_reason::not_connected, 0);
    }
  }
  // Readers see no writer at once.
  lease.release();
}

bool CameraPublisher::camera_publish_message(int reason, std::uint32_t error) {
  if (reason < 0 || reason >= k_publish_reasons) return false;
  const std::uint64_t total = rejects[static_cast<std::size_t>(reason)].fetch_add(1) + 1;
  // Stored before `log` runs, because the sink may read last_reason to decide what else to say.
  last_reason.store(reason, std::memory_order_relaxed);
  last_error.store(error, std::memory_order_relaxed);
  if (!log) return false;
  char text[160];
  {
    std::lock_guard<std::mutex> lock(message_mutex_);
    const auto r = static_cast<std::size_t>(reason);
    // Counts the calls since the last line, including this one; it returns to zero only when a
    // line is made.
    ++repeats_[r];
    const std::int64_t t = now();
    if (last_message_ns_[r] != 0 && t - last_message_ns_[r] < k_message_every_ns) return false;
    last_message_ns_[r] = t;
    std::snprintf(text, sizeof text, "Korvanel Game camera: picture not published (%s) x%" PRIu64 ", error %lu, total %" PRIu64,
                  k_reason_names[r], repeats_[r], static_cast<unsigned long>(error), total);
    repeats_[r] = 0;
  }
  // Called with message_mutex_ released, so a slow sink does not hold up other threads that
  // report.
  log(text);
  return false;
}

std::string CameraPublisher::camera_status_json() const {
  std::string out = "{";
  for (int i = 0; i < k_publish_reasons; ++i) {
    if (i) out += ',';
    out += '"';
    out += k_reason_names[i];
    out += "\":";
    out += std::to_string(rejects[static_cast<std::size_t>(i)].load());
  }
  return out + "}";
}

std::string CameraPublisher::stop_report() const {
  const int reason = last_reason.load(std::memory_order_relaxed);
  const char* name = publish_failure_name(reason);
  // Replaces the empty name of -1 and the "unknown" of other values outside the table.
  if (reason < 0 || reason >= k_publish_reasons) name = "none";
  return "Camera frames published: " + std::to_string(published.load()) + " (not published: " + camera_status_json() +
         ", last " + name + " error " + std::to_string(last_error.load(std::memory_order_relaxed)) + ")";
}

std::size_t CameraPublisher::queued_pictures() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return queue_.size();
}
std::uint64_t CameraPublisher::queued_bytes_now() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return queued_bytes_;
}
std::vector<std::int64_t> CameraPublisher::queued_due_times() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::int64_t> out;
  for (const QueuedPicture& q : queue_) out.push_back(q.due_ns);
  return out;
}
QueuedPicture CameraPublisher::queued_front() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return queue_.empty() ? QueuedPicture{} : queue_.front();
}

}  // namespace kvoutput
