#pragma once
// The receiver's side of the feed blocks: making them, and the write order of every value it
// publishes. Each writer function keeps one order; no field has two concurrent writers.
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors.h"
#include "platform/named_objects.h"
#include "receiver/bridge/rx_block.h"

namespace kvbridge {

// One open feed block: the mapping and its header (the start of the view).
struct RxMapping {
  kvos::SharedMapping mapping;
  RxBlock* header = nullptr;
  bool aux = false;
  bool valid() const { return header != nullptr; }
};

// "Local\KorvanelRx-" or "Local\KorvanelRxAux-" + the receiver name.
std::string rx_block_name(std::string_view receiver_name, bool aux);

// With `create`: makes the block owner-only, read/write, of its size (a block a live receiver
// still holds is taken as it is, its bytes beyond the header kept) and writes a fresh header.
// Without: maps an existing block read-only; one smaller than its layout is refused.
bool open_rx_mapping(RxMapping& holder, std::string_view receiver_name, bool create, bool aux,
                     kvos::ErrorCode* error = nullptr);

// Clears the header and writes its fixed words; the new non-zero session id goes last, after a
// fence, so a reader that sees it sees a complete header.
void rx_block_init(RxBlock* h, bool aux, std::int64_t now_ns);
// A random non-zero 32-bit number.
std::uint32_t rx_new_session_id();

// Start-up's making of both blocks, main first. The main block's failure prints
// "shared memory failed (%lu)" and gives false (the receiver then stops); the Aux block's prints
// "Shared memory for Camera and Mic could not start" and leaves `aux` empty. The Aux block's
// camera words are reset (no camera picture shows until a state arrives); handing its header to
// the camera-state handler is the caller's.
bool create_feed_blocks(RxMapping& main, RxMapping& aux, std::string_view receiver_name);

// --- write orders ---

// The main block's picture writers (the feed loop and the Be Right Back slate) take this lock across
// the slot write and the counter store, so two of them never write the same slot or skip a step.
// Taken before the receiver state lock, never while holding it.
std::mutex& rx_picture_writer_lock();

// Slot (frame_counter + 1) mod 3: the picture, its size, time and tag (the sync cue id in the
// main block, the camera generation in the Aux block), the frame rate; fence; frame_counter + 1.
// Refused (false): a size that is not even, is 0, or exceeds 3840x2160; in the Aux block anything
// but 1280x720.
bool rx_write_picture(RxBlock* h, bool aux, const std::uint8_t* i420, int width, int height,
                      std::int64_t time_ns, std::uint32_t tag, int fps_num, int fps_den);
// The same from three planes with their line sizes (a decoder's picture), copied row by row.
bool rx_write_picture_planes(RxBlock* h, bool aux, const std::uint8_t* const planes[3], const int strides[3],
                             int width, int height, std::int64_t time_ns, std::uint32_t tag, int fps_num,
                             int fps_den);

// Frames at ring position written onward, then the anchor (time of the first of them, old
// counter); fence; counter + count. track -1 is ring 0 (game, or the Aux block's microphone);
// 0..5 the main block's app-sound tracks. At most one ring's worth of frames at once.
bool rx_write_sound(RxBlock* h, bool aux, int track, const float* stereo, std::int64_t count,
                    std::int64_t first_time_ns);

// Feed start: the names (at most 6, each clipped to 47 bytes); fence; the count. Feed end: count 0.
void rx_write_tracks(RxBlock* h, const std::vector<std::string>& names);
void rx_clear_tracks(RxBlock* h);

// Inside delay_seq: round, delay and its time (now when the delay is 1 or more, else 0).
void rx_write_feed_delay(RxBlock* h, std::int32_t round, std::int32_t delay_ms, std::int64_t now_ns);

// feed_has_picture; fence; feed_id + 1 (0 skipped). Gives the new feed number.
std::uint32_t rx_start_feed_number(RxBlock* h, bool has_picture);

// The Aux block's feed state around feed start, timeline restart and feed end.
void rx_aux_feed_start(RxBlock* aux);
void rx_aux_timeline_restart(RxBlock* aux);
void rx_aux_feed_end(RxBlock* aux);

// Camera words cleared; fence; camera_gate 1: no camera picture shows until a state arrives.
void rx_camera_reset(RxBlock* aux);
// A camera state from the gaming PC (the caller holds the camera-state lock): on 0 first when the
// generation changes, then the generation, the time, the on word and the present word (1076),
// each behind a full fence.
void rx_write_camera_state(RxBlock* aux, std::uint32_t generation, bool on, std::int64_t now_ns);

// A sync cue in the game sound: widens the newest entry when it is the same cue and near, else
// takes the next of the eight entries.
void rx_write_sound_cue(RxBlock* h, std::uint32_t id, std::int64_t start_ns, std::int64_t end_ns);

void rx_write_heartbeat(RxBlock* h, std::int64_t now_ns);
// The status monitor's write: main heartbeat, copied to the Aux block, then state and texts.
void rx_write_status(RxBlock* main, RxBlock* aux, std::int64_t now_ns, std::uint32_t feed_state,
                     std::string_view line1, std::string_view line2, std::string_view source_name);

// The active gaming PC changed.
void rx_pc_changed(RxBlock* h);

}  // namespace kvbridge
