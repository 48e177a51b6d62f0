/*
 * Reads feed blocks while their writer may be changing them, without taking a lock. Pictures,
 * sound and the feed delay follow one pattern: load a counter or sequence word, fence, bound and
 * copy the values, fence, then load the word again to see whether the writer moved on. A copy that
 * may be damaged is dropped and the caller simply asks again. Nothing is remembered here between
 * calls; the sound position and the last session id live in objects the caller owns.
 */
#include "receiver/bridge/rx_reader.h"

#include <algorithm>
#include <cstring>

namespace kvbridge {

namespace {

constexpr std::int64_t kNotAnsweringNs = 1'000'000'000;
constexpr std::int64_t kGoneNs = 5'000'000'000;

// Ring 0 and the app tracks keep their counter and anchor in different fields.
struct RingWords {
  const float* ring;
  // Kept as a pointer because rx_read_sound loads the counter again after its copy.
  const std::int64_t* written;
};

// `track` becomes an array index, so it is checked first; on false *out is untouched.
bool ring_words(const RxBlock* h, bool aux, int track, RingWords* out) {
  if (track < -1 || track >= kRxTrackCount || (aux && track != -1)) return false;
  if (track < 0) {
    *out = {rx_main_ring(h, aux), &h->ring_written};
  } else {
    *out = {rx_audio_ring(h, track), &h->track_written[track]};
  }
  return true;
}

}  // namespace

bool rx_block_usable(const RxBlock* h) {
  return rx_load(h->magic) == kRxMagic && rx_load(h->version) == kRxVersion;
}

bool rx_header_ready(const RxBlock* h) {
  const bool ready = rx_load(h->session_id) != 0;
  // Keeps the caller's later header reads from moving ahead of the session id, which the writer
  // stores last.
  rx_fence();
  return ready;
}

RxLiveness rx_liveness(const RxBlock* h, std::int64_t now_ns) {
  // A heartbeat ahead of now_ns gives a negative age and counts as answering.
  const std::int64_t age = rx_diff(now_ns, rx_load(h->heartbeat_ns));
  if (age > kGoneNs) return RxLiveness::gone;
  if (age > kNotAnsweringNs) return RxLiveness::not_answering;
  return RxLiveness::answering;
}

bool RxSessionWatch::changed(const RxBlock* h) {
  const std::uint32_t now = rx_load(h->session_id);
  if (now == session) return false;
  session = now;
  return true;
}

bool rx_picture_size_ok(bool aux, std::int64_t width, std::int64_t height) {
  if (aux) return width == kRxCameraWidth && height == kRxCameraHeight;
  // A side of 1 passes the lower bound but not the even test, so 2x2 is the smallest size.
  return width >= 1 && height >= 1 && width <= kRxMaxWidth && height <= kRxMaxHeight && width % 2 == 0 &&
         height % 2 == 0;
}

RxPictureRead rx_read_picture(const RxBlock* h, bool aux, RxPicture& out) {
  const std::uint32_t session = rx_load(h->session_id);
  const std::uint32_t state = rx_load(h->feed_state);
  const std::int64_t c = rx_load(h->frame_counter);
  rx_fence();
  if (c <= 0 || (aux && state != 1)) return RxPictureRead::none;
  const int s = rx_slot_of(c);
  // The size is loaded once into locals. Loading it again after the check could give a larger,
  // unchecked size for the copy.
  const std::int32_t w = rx_load(h->slot_width[s]);
  const std::int32_t ht = rx_load(h->slot_height[s]);
  if (!rx_picture_size_ok(aux, w, ht)) return RxPictureRead::bad_size;
  // `out` is filled before the last check, so its contents count only when ok is returned.
  out.width = w;
  out.height = ht;
  out.counter = c;
  out.slot = s;
  out.time_ns = rx_load(h->slot_time_ns[s]);
  out.tag = aux ? rx_load(h->slot_camera_generation[s]) : rx_load(h->slot_cue_id[s]);
  const std::size_t bytes = static_cast<std::size_t>(w) * ht * 3 / 2;
  out.i420.resize(bytes);
  std::memcpy(out.i420.data(), rx_picture_slot(h, aux, s), bytes);
  rx_fence();
  const std::int64_t c2 = rx_load(h->frame_counter);
  // The Aux block drops the copy on any change. The main block allows one step: after counter 7
  // (slot 1), 8 means the writer may be in slot 0, but 9 means picture 10 may be going into slot
  // 1.
  if (aux) {
    if (c2 != c || rx_load(h->session_id) != session || rx_load(h->feed_state) != 1) return RxPictureRead::torn;
  } else if (rx_load(h->cue_marks) == 1 && (rx_diff(c2, c) > 1 || c2 < c)) {
    // Two more pictures mean the writer has started on this slot again. (A counter that went
    // back belongs to a new session: the slot is no longer the one that was checked.)
    return RxPictureRead::torn;
  }
  return RxPictureRead::ok;
}

std::int64_t rx_read_sound(const RxBlock* h, bool aux, int track, RxSoundCursor& cursor, float* out,
                           std::int64_t max_frames, std::int64_t* first_frame) {
  RingWords rw{};
  if (!ring_words(h, aux, track, &rw)) return 0;
  const std::int64_t written = std::max<std::int64_t>(rx_load(*rw.written), 0);
  rx_fence();
  // The tests for a negative position and a distant one come first; a position reset here equals
  // the counter, so this call gives 0 frames and sound starts with the next write.
  if (cursor.pos < 0 || written - cursor.pos > kRxMaxBehind || cursor.pos > written) cursor.pos = written;
  const std::int64_t n = std::min({written - cursor.pos, std::clamp<std::int64_t>(max_frames, 0, kRxMaxFramesPerRead)});
  if (n <= 0) return 0;
  std::int64_t pos = rx_ring_pos(cursor.pos);
  std::int64_t done = 0;
  // Runs at most twice: 1,024 frames from position 95,900 of a 96,000-frame ring are copied as 100
  // and then 924.
  while (done < n) {
    const std::int64_t part = std::min(n - done, kRxRingFrames - pos);
    std::memcpy(out + done * 2, rw.ring + pos * 2, static_cast<std::size_t>(part) * 8);
    done += part;
    pos = 0;
  }
  rx_fence();
  // A writer that ran more than half a ring ahead meanwhile may have been writing over the frames
  // just copied: drop them and take the position again from the counter.
  if (rx_diff(rx_load(*rw.written), cursor.pos) > kRxMaxBehind) {
    cursor.pos = -1;
    return 0;
  }
  if (first_frame) *first_frame = cursor.pos;
  cursor.pos += n;
  return n;
}

std::int64_t rx_ring_frame_time(std::int64_t frame, std::int64_t anchor_frame, std::int64_t anchor_ns,
                                std::uint32_t sample_rate) {
  if (sample_rate == 0) return anchor_ns;
  // Floating point, because subtracting extreme 64-bit values from a damaged header would
  // overflow.
  const long double t = static_cast<long double>(anchor_ns) +
                        (static_cast<long double>(frame) - static_cast<long double>(anchor_frame)) * 1e9L / sample_rate;
  // Bounded before the cast, as converting an out-of-range value to an integer is undefined.
  if (t >= 9.2e18L) return INT64_MAX;
  if (t <= -9.2e18L) return INT64_MIN;
  return static_cast<std::int64_t>(t);
}

bool rx_read_feed_delay(const RxBlock* h, std::int64_t now_ns, std::int32_t* delay_ms, std::int32_t* round) {
  const std::uint32_t seq = rx_load(h->delay_seq);
  const std::uint32_t gen = rx_load(h->pc_generation);
  rx_fence();
  if (seq & 1u) return false;
  const std::int32_t r = rx_load(h->feed_round);
  const std::int32_t ms = rx_load(h->feed_delay_ms);
  const std::int64_t t = rx_load(h->feed_delay_time_ns);
  rx_fence();
  // Both words unchanged means the three values belong to one write and one active gaming PC.
  if (rx_load(h->delay_seq) != seq || rx_load(h->pc_generation) != gen) return false;
  // Given even when the delay below does not count; only an unsteady read leaves it unset.
  if (round) *round = r;
  if (ms < 1 || ms > 9999 || t == 0 || rx_diff(now_ns, t) > 2'500'000'000 || rx_load(h->feed_state) != 1) return false;
  if (delay_ms) *delay_ms = ms;
  return true;
}

std::vector<std::string> rx_read_tracks(const RxBlock* h) {
  const std::uint32_t count = std::min<std::uint32_t>(rx_load(h->track_count), kRxTrackCount);
  rx_fence();
  std::vector<std::string> names;
  for (std::uint32_t t = 0; t < count; ++t) names.push_back(rx_text(h->track_names[t]));
  return names;
}

namespace {
// The camera state read between fences; the generation it holds goes to *gen.
bool camera_state(const RxBlock* aux, std::int64_t now_ns, std::uint32_t* gen) {
  // Loaded twice around a fence, so a state caught while changing is refused; generation 0 is the
  // reset value and never counts.
  const std::uint32_t on1 = rx_load(aux->camera_on), gen1 = rx_load(aux->camera_generation);
  rx_fence();
  const std::uint32_t on2 = rx_load(aux->camera_on), gen2 = rx_load(aux->camera_generation);
  if (on1 != 1 || on1 != on2 || gen1 != gen2 || gen1 == 0) return false;
  const std::int64_t t = rx_load(aux->camera_time_ns);
  *gen = gen1;
  return t > 0 && rx_diff(now_ns, t) <= 250'000'000 && rx_diff(t, now_ns) <= 1'000'000'000;
}
}  // namespace

bool rx_camera_may_show(const RxBlock* aux, int slot, std::int64_t now_ns) {
  // With the gate at 0 the answer is true before the slot is even looked at.
  if (rx_load(aux->camera_gate) == 0) return true;
  if (slot < 0 || slot >= static_cast<int>(kRxSlotCount)) return false;
  std::uint32_t gen = 0;
  return camera_state(aux, now_ns, &gen) && rx_load(aux->slot_camera_generation[slot]) == gen;
}

bool rx_camera_state_ok(const RxBlock* aux, std::int64_t now_ns) {
  std::uint32_t gen = 0;
  return rx_load(aux->camera_gate) == 0 || camera_state(aux, now_ns, &gen);
}

}  // namespace kvbridge
