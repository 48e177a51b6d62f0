/*
 * Creates or opens the two shared feed blocks and writes pictures, sound, camera state and status
 * into them for readers in other processes. Most writers follow one pattern: fill the data, fence,
 * then store the counter or number that announces it, so a reader that sees the new number finds
 * its data in place. The feed delay uses an odd/even sequence word instead. Counters are mostly
 * advanced by a plain load and store, so calls that advance the same one must not overlap. A block
 * needs rx_block_init, which open_rx_mapping runs on creation, before any writer is used.
 */
#include "receiver/bridge/rx_feed.h"

#include <algorithm>
#include <cstring>

#include "receiver/core/log.h"
#include "receiver/core/secrets.h"
#include "receiver/core/text.h"

namespace kvbridge {

namespace {

// Copies text into a fixed NUL-terminated field, clipped on a UTF-8 boundary; the rest zeroed.
template <std::size_t N>
void put_text(char (&field)[N], std::string_view text) {
  // N - 1 leaves room for the NUL: a 64-byte field takes at most 63 bytes of text.
  const std::string clipped = kvcore::clip_utf8(text, N - 1);
  char buf[N] = {};
  std::memcpy(buf, clipped.data(), clipped.size());
  std::memcpy(field, buf, N);
}

// Sizes must be even because the I420 chroma planes are half as wide and half as high. The upper
// limits keep a picture inside its slot.
bool picture_size_ok(bool aux, int width, int height) {
  if (aux) return width == kRxCameraWidth && height == kRxCameraHeight;
  return width >= 2 && height >= 2 && width <= kRxMaxWidth && height <= kRxMaxHeight && width % 2 == 0 &&
         height % 2 == 0;
}

}  // namespace

std::string rx_block_name(std::string_view receiver_name, bool aux) {
  return std::string(aux ? kRxAuxBlockPrefix : kRxBlockPrefix) + std::string(receiver_name);
}

// Zero is never returned, because rx_block_init leaves session_id at 0 while the header is being
// filled.
std::uint32_t rx_new_session_id() {
  for (int i = 0; i < 16; ++i) {
    std::uint32_t v = 0;
    if (kvcore::random_bytes(&v, sizeof v) && v != 0) return v;
  }
  // The generator is unusable: a session id must still change between runs and never be 0.
  const std::uint64_t t = kvcore::mono_ns();
  const std::uint32_t v = static_cast<std::uint32_t>(t ^ (t >> 32));
  return v != 0 ? v : 1;
}

// The session id goes in last, behind a fence, so a reader that sees the new id also sees the
// finished header. Only the header is zeroed; picture slots and rings keep their bytes, and the
// zeroed counters say that nothing in them is published.
void rx_block_init(RxBlock* h, bool aux, std::int64_t now_ns) {
  std::memset(static_cast<void*>(h), 0, kRxHeaderSize);
  rx_fence();
  rx_store(h->magic, kRxMagic);
  rx_store(h->version, kRxVersion);
  rx_store(h->picture_offset, kRxPictureOffset);
  rx_store(h->slot_count, kRxSlotCount);
  rx_store(h->sample_rate, kRxSampleRate);
  rx_store(h->heartbeat_ns, now_ns);
  if (!aux) {
    rx_store(h->request_seq_present, 1u);
    rx_store(h->cue_marks, 1u);
  }
  const std::uint32_t session = rx_new_session_id();
  rx_fence();
  rx_store(h->session_id, session);
}

bool open_rx_mapping(RxMapping& holder, std::string_view receiver_name, bool create, bool aux,
                     kvos::ErrorCode* error) {
  holder = RxMapping{};
  holder.aux = aux;
  const std::string name = rx_block_name(receiver_name, aux);
  const std::size_t size = rx_block_size(aux);
  kvos::ErrorCode e = 0;
  if (create) {
    holder.mapping = kvos::SharedMapping::create(name, size, kvos::SharedMapping::IfLive::take_over, &e);
  } else {
    holder.mapping = kvos::SharedMapping::open(name, false, false, &e);
    if (holder.mapping && holder.mapping.size() < size) {
      // Every slot and ring position the layout names must lie inside the mapping.
      holder.mapping.reset();
      e = kvos::err::invalid_handle;
    }
  }
  if (error) *error = e;
  if (!holder.mapping) return false;
  holder.header = static_cast<RxBlock*>(holder.mapping.data());
  if (create) rx_block_init(holder.header, aux, static_cast<std::int64_t>(kvcore::mono_ns()));
  return true;
}

// Fails only when the main block fails. Without the Aux block it still returns true, so callers
// must check aux before using it.
bool create_feed_blocks(RxMapping& main, RxMapping& aux, std::string_view receiver_name) {
  kvos::ErrorCode e = 0;
  if (!open_rx_mapping(main, receiver_name, true, false, &e)) {
    kvlog::err("shared memory failed (%lu)\n", static_cast<unsigned long>(e));
    return false;
  }
  if (!open_rx_mapping(aux, receiver_name, true, true, &e)) {
    kvlog::err("Shared memory for Camera and Mic could not start\n");
    return true;
  }
  // Nobody else writes the Aux block before the caller hands it to the camera-state handler.
  rx_camera_reset(aux.header);
  return true;
}

// The picture writers below do not take this lock themselves. Two overlapping calls on one block
// would read the same frame_counter and fill the same slot, so callers that can overlap must hold
// it.
std::mutex& rx_picture_writer_lock() {
  static std::mutex m;
  return m;
}

bool rx_write_picture(RxBlock* h, bool aux, const std::uint8_t* i420, int width, int height,
                      std::int64_t time_ns, std::uint32_t tag, int fps_num, int fps_den) {
  // Planes lie back to back: at 1280x720 luma is 921600 bytes, so U starts at 921600 and V at
  // 1152000. Negative sizes count as 0 here and are refused by the size check in
  // rx_write_picture_planes.
  const std::size_t luma = static_cast<std::size_t>(width > 0 ? width : 0) * static_cast<std::size_t>(height > 0 ? height : 0);
  const std::uint8_t* planes[3] = {i420, i420 + luma, i420 + luma + luma / 4};
  const int strides[3] = {width, width / 2, width / 2};
  return rx_write_picture_planes(h, aux, planes, strides, width, height, time_ns, tag, fps_num, fps_den);
}

bool rx_write_picture_planes(RxBlock* h, bool aux, const std::uint8_t* const planes[3], const int strides[3],
                             int width, int height, std::int64_t time_ns, std::uint32_t tag, int fps_num,
                             int fps_den) {
  if (!picture_size_ok(aux, width, height)) return false;
  const std::int64_t counter = rx_load(h->frame_counter);
  // Writes the slot after the newest one. With the counter at 4 the newest picture is in slot 1;
  // this call fills slot 2, the next slot 0, and only the third reaches slot 1 again.
  const int s = rx_slot_of(counter + 1);
  std::uint8_t* dst = rx_picture_slot(h, aux, s);
  for (int p = 0; p < 3; ++p) {
    const int w = p == 0 ? width : width / 2;
    const int rows = p == 0 ? height : height / 2;
    const std::uint8_t* src = planes[p];
    // Without row padding a plane is one copy. Otherwise rows are copied singly and the padding
    // dropped, so the slot is always tightly packed.
    if (strides[p] == w) {
      std::memcpy(dst, src, static_cast<std::size_t>(w) * rows);
      dst += static_cast<std::size_t>(w) * rows;
      continue;
    }
    for (int y = 0; y < rows; ++y, dst += w, src += strides[p]) std::memcpy(dst, src, static_cast<std::size_t>(w));
  }
  rx_store(h->slot_width[s], static_cast<std::int32_t>(width));
  rx_store(h->slot_height[s], static_cast<std::int32_t>(height));
  rx_store(h->slot_time_ns[s], time_ns);
  // The tag is a camera generation in the Aux block and a cue id in the main block.
  if (aux) {
    rx_store(h->slot_camera_generation[s], tag);
  } else {
    rx_store(h->slot_cue_id[s], tag);
  }
  rx_store(h->fps_num, static_cast<std::int32_t>(fps_num));
  rx_store(h->fps_den, static_cast<std::int32_t>(fps_den));
  rx_fence();
  rx_store(h->frame_counter, counter + 1);
  return true;
}

// Track -1 is ring 0, the only ring the Aux block has; 0 to 5 are the app-sound tracks. One call
// may write at most a whole ring, 96000 frames or two seconds, so it never overwrites its own
// samples.
bool rx_write_sound(RxBlock* h, bool aux, int track, const float* stereo, std::int64_t count,
                    std::int64_t first_time_ns) {
  if (count < 0 || count > kRxRingFrames || track < -1 || track >= kRxTrackCount || (aux && track != -1)) {
    return false;
  }
  float* ring = track < 0 ? rx_main_ring(h, aux) : rx_audio_ring(h, track);
  std::int64_t& written = track < 0 ? h->ring_written : h->track_written[track];
  std::int64_t& anchor_ns = track < 0 ? h->ring_anchor_ns : h->track_anchor_ns[track];
  std::int64_t& anchor_frame = track < 0 ? h->ring_anchor_frame : h->track_anchor_frame[track];
  const std::int64_t old = rx_load(written);
  std::int64_t pos = rx_ring_pos(old);
  std::int64_t done = 0;
  while (done < count) {
    // Splits the copy at the ring's end: from position 95000, 2000 frames go as 1000 up to the end
    // and 1000 from the start.
    const std::int64_t n = std::min(count - done, kRxRingFrames - pos);
    std::memcpy(ring + pos * 2, stereo + done * 2, static_cast<std::size_t>(n) * 8);
    done += n;
    pos = 0;
  }
  // The anchor ties frame number old, the first of this batch, to its time, so later frames can be
  // timed from it at the sample rate. It is stored before the count that announces the batch.
  rx_store(anchor_ns, first_time_ns);
  rx_store(anchor_frame, old);
  rx_fence();
  rx_store(written, old + count);
  return true;
}

// Names past the sixth are dropped and unused entries blanked; the count follows the names so that
// it never announces one not yet written.
void rx_write_tracks(RxBlock* h, const std::vector<std::string>& names) {
  const std::size_t n = std::min<std::size_t>(names.size(), kRxTrackCount);
  for (std::size_t t = 0; t < kRxTrackCount; ++t) put_text(h->track_names[t], t < n ? names[t] : std::string_view{});
  rx_fence();
  rx_store(h->track_count, static_cast<std::uint32_t>(n));
}

void rx_clear_tracks(RxBlock* h) { rx_store(h->track_count, 0u); }

// delay_seq is odd while the three fields change, so a reader can retry on an odd or changed
// value. A delay below 1 ms is stored with time 0.
void rx_write_feed_delay(RxBlock* h, std::int32_t round, std::int32_t delay_ms, std::int64_t now_ns) {
  rx_store(h->delay_seq, rx_load(h->delay_seq) + 1);
  rx_fence();
  rx_store(h->feed_round, round);
  rx_store(h->feed_delay_ms, delay_ms);
  rx_store(h->feed_delay_time_ns, delay_ms >= 1 ? now_ns : std::int64_t{0});
  rx_fence();
  rx_store(h->delay_seq, rx_load(h->delay_seq) + 1);
}

std::uint32_t rx_start_feed_number(RxBlock* h, bool has_picture) {
  // Stored ahead of the id, so a reader that sees the new feed number also sees whether that feed
  // has a picture.
  rx_store(h->feed_has_picture, has_picture ? 1u : 0u);
  rx_fence();
  std::uint32_t id = rx_load(h->feed_id) + 1;
  // Skips 0 when the number wraps after 4294967295.
  if (id == 0) id = 1;
  rx_store(h->feed_id, id);
  return id;
}

void rx_aux_feed_start(RxBlock* aux) { rx_store(aux->feed_state, 1u); }

void rx_aux_timeline_restart(RxBlock* aux) {
  // Keeps the drop to state 0 ahead of the session change, so the new session id does not appear
  // while the old timeline still reads as running.
  rx_store(aux->feed_state, 0u);
  rx_fence();
  std::atomic_ref<std::uint32_t>(aux->session_id).fetch_add(1);
  rx_store(aux->feed_state, 1u);
}

void rx_aux_feed_end(RxBlock* aux) {
  rx_store(aux->feed_state, 0u);
  rx_fence();
  std::atomic_ref<std::uint32_t>(aux->session_id).fetch_add(1);
}

void rx_camera_reset(RxBlock* aux) {
  rx_store(aux->camera_generation, 0u);
  rx_store(aux->camera_on, 0u);
  rx_store(aux->camera_time_ns, std::int64_t{0});
  // Clears the slot tags too, so pictures left in the slots no longer carry an earlier generation.
  for (auto& g : aux->slot_camera_generation) rx_store(g, 0u);
  rx_fence();
  rx_store(aux->camera_gate, 1u);
}

void rx_write_camera_state(RxBlock* aux, std::uint32_t generation, bool on, std::int64_t now_ns) {
  // A new generation is never seen as "on" with the old one's time; a refresh only renews the
  // time (and the on word) of the generation shown.
  if (generation != rx_load(aux->camera_generation)) {
    rx_store(aux->camera_on, 0u);
    rx_fence();
    rx_store(aux->camera_generation, generation);
  }
  rx_fence();
  rx_store(aux->camera_time_ns, now_ns);
  rx_fence();
  rx_store(aux->camera_on, on ? 1u : 0u);
  rx_fence();
  rx_store(aux->camera_gate, 1u);
}

// Widens each packet by 5 ms on both sides and joins it to the newest cue if the id matches and
// the padded ranges lie within 30 ms. Packets at 100-120 ms and 150-170 ms become 95-125 and
// 145-175, 20 ms apart, and merge into 95-175.
void rx_write_sound_cue(RxBlock* h, std::uint32_t id, std::int64_t packet_start_ns, std::int64_t packet_end_ns) {
  constexpr std::int64_t kPad = 5'000'000, kNear = 30'000'000;
  const std::int64_t start = packet_start_ns - kPad, end = packet_end_ns + kPad;
  const std::uint32_t count = rx_load(h->sound_cue_count);
  if (count != 0) {
    // The count is a running total, not the number of entries held: at 9 the newest entry is index
    // 0 and the next goes to index 1, replacing the oldest.
    const int e = static_cast<int>((count - 1) % kRxSoundCueEntries);
    const std::int64_t s0 = rx_load(h->sound_cue_start_ns[e]), e0 = rx_load(h->sound_cue_end_ns[e]);
    if (rx_load(h->sound_cue_id[e]) == id && s0 <= end + kNear && e0 >= start - kNear) {
      // Each store can only widen the range, so a reader that catches just one of them still gets
      // a range covering the old one.
      rx_store(h->sound_cue_end_ns[e], std::max(e0, end));
      rx_store(h->sound_cue_start_ns[e], std::min(s0, start));
      return;
    }
  }
  const int e = static_cast<int>(count % kRxSoundCueEntries);
  rx_store(h->sound_cue_end_ns[e], end);
  rx_store(h->sound_cue_id[e], id);
  rx_store(h->sound_cue_start_ns[e], start);
  rx_fence();
  rx_store(h->sound_cue_count, count + 1);
}

void rx_write_heartbeat(RxBlock* h, std::int64_t now_ns) { rx_store(h->heartbeat_ns, now_ns); }

// aux may be null, for when only the main block exists; it gets the heartbeat alone, while state
// and texts go to main.
void rx_write_status(RxBlock* main, RxBlock* aux, std::int64_t now_ns, std::uint32_t feed_state,
                     std::string_view line1, std::string_view line2, std::string_view source_name) {
  rx_store(main->heartbeat_ns, now_ns);
  if (aux) rx_store(aux->heartbeat_ns, now_ns);
  rx_store(main->feed_state, feed_state);
  put_text(main->status_line1, line1);
  put_text(main->status_line2, line2);
  put_text(main->source_name, source_name);
}

void rx_pc_changed(RxBlock* h) { rx_store(h->pc_generation, rx_load(h->pc_generation) + 1); }

}  // namespace kvbridge
