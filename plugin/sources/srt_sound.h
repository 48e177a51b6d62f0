#pragma once
// The SRT source's sound output: each decoded sound frame of a track is placed on the local time
// line the sender timeline gives, through the track's own resampler (faded silence for missing
// packets, the timeline's rate absorbing the drift between the two PCs' clocks, output at the
// stream's own sample rate), and handed on in chunks of at most 4,096 samples. Runs on the port's
// listener thread; only the sink's own output may take a lock.
#include <cstdint>
#include <memory>
#include <vector>

#include "plugin/sources/srt_timeline.h"
#include "receiver/timing/resampler.h"

namespace kvsources {

inline constexpr int k_srt_sound_tracks = 6;
inline constexpr int k_srt_pull_max = 4096;  // output samples per chunk

// The sample layouts a decoder hands over; anything else is dropped.
enum class SrtSampleFormat { float_planar, s16_interleaved, s32_interleaved, other };

// One decoded sound frame, borrowed for the call.
struct SrtSoundFrame {
  SrtSampleFormat format = SrtSampleFormat::other;
  int channels = 0;
  int sample_rate = 0;
  int samples = 0;                    // per channel
  const void* const* data = nullptr;  // one plane per channel, or the interleaved samples in data[0]
};

// Where a track's output goes: the OBS source attached to the track (an OBS audio packet, planar
// float, the channel count as speaker layout) and the lip sync recorder. Called on the listener
// thread with chunks the caller owns until the call returns.
class SrtSoundSink {
 public:
  virtual ~SrtSoundSink() = default;
  virtual void sound_chunk(int track, const float* const* planes, int channels, int frames, int sample_rate,
                           std::int64_t local_ns) = 0;
};

// What the statistics line reads of the sound output.
struct SrtSoundStats {
  double headroom_ms_sum = 0;     // local time - now of every frame placed
  std::int64_t headroom_count = 0;
  std::int64_t frames_out = 0;    // frames that reached a resampler
  std::int64_t frames_dropped = 0;  // bad shape, unknown format, no track, no local time
  std::int32_t gaps_filled[k_srt_sound_tracks] = {};
  double last_residual_gap_ms[k_srt_sound_tracks] = {};
  std::int32_t resets[k_srt_sound_tracks] = {};
};

class SrtSoundOut {
 public:
  SrtSoundOut(SrtTimeline& timeline, SrtSoundSink& sink);
  ~SrtSoundOut();
  SrtSoundOut(const SrtSoundOut&) = delete;
  SrtSoundOut& operator=(const SrtSoundOut&) = delete;

  // Every decoded sound frame of track 0..5, with its time stamp on the sender's clock.
  void srt_track_sound_out(int track, const SrtSoundFrame& frame, std::int64_t sender_ns, std::int64_t now);
  // A timeline restart: each track in use gets a fresh resampler of its shape, a reset counted.
  void remake_resamplers();
  // The whole clock moved `by` later at local time `from`: each track's held sound of that time
  // and later goes `by` later with it (what OBS has been handed keeps its times).
  void delay_from(std::int64_t from, std::int64_t by);

  const SrtSoundStats& stats() const { return stats_; }
  // The track's resampler, or null while the track is off.
  const kvcapture::Resampler* resampler(int track) const;

 private:
  struct Track {
    kvcapture::Resampler r;
    bool in_use = false;
    std::vector<float> convert[kvcapture::k_resampler_max_channels];  // grown, never shrunk
    std::unique_ptr<float[]> out[kvcapture::k_resampler_max_channels];
  };
  bool make_resampler(Track& t, int channels, int rate);
  void copy_stats(int track);

  SrtTimeline& timeline_;
  SrtSoundSink& sink_;
  Track tracks_[k_srt_sound_tracks];
  SrtSoundStats stats_;
};

}  // namespace kvsources
