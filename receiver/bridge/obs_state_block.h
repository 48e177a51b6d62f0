#pragma once
// The live-state block "Local\KorvanelObs": what OBS is doing, written by the OBS plug-in and read
// by the receiver. Both sides include this header, so the layout is fixed here and checked field by
// field at compile time.
//
// Two independent sequence words guard it: `live_seq` for the live state (raised by one before and
// after the fields) and `result_seq` for request results (bit 0 set before, then raised by one).
// Readers copy between two reads of a word and retry while it is odd or changed. Fields written
// without a window (scene name, has-flags, transition ends) may be seen torn for a moment.
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace kvbridge {

inline constexpr char kObsStateBlockName[] = "Local\\KorvanelObs";
inline constexpr std::uint32_t kObsStateMagic = 0x3153424F;  // "OBS1" as little-endian bytes
inline constexpr std::uint32_t kObsStateVersion = 11;
inline constexpr std::uint32_t kObsStateClearingVersion = 6;
inline constexpr std::uint32_t kObsStateMinVersion = 5;
inline constexpr std::uint32_t kObsStateValueVersion = 10;  // result_value exists from this version
inline constexpr std::size_t kObsStateBlockSize = 864;
inline constexpr int kObsDestinationCount = 6;
// A publish time older than this (or further ahead than kObsStateMaxAheadNs) means OBS is not answering.
inline constexpr std::uint64_t kObsStateFreshNs = 3'000'000'000ull;
inline constexpr std::uint64_t kObsStateMaxAheadNs = 1'000'000'000ull;

// Values of `state`.
enum ObsLiveState : std::uint32_t {
  kObsStateClear = 1,
  kObsStateNotEligible = 4,
  kObsStateOnAir = 5,
  kObsStateStarting = 6,
  kObsStateReconnecting = 7,
};

// Bits of `program_flags`.
inline constexpr std::uint32_t kProgramIncomplete = 1;
inline constexpr std::uint32_t kProgramAlways = 2;
inline constexpr std::uint32_t kProgramCardPicture = 4;

// Request answer codes, shared with the request area.
inline constexpr std::int32_t kResultRefused = 0;
inline constexpr std::int32_t kResultDone = 1;
inline constexpr std::int32_t kResultRetry = 2;

struct ObsDestination {
  char name[49];  // at most 48 characters, byte 48 always NUL
  std::uint8_t active;
  std::uint8_t has_status;
  std::uint8_t reserved;
};
static_assert(sizeof(ObsDestination) == 52);

struct ObsStateBlock {
  std::uint32_t magic;
  std::uint32_t version;
  std::uint64_t publish_ns;
  std::int32_t streaming;
  std::int32_t recording;
  std::int32_t reconnecting;
  std::uint32_t reserved_28;
  std::uint64_t streaming_since_ns;
  char service_name[32];
  std::uint32_t live_seq;
  std::uint32_t result_counter;
  std::int32_t result_ok;
  char result_text[96];
  char scene_name[64];
  std::int32_t program_has_gaming_pc;
  std::int32_t program_has_dongle;
  std::int32_t visible_game_picture;  // 1 Gaming PC, else 2 dongle, else 0
  std::int32_t further_outputs;
  std::int32_t further_outputs_active;
  std::uint32_t result_seq;
  std::uint32_t result_session_id;
  std::uint32_t result_request_id;
  std::int32_t result_code;
  char platform_status[160];
  std::int32_t destination_count;
  ObsDestination destinations[kObsDestinationCount];
  std::int32_t scene_has_camera;
  std::int64_t stream_transition_end_ns;
  std::int64_t recording_transition_end_ns;
  std::uint32_t program_hash;
  std::int32_t rec_has_gaming_pc;
  std::int32_t rec_has_dongle;
  std::int32_t rec_gaming_pc_visible;
  std::int32_t rec_dongle_visible;
  std::int32_t rec_card_visible;
  std::uint32_t program_flags;
  std::uint32_t reserved_804;
  std::uint64_t state_stamp_ns;
  std::uint32_t state;
  std::uint32_t binding_generation;
  std::uint64_t result_value;
  std::int64_t disk_check_ns;
  std::int32_t system_drive;
  std::int32_t system_free_tenths;
  std::int32_t system_size_tenths;
  std::int32_t recording_drive;
  std::int32_t recording_free_tenths;
  std::int32_t recording_size_tenths;
};

static_assert(sizeof(ObsStateBlock) == kObsStateBlockSize);
static_assert(offsetof(ObsStateBlock, magic) == 0);
static_assert(offsetof(ObsStateBlock, version) == 4);
static_assert(offsetof(ObsStateBlock, publish_ns) == 8);
static_assert(offsetof(ObsStateBlock, streaming) == 16);
static_assert(offsetof(ObsStateBlock, recording) == 20);
static_assert(offsetof(ObsStateBlock, reconnecting) == 24);
static_assert(offsetof(ObsStateBlock, reserved_28) == 28);
static_assert(offsetof(ObsStateBlock, streaming_since_ns) == 32);
static_assert(offsetof(ObsStateBlock, service_name) == 40);
static_assert(offsetof(ObsStateBlock, live_seq) == 72);
static_assert(offsetof(ObsStateBlock, result_counter) == 76);
static_assert(offsetof(ObsStateBlock, result_ok) == 80);
static_assert(offsetof(ObsStateBlock, result_text) == 84);
static_assert(offsetof(ObsStateBlock, scene_name) == 180);
static_assert(offsetof(ObsStateBlock, program_has_gaming_pc) == 244);
static_assert(offsetof(ObsStateBlock, program_has_dongle) == 248);
static_assert(offsetof(ObsStateBlock, visible_game_picture) == 252);
static_assert(offsetof(ObsStateBlock, further_outputs) == 256);
static_assert(offsetof(ObsStateBlock, further_outputs_active) == 260);
static_assert(offsetof(ObsStateBlock, result_seq) == 264);
static_assert(offsetof(ObsStateBlock, result_session_id) == 268);
static_assert(offsetof(ObsStateBlock, result_request_id) == 272);
static_assert(offsetof(ObsStateBlock, result_code) == 276);
static_assert(offsetof(ObsStateBlock, platform_status) == 280);
static_assert(offsetof(ObsStateBlock, destination_count) == 440);
static_assert(offsetof(ObsStateBlock, destinations) == 444);
static_assert(offsetof(ObsStateBlock, scene_has_camera) == 756);
static_assert(offsetof(ObsStateBlock, stream_transition_end_ns) == 760);
static_assert(offsetof(ObsStateBlock, recording_transition_end_ns) == 768);
static_assert(offsetof(ObsStateBlock, program_hash) == 776);
static_assert(offsetof(ObsStateBlock, rec_has_gaming_pc) == 780);
static_assert(offsetof(ObsStateBlock, rec_has_dongle) == 784);
static_assert(offsetof(ObsStateBlock, rec_gaming_pc_visible) == 788);
static_assert(offsetof(ObsStateBlock, rec_dongle_visible) == 792);
static_assert(offsetof(ObsStateBlock, rec_card_visible) == 796);
static_assert(offsetof(ObsStateBlock, program_flags) == 800);
static_assert(offsetof(ObsStateBlock, reserved_804) == 804);
static_assert(offsetof(ObsStateBlock, state_stamp_ns) == 808);
static_assert(offsetof(ObsStateBlock, state) == 816);
static_assert(offsetof(ObsStateBlock, binding_generation) == 820);
static_assert(offsetof(ObsStateBlock, result_value) == 824);
static_assert(offsetof(ObsStateBlock, disk_check_ns) == 832);
static_assert(offsetof(ObsStateBlock, system_drive) == 840);
static_assert(offsetof(ObsStateBlock, system_free_tenths) == 844);
static_assert(offsetof(ObsStateBlock, system_size_tenths) == 848);
static_assert(offsetof(ObsStateBlock, recording_drive) == 852);
static_assert(offsetof(ObsStateBlock, recording_free_tenths) == 856);
static_assert(offsetof(ObsStateBlock, recording_size_tenths) == 860);

// The block's words are shared with another process; every access to a sequence word or a value
// the other side checks goes through these (loads acquire, stores release).
inline std::uint32_t obs_load32(const std::uint32_t& word) {
  return std::atomic_ref<const std::uint32_t>(word).load(std::memory_order_acquire);
}
inline void obs_store32(std::uint32_t& word, std::uint32_t value) {
  std::atomic_ref<std::uint32_t>(word).store(value, std::memory_order_release);
}
inline std::uint64_t obs_load64(const std::uint64_t& word) {
  return std::atomic_ref<const std::uint64_t>(word).load(std::memory_order_acquire);
}
inline void obs_store64(std::uint64_t& word, std::uint64_t value) {
  std::atomic_ref<std::uint64_t>(word).store(value, std::memory_order_release);
}

// Live sequence window: odd while the fields change.
inline void live_window_open(ObsStateBlock& b) {
  obs_store32(b.live_seq, obs_load32(b.live_seq) + 1);
  std::atomic_thread_fence(std::memory_order_seq_cst);
}
inline void live_window_close(ObsStateBlock& b) {
  std::atomic_thread_fence(std::memory_order_seq_cst);
  obs_store32(b.live_seq, obs_load32(b.live_seq) + 1);
}
// Result sequence window: bit 0 set while the fields change. Setting the bit (rather than adding)
// keeps the word odd inside the window even when an earlier writer left it odd.
inline void result_window_open(ObsStateBlock& b) {
  obs_store32(b.result_seq, obs_load32(b.result_seq) | 1u);
  std::atomic_thread_fence(std::memory_order_seq_cst);
}
inline void result_window_close(ObsStateBlock& b) {
  std::atomic_thread_fence(std::memory_order_seq_cst);
  obs_store32(b.result_seq, obs_load32(b.result_seq) + 1);
}

// Why OBS counts as not idle when no fresh live state can be read from the block: OBS has not
// published one yet (it is still starting) or has stopped publishing.
inline constexpr const char* kObsStateUnknown = "OBS state unknown";

// True when a publish time says a live OBS wrote the block recently.
inline bool obs_publish_fresh(std::uint64_t publish_ns, std::uint64_t now_ns) {
  if (publish_ns == 0) return false;
  if (publish_ns > now_ns) return publish_ns - now_ns <= kObsStateMaxAheadNs;
  return now_ns - publish_ns <= kObsStateFreshNs;
}

}  // namespace kvbridge
