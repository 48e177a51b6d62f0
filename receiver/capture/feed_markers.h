#pragma once
// Small readers of what the gaming PC's sender hides inside its media: the sync-cue SEI of the
// main picture, the camera generation SEI of the camera picture, the sound cue after an ADTS
// header, and the sender banner's card layout. All of them read untrusted packet bytes.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kvcapture {

// --- Annex B video ---

// Sync-cue id of one H.264 (or HEVC) access unit, from its SEI before the first picture unit; 0 none.
std::uint32_t find_sync_cue(const std::uint8_t* data, std::size_t size, bool is_hevc);
// One SEI NAL payload (after the NAL header): true and the cue id when it carries a valid cue.
bool parse_sync_cue_sei(const std::uint8_t* payload, std::size_t size, std::uint32_t& cue);

struct AccessUnitScan {
  bool idr = false;
  bool sps = false;
  bool pps = false;
  std::ptrdiff_t first_slice = -1;  // offset of the first slice unit's header byte, -1 none
  bool has_generation = false;      // a camera generation SEI before the first slice
  std::uint32_t generation = 0;
  int slices = 0;  // slice units (types 1 to 5): more than one lets the decoder split a picture
};
// The camera packet scanner: IDR, SPS, PPS, slices and the camera generation of one H.264 access unit.
AccessUnitScan scan_h264_access_unit(const std::uint8_t* data, std::size_t size);

// --- sound ---

// The sound cue of a game-sound packet (ADTS header skipped when present); 0 none.
std::uint32_t sound_cue_of_packet(const std::uint8_t* data, std::size_t size);

// --- sender banner ---

struct CardLayoutEntry {
  std::int32_t stream_index = 0;
  std::int32_t rate = 0;
  std::int32_t channels = 0;
  std::int32_t kind = 0;
};
struct CardLayout {
  std::int32_t version = 0;  // 0: empty layout
  CardLayoutEntry entries[8];
  std::int32_t count = 0;
};
inline constexpr std::int32_t k_card_kind_music = 4;
CardLayout parse_card_layout(std::string_view text);

// The receiver state's card-layout record: nine 16-byte entries, the first {version, count, 0, 0},
// then one {stream index, rate, channels, kind} per stream, each an int32 in this PC's byte order.
using CardLayoutRecord = std::array<std::array<char, 16>, 9>;
CardLayoutRecord card_layout_record(const CardLayout& layout);
// A layout that names one music stream is kept only when that stream is the feed's one decoded
// app track, named "Music"; any other layout is kept as it stands.
bool card_layout_publishable(const CardLayout& layout, const std::vector<std::string>& track_names,
                             std::size_t app_streams, bool app_stream_decoded);

inline constexpr std::string_view k_sender_banner = "Korvanel Sender";
inline constexpr std::string_view k_card_layout_marker = "; card-layout=";
// The banner's "srt-ms" value when the banner is well formed and the value lies in 80..4000; else 0.
int banner_latency_hint(std::string_view banner);

// --- pictures and sound ---

// The demuxers a feed may be opened with: MPEG-TS, and Matroska from senders that use it.
inline constexpr const char* k_feed_formats = "mpegts,matroska,webm";

inline constexpr int k_max_picture_width = 3840;
inline constexpr int k_max_picture_height = 2160;
// Both positive and even, at most 3840x2160.
bool frame_size_ok(int width, int height);
// A picture stream's size as its header declares it: at most 3840x2160 (0, not known yet, passes;
// its pictures still meet `frame_size_ok` one by one).
bool picture_stream_size_ok(int width, int height);

// Fades sound in after a restart mute: silent before mute_end_ns, linear over the next 200 ms.
// `right` may equal `left` (a mono buffer is scaled once).
void restart_mute_ramp(float* left, float* right, int count, std::int64_t first_ns, int rate,
                       std::int64_t mute_end_ns);

// 1 with a main picture, else 2 with game sound only, else 0.
int audio_pick(int main_picture_index, int game_sound_index);
// The time by which the first picture is due: 0 for a sound-only feed, else now + 0.6 s.
double start_delay(double now, bool sound_only);

}  // namespace kvcapture
