#pragma once
// The feed blocks: the receiver's hand-over of the gaming PC's picture and sound to the OBS
// plug-in. The receiver creates them and is their only writer; the plug-in, the receiver's peek and
// its standalone playback read them. Both sides include this one header, so the layout is fixed
// here once and checked field by field at compile time.
//
// No lock spans the two processes: each value is published in a fixed write order with full
// fences, and readers check sequence words, counters and times (the rule functions below).
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <climits>

namespace kvbridge {

inline constexpr char kRxBlockPrefix[] = "Local\\KorvanelRx-";
inline constexpr char kRxAuxBlockPrefix[] = "Local\\KorvanelRxAux-";
inline constexpr char kDefaultReceiverName[] = "DoreZO";

inline constexpr std::uint32_t kRxMagic = 0x3158524B;  // "KRX1" as little-endian bytes
inline constexpr std::uint32_t kRxVersion = 1;
inline constexpr std::size_t kRxHeaderSize = 1304;
inline constexpr std::uint32_t kRxPictureOffset = 4096;
inline constexpr std::uint32_t kRxSlotCount = 3;
inline constexpr std::uint32_t kRxSampleRate = 48000;

inline constexpr std::size_t kRxMainSize = 42704896;
inline constexpr std::size_t kRxAuxSize = 4919296;
inline constexpr std::size_t kRxMainSlotSize = 12441600;  // 3840x2160 I420
inline constexpr std::size_t kRxAuxSlotSize = 1382400;    // 1280x720 I420
inline constexpr int kRxMaxWidth = 3840;
inline constexpr int kRxMaxHeight = 2160;
inline constexpr int kRxCameraWidth = 1280;
inline constexpr int kRxCameraHeight = 720;

inline constexpr std::size_t kRxMainRingOffset = 37328896;
inline constexpr std::size_t kRxAuxRingOffset = 4151296;
inline constexpr std::int64_t kRxRingFrames = 96000;
inline constexpr std::size_t kRxRingBytes = 768000;  // frames x 2 channels x 4 bytes
inline constexpr int kRxTrackCount = 6;
inline constexpr int kRxTrackNameSize = 48;
inline constexpr int kRxSoundCueEntries = 8;

// The request area (its fields and rules belong to the request channel).
struct RxRequest {
  std::uint32_t number;
  std::uint32_t kind;
  std::int64_t time_ns;
  char argument[64];
};
static_assert(sizeof(RxRequest) == 80);
static_assert(offsetof(RxRequest, number) == 0);
static_assert(offsetof(RxRequest, kind) == 4);
static_assert(offsetof(RxRequest, time_ns) == 8);
static_assert(offsetof(RxRequest, argument) == 16);

struct RxBlock {
  std::uint32_t magic;
  std::uint32_t version;
  std::uint32_t picture_offset;
  std::uint32_t slot_count;
  std::int64_t frame_counter;
  std::int64_t slot_time_ns[3];
  std::int32_t slot_width[3];
  std::int32_t slot_height[3];
  std::int32_t fps_num;
  std::int32_t fps_den;
  std::int64_t ring_written;
  std::int64_t ring_anchor_ns;
  std::int64_t ring_anchor_frame;
  std::uint32_t sample_rate;
  std::uint32_t feed_state;
  std::int64_t heartbeat_ns;
  char source_name[64];
  char status_line1[160];
  char status_line2[160];
  RxRequest request;
  std::uint32_t track_count;
  char track_names[6][48];
  std::uint32_t reserved_876;
  std::int64_t track_written[6];
  std::int64_t track_anchor_ns[6];
  std::int64_t track_anchor_frame[6];
  std::uint32_t session_id;
  std::uint32_t request_seq_present;
  std::uint32_t request_seq;
  std::uint32_t request_id;
  std::uint32_t pc_generation;
  std::uint32_t request_pc_generation;
  std::int32_t feed_delay_ms;
  std::int32_t feed_round;
  std::int64_t feed_delay_time_ns;
  std::uint32_t delay_seq;
  std::uint32_t feed_id;
  std::uint32_t feed_has_picture;
  std::uint32_t camera_gate;
  std::uint32_t camera_generation;
  std::uint32_t camera_on;
  std::uint32_t reserved_1088[2];
  std::int64_t camera_time_ns;
  std::uint32_t slot_camera_generation[3];
  std::uint32_t cue_marks;
  std::uint32_t slot_cue_id[3];
  std::uint32_t reserved_1132;
  std::uint32_t sound_cue_count;
  std::uint32_t reserved_1140;
  std::uint32_t sound_cue_id[8];
  std::int64_t sound_cue_start_ns[8];
  std::int64_t sound_cue_end_ns[8];
};

static_assert(sizeof(RxBlock) == kRxHeaderSize);
static_assert(offsetof(RxBlock, magic) == 0);
static_assert(offsetof(RxBlock, version) == 4);
static_assert(offsetof(RxBlock, picture_offset) == 8);
static_assert(offsetof(RxBlock, slot_count) == 12);
static_assert(offsetof(RxBlock, frame_counter) == 16);
static_assert(offsetof(RxBlock, slot_time_ns) == 24);
static_assert(offsetof(RxBlock, slot_width) == 48);
static_assert(offsetof(RxBlock, slot_height) == 60);
static_assert(offsetof(RxBlock, fps_num) == 72);
static_assert(offsetof(RxBlock, fps_den) == 76);
static_assert(offsetof(RxBlock, ring_written) == 80);
static_assert(offsetof(RxBlock, ring_anchor_ns) == 88);
static_assert(offsetof(RxBlock, ring_anchor_frame) == 96);
static_assert(offsetof(RxBlock, sample_rate) == 104);
static_assert(offsetof(RxBlock, feed_state) == 108);
static_assert(offsetof(RxBlock, heartbeat_ns) == 112);
static_assert(offsetof(RxBlock, source_name) == 120);
static_assert(offsetof(RxBlock, status_line1) == 184);
static_assert(offsetof(RxBlock, status_line2) == 344);
static_assert(offsetof(RxBlock, request) == 504);
static_assert(offsetof(RxBlock, track_count) == 584);
static_assert(offsetof(RxBlock, track_names) == 588);
static_assert(offsetof(RxBlock, reserved_876) == 876);
static_assert(offsetof(RxBlock, track_written) == 880);
static_assert(offsetof(RxBlock, track_anchor_ns) == 928);
static_assert(offsetof(RxBlock, track_anchor_frame) == 976);
static_assert(offsetof(RxBlock, session_id) == 1024);
static_assert(offsetof(RxBlock, request_seq_present) == 1028);
static_assert(offsetof(RxBlock, request_seq) == 1032);
static_assert(offsetof(RxBlock, request_id) == 1036);
static_assert(offsetof(RxBlock, pc_generation) == 1040);
static_assert(offsetof(RxBlock, request_pc_generation) == 1044);
static_assert(offsetof(RxBlock, feed_delay_ms) == 1048);
static_assert(offsetof(RxBlock, feed_round) == 1052);
static_assert(offsetof(RxBlock, feed_delay_time_ns) == 1056);
static_assert(offsetof(RxBlock, delay_seq) == 1064);
static_assert(offsetof(RxBlock, feed_id) == 1068);
static_assert(offsetof(RxBlock, feed_has_picture) == 1072);
static_assert(offsetof(RxBlock, camera_gate) == 1076);
static_assert(offsetof(RxBlock, camera_generation) == 1080);
static_assert(offsetof(RxBlock, camera_on) == 1084);
static_assert(offsetof(RxBlock, reserved_1088) == 1088);
static_assert(offsetof(RxBlock, camera_time_ns) == 1096);
static_assert(offsetof(RxBlock, slot_camera_generation) == 1104);
static_assert(offsetof(RxBlock, cue_marks) == 1116);
static_assert(offsetof(RxBlock, slot_cue_id) == 1120);
static_assert(offsetof(RxBlock, reserved_1132) == 1132);
static_assert(offsetof(RxBlock, sound_cue_count) == 1136);
static_assert(offsetof(RxBlock, reserved_1140) == 1140);
static_assert(offsetof(RxBlock, sound_cue_id) == 1144);
static_assert(offsetof(RxBlock, sound_cue_start_ns) == 1176);
static_assert(offsetof(RxBlock, sound_cue_end_ns) == 1240);

// Geometry checks: three slots and the rings fill each block exactly.
static_assert(kRxPictureOffset + kRxSlotCount * kRxMainSlotSize == kRxMainRingOffset);
static_assert(kRxMainRingOffset + 7 * kRxRingBytes == kRxMainSize);
static_assert(kRxPictureOffset + kRxSlotCount * kRxAuxSlotSize == kRxAuxRingOffset);
static_assert(kRxAuxRingOffset + kRxRingBytes == kRxAuxSize);
static_assert(kRxMainSlotSize == kRxMaxWidth * kRxMaxHeight * 3 / 2);
static_assert(kRxAuxSlotSize == kRxCameraWidth * kRxCameraHeight * 3 / 2);
static_assert(kRxRingBytes == kRxRingFrames * 8);

// --- shared-memory access ---
// Every word another process may be writing meanwhile is read and written whole through these.

template <typename T>
inline T rx_load(const T& field) {
  return std::atomic_ref<T>(const_cast<T&>(field)).load(std::memory_order_relaxed);
}
template <typename T>
inline void rx_store(T& field, T value) {
  std::atomic_ref<T>(field).store(value, std::memory_order_relaxed);
}
inline void rx_fence() { std::atomic_thread_fence(std::memory_order_seq_cst); }

// Slot and ring positions of counters read from the block: a negative counter (a garbled or
// hostile block) never becomes a negative index.
inline int rx_slot_of(std::int64_t counter) {
  const std::int64_t m = counter % static_cast<std::int64_t>(kRxSlotCount);
  return static_cast<int>(m < 0 ? m + kRxSlotCount : m);
}
inline std::int64_t rx_ring_pos(std::int64_t frame) {
  const std::int64_t m = frame % kRxRingFrames;
  return m < 0 ? m + kRxRingFrames : m;
}

// a - b for times and counters read from the block, saturated instead of overflowing.
inline std::int64_t rx_diff(std::int64_t a, std::int64_t b) {
  std::int64_t d = 0;
  if (__builtin_sub_overflow(a, b, &d)) return b < 0 ? INT64_MAX : INT64_MIN;
  return d;
}

inline std::size_t rx_block_size(bool aux) { return aux ? kRxAuxSize : kRxMainSize; }
inline std::size_t rx_slot_size(bool aux) { return aux ? kRxAuxSlotSize : kRxMainSlotSize; }

inline std::uint8_t* rx_picture_slot(RxBlock* h, bool aux, int slot) {
  return reinterpret_cast<std::uint8_t*>(h) + kRxPictureOffset + static_cast<std::size_t>(slot) * rx_slot_size(aux);
}
inline const std::uint8_t* rx_picture_slot(const RxBlock* h, bool aux, int slot) {
  return rx_picture_slot(const_cast<RxBlock*>(h), aux, slot);
}
// Ring 0 (game sound, or the Aux block's microphone) as interleaved stereo float frames.
inline float* rx_main_ring(RxBlock* h, bool aux) {
  return reinterpret_cast<float*>(reinterpret_cast<std::uint8_t*>(h) + (aux ? kRxAuxRingOffset : kRxMainRingOffset));
}
// App-sound track t's ring (main block only), t in 0..5.
inline float* rx_audio_ring(RxBlock* h, int t) {
  return reinterpret_cast<float*>(reinterpret_cast<std::uint8_t*>(h) + kRxMainRingOffset +
                                  static_cast<std::size_t>(t + 1) * kRxRingBytes);
}
inline const float* rx_audio_ring(const RxBlock* h, int t) { return rx_audio_ring(const_cast<RxBlock*>(h), t); }
inline const float* rx_main_ring(const RxBlock* h, bool aux) { return rx_main_ring(const_cast<RxBlock*>(h), aux); }

}  // namespace kvbridge
