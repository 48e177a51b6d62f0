#pragma once
// The plug-in's own SRT source: the gaming PC connects over SRT to a port of this PC and sends an
// MPEG-TS stream (one picture, up to six sound tracks). `korvanel_source` shows the picture (and
// optionally one track), `korvanel_audio_track` plays one further track. All sources of one port
// share one port receiver (listener, connection, decoding, beacon and statistics threads), which
// lives while a source names the port.
#include <cstdint>
#include <string>
#include <vector>

namespace kvsources {

inline constexpr char kSrtSourceId[] = "korvanel_source";
inline constexpr char kSrtTrackSourceId[] = "korvanel_audio_track";
inline constexpr int kSrtDefaultPort = 9000;

// What the port receivers take from the plug-in's windows library, which this one cannot link: the
// slate painter (BGRA 1280x720, false when it cannot paint) and the test report. The module sets
// them at load; without them no slate is shown and the control file's report is logged as not
// available.
struct SrtSourceHooks {
  bool (*slate)(const char* title, const char* line, std::vector<std::uint8_t>* bgra) = nullptr;
  void (*report)() = nullptr;
};
void set_srt_source_hooks(const SrtSourceHooks* hooks);

// Registers the two source types (once per process) and the plug-in's SRT hooks of the control
// path (sources.add, the track check).
void register_srt_sources();

// The packet loop of one connection (demux, decode, sender timeline, picture queue) over a recorded
// MPEG-TS file read as fast as it goes, nothing handed to OBS: what it decoded. False when the file
// cannot be opened or holds nothing decodable. For the benchmark.
struct SrtLoopFigures {
  long pictures = 0;      // decoded
  long sound_frames = 0;  // placed on the timeline
  bool video = false;     // a picture stream was taken
  int sound_tracks = 0;   // sound streams taken (at most six)
  long unshown = 0;       // decoded pictures in a pixel format the picture output drops
};
// `hw_decode` is the source's "Hardware decoding (GPU)" setting.
bool srt_packet_loop_file(const std::string& path, SrtLoopFigures* out, bool hw_decode = true);

// The OBS picture format (`video_format`) a decoded picture of FFmpeg's pixel format `av_format`
// goes out as: 8-bit 4:2:0 planar as I420, NV12 as NV12; 0 (none) for every other format, whose
// pictures are not shown.
int srt_obs_video_format(int av_format);

// The number of port receivers alive (for the statistics of the control path and tests).
int srt_receiver_count();

}  // namespace kvsources
