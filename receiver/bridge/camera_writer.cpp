#include "receiver/bridge/camera_writer.h"

#include <cstring>

namespace kvvc {

FrameWriterLease::~FrameWriterLease() {
  release();
  frames_name.clear();
}

bool FrameWriterLease::fail(std::uint32_t stage, std::uint32_t error) {
  fail_stage = stage;
  fail_error = error;
  return false;
}

bool FrameWriterLease::acquire(bool test_mode, std::int64_t now_ns) {
  if (now_ns < next_check_ns) return view.valid();
  next_check_ns = now_ns + 250'000'000;

  // Liveness: the ring's name must still lead to our ring, and its creator (the broker) must still
  // run. The name alone is not enough here: a killed broker's names stay behind, and a writer that
  // trusted them would stay on a dead ring for ever while readers follow the next broker's offer.
  if (view.valid()) {
    if (view.still_named(frames_name) && view.creator_live()) {
      last_ok_ns = now_ns;
      return true;
    }
  }

  attempts += 1;
  fail_stage = 0;
  fail_error = 0;
  BrokerOffer offer;
  offer.magic = kRingMagic;
  offer.version = kRingVersion;
  if (!broker_offer_read(test_mode, &offer, &fail_stage, &fail_error)) {
    // A held lease goes on for up to half a second while the broker cannot be reached.
    if (now_ns - last_ok_ns > 499'999'999) release();
    next_check_ns = now_ns + 33'333'333;
    return view.valid();
  }
  last_ok_ns = now_ns;
  if (view.valid() && std::memcmp(session_guid, offer.session_guid, 16) == 0) return true;

  release();
  kvos::ErrorCode e = 0;
  writer_mutex = kvos::NamedLock::lease_object(camera_object_name(test_mode, offer.session_guid, "-Writer"),
                                               expected_owner(test_mode), &e);
  if (!writer_mutex) {
    if (e == kvos::err::invalid_owner) return fail(5, camera_error::invalid_owner);
    if (e == kvos::err::lock_violation) return fail(6, camera_error::wait_timeout);
    return fail(4, e);
  }
  mutex_held = true;
  if (!frame_ring_open(&view, test_mode, offer, true, &e)) {
    release();
    return fail(7, e);
  }
  std::memcpy(session_guid, offer.session_guid, 16);
  frames_name = camera_object_name(test_mode, offer.session_guid, "-Frames");
  retire_ring();  // every new lease starts a new epoch with empty slots
  return true;
}

void FrameWriterLease::retire_ring() {
  if (!view.valid()) return;
  RingHeader* h = ring_header(view.data());
  ring_store(h->heartbeat_ns, std::int64_t{0});
  ring_store(h->rate_class, std::int32_t{0});
  epoch = std::atomic_ref<std::int64_t>(h->epoch).fetch_add(1, std::memory_order_seq_cst) + 1;
  for (std::size_t i = 0; i < kSlotCount; ++i) ring_store(ring_slot(view.data(), i)->sequence, std::int64_t{0});
  counter = 0;
}

void FrameWriterLease::release() {
  retire_ring();
  view.reset();
  writer_mutex.release();
  mutex_held = false;
}

bool frame_qualifies(std::int64_t frame_time_ns, std::int32_t width, std::int32_t height, std::int64_t now_ns) {
  return width >= 2 && width <= kMaxWidth && height >= 2 && height <= kMaxHeight && width % 2 == 0 &&
         height % 2 == 0 && frame_time_ns >= 1 && frame_time_ns <= now_ns + 1'000'000'000 &&
         frame_time_ns >= now_ns - 500'000'000;
}

bool FrameWriterLease::write_frame(std::int64_t frame_time_ns, std::int32_t width, std::int32_t height,
                                   const std::uint8_t* nv12, std::int32_t rate, std::int64_t now_ns) {
  if (!view.valid() || !nv12 || !frame_qualifies(frame_time_ns, width, height, now_ns)) return false;
  FrameSlot* s = ring_slot(view.data(), static_cast<std::size_t>(counter % 3));
  const auto w = static_cast<std::uint32_t>(width), hgt = static_cast<std::uint32_t>(height);
  const std::uint32_t bytes = w * hgt * 3 / 2;
  ring_store(s->sequence, counter + 1);  // odd: being written
  s->epoch = epoch;
  s->frame_time_ns = frame_time_ns;
  s->fourcc = kFourccNv12;
  s->width = w;
  s->height = hgt;
  s->y_stride = w;
  s->uv_stride = w;
  s->bytes = bytes;
  counter += 2;
  std::memcpy(slot_data(s), nv12, bytes);
  ring_store(s->sequence, counter);  // even: complete
  RingHeader* h = ring_header(view.data());
  ring_store(h->rate_class, rate < 60 ? std::int32_t{30} : std::int32_t{60});
  ring_store(h->heartbeat_ns, now_ns);  // after the completing sequence: never points at a half slot
  return true;
}

void FrameWriterLease::beat_idle(std::int64_t now_ns) {
  if (!view.valid() || now_ns < 1) return;
  RingHeader* h = ring_header(view.data());
  ring_store(h->rate_class, std::int32_t{-1});
  ring_store(h->heartbeat_ns, now_ns);
}

}  // namespace kvvc
