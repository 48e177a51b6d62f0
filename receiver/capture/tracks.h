#pragma once
// Which of a feed's streams are recorded, replayed and clipped, in which order and under which names.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "receiver/capture/ffmpeg.h"

namespace kvcapture {

enum StreamRole : int { role_none = 0, role_camera = 1, role_mic = 2 };

// MPEG-TS program ids of the sender's camera and microphone streams.
inline constexpr int k_camera_pid = 0x1E00;
inline constexpr int k_mic_pid = 0x1E01;
// Sound tracks other than the mic; the capture object keeps per-track state for at most this many
// tracks in all.
inline constexpr int k_max_sound_tracks = 7;
inline constexpr std::size_t k_max_tracks = 10;

struct Track {
  std::uint32_t stream_index = 0;
  AVRational time_base{0, 1};
  std::shared_ptr<const AVCodecParameters> codecpar;  // a private copy, freed with the last holder
  std::string name;                                   // empty for the main video
  bool camera = false;
};

struct Session {
  std::vector<Track> tracks;
};

using SessionPtr = std::shared_ptr<const Session>;

int stream_role(const AVFormatContext& input, const AVStream& stream, decltype(&::av_dict_get) dict_get);

// The session of an opened, probed input, or empty when the feed does not qualify for recording.
// `announced` names the sound streams from the second one on.
SessionPtr source_tracks(const FF& ff, const AVFormatContext& input, int video_index,
                         const std::vector<std::string>& announced);

}  // namespace kvcapture
