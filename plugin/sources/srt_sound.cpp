/*
 * Turns decoded sound frames into timed chunks of planar float. A frame is checked, brought to
 * float planes, given a local time by the timeline, written to its track's resampler, and whatever
 * the resampler can give is drained into the sink at once. A track gets its resampler from its
 * first usable frame, and a new one when the channel count or sample rate changes or the timeline
 * restarts. The class has no lock of its own, so calls must not overlap.
 */
#include "plugin/sources/srt_sound.h"

#include <cstring>
#include <new>

namespace kvsources {
namespace {

// Full scale maps to -1 up to just under 1: a 16-bit sample of 16384 becomes 0.5.
constexpr float k_s16_scale = 1.0f / 32768.0f;       // 2^-15
constexpr float k_s32_scale = 1.0f / 2147483648.0f;  // 2^-31

// The caller sizes each out[c] to at least `samples` beforehand; nothing is checked here. In
// stereo, channel 1 starts at in[1] and goes on with in[3], in[5].
template <typename Sample>
void deinterleave(const Sample* in, int channels, int samples, float scale, std::vector<float>* out) {
  for (int c = 0; c < channels; ++c) {
    float* dst = out[c].data();
    const Sample* src = in + c;
    for (int i = 0; i < samples; ++i, src += channels) dst[i] = static_cast<float>(*src) * scale;
  }
}

}  // namespace

// Both are kept as references, so the timeline and the sink must outlive this object.
SrtSoundOut::SrtSoundOut(SrtTimeline& timeline, SrtSoundSink& sink) : timeline_(timeline), sink_(sink) {}

SrtSoundOut::~SrtSoundOut() {
  // Tracks that were never set up, or were freed after a failed setup, are passed too, so
  // resampler_free has to accept them.
  for (Track& t : tracks_) kvcapture::resampler_free(t.r);
}

const kvcapture::Resampler* SrtSoundOut::resampler(int track) const {
  if (track < 0 || track >= k_srt_sound_tracks || !tracks_[track].in_use) return nullptr;
  return &tracks_[track].r;
}

bool SrtSoundOut::make_resampler(Track& t, int channels, int rate) {
  // Cleared first, so that every failure below leaves the track off; the next frame that gets that
  // far then tries again.
  t.in_use = false;
  // Output at the input's own rate: the timeline's rate alone decides how much input a second
  // of output takes.
  if (kvcapture::resampler_init(t.r, channels, rate, rate) != 0) return false;
  t.r.oversize_empties = true;
  for (int c = 0; c < channels; ++c) {
    // Buffers survive a remake and a failed setup, so only channels new to the track allocate. The
    // nothrow form gives null instead of an exception on the listener thread.
    if (!t.out[c]) t.out[c].reset(new (std::nothrow) float[k_srt_pull_max]);
    if (!t.out[c]) {
      kvcapture::resampler_free(t.r);
      return false;
    }
  }
  t.in_use = true;
  return true;
}

void SrtSoundOut::remake_resamplers() {
  for (int k = 0; k < k_srt_sound_tracks; ++k) {
    Track& t = tracks_[k];
    if (!t.in_use) continue;
    // Shape and counters are read before make_resampler, which sets the same object up anew. They
    // are put back afterwards so that the totals in the statistics keep counting.
    const int channels = t.r.channels, rate = t.r.rate;
    const std::int32_t gaps = t.r.gaps_filled, resets = t.r.resets, silent = t.r.backward_steps;
    if (!make_resampler(t, channels, rate)) continue;  // off until the next frame
    t.r.gaps_filled = gaps;
    t.r.resets = resets + 1;
    t.r.backward_steps = silent;
    copy_stats(k);
  }
}

void SrtSoundOut::delay_from(std::int64_t from, std::int64_t by) {
  for (Track& t : tracks_)
    if (t.in_use) kvcapture::resampler_delay_from(t.r, from, by);
}

void SrtSoundOut::copy_stats(int track) {
  const kvcapture::Resampler& r = tracks_[track].r;
  stats_.gaps_filled[track] = r.gaps_filled;
  stats_.last_residual_gap_ms[track] = r.last_residual / 1e6;
  stats_.resets[track] = r.resets;
}

void SrtSoundOut::srt_track_sound_out(int track, const SrtSoundFrame& f, std::int64_t sender_ns, std::int64_t now) {
  if (track < 0 || track >= k_srt_sound_tracks || f.channels < 1 || f.channels > kvcapture::k_resampler_max_channels ||
      f.sample_rate < 1 || f.samples < 1 || !f.data) {
    ++stats_.frames_dropped;
    return;
  }
  Track& t = tracks_[track];
  const float* planes[kvcapture::k_resampler_max_channels] = {};
  // A frame larger than the resampler's buffer is never appended (it only empties the buffer), so
  // its samples are not read: it is not converted either.
  const bool oversize = f.samples > kvcapture::k_resampler_buffer;
  switch (f.format) {
    case SrtSampleFormat::float_planar:
      for (int c = 0; c < f.channels; ++c) {
        planes[c] = static_cast<const float*>(f.data[c]);
        if (!planes[c]) {
          ++stats_.frames_dropped;
          return;
        }
      }
      break;
    case SrtSampleFormat::s16_interleaved:
    case SrtSampleFormat::s32_interleaved:
      // Tested before the oversize exit, so a frame without samples is dropped whatever its
      // length.
      if (!f.data[0]) {
        ++stats_.frames_dropped;
        return;
      }
      if (oversize) break;
      for (int c = 0; c < f.channels; ++c)
        if (t.convert[c].size() < static_cast<std::size_t>(f.samples)) t.convert[c].resize(static_cast<std::size_t>(f.samples));
      if (f.format == SrtSampleFormat::s16_interleaved)
        deinterleave(static_cast<const std::int16_t*>(f.data[0]), f.channels, f.samples, k_s16_scale, t.convert);
      else
        deinterleave(static_cast<const std::int32_t*>(f.data[0]), f.channels, f.samples, k_s32_scale, t.convert);
      for (int c = 0; c < f.channels; ++c) planes[c] = t.convert[c].data();
      break;
    case SrtSampleFormat::other:
      ++stats_.frames_dropped;
      return;
  }

  if (!t.in_use || t.r.channels != f.channels || t.r.rate != f.sample_rate) {
    if (!make_resampler(t, f.channels, f.sample_rate)) {
      ++stats_.frames_dropped;
      return;
    }
  }
  // Null planes are replaced by valid pointers. This has to follow make_resampler, which allocates
  // these buffers.
  if (oversize && !planes[0])
    for (int c = 0; c < f.channels; ++c) planes[c] = t.out[c].get();  // never read, see above

  // Frames of the warm-up are left out without counting as dropped. The resampler is already set
  // up by then, so the track shows as on with nothing written.
  if (!timeline_.started() || timeline_.warming()) return;
  const std::int64_t local = timeline_.timeline_to_local(sender_ns, now, true);
  // Zero is the timeline's answer for no usable local time, not a time.
  if (local == 0) {
    ++stats_.frames_dropped;
    return;
  }
  stats_.headroom_ms_sum += static_cast<double>(local - now) / 1e6;
  ++stats_.headroom_count;

  kvcapture::resampler_write(t.r, planes, f.samples, local, timeline_.rate());
  float* out[kvcapture::k_resampler_max_channels] = {};
  for (int c = 0; c < f.channels; ++c) out[c] = t.out[c].get();
  std::int64_t first = 0;
  // One write can yield several chunks, so reading goes on until nothing is left to give. Each
  // round overwrites the same buffers and sets `first` to that chunk's own start time, so the sink
  // must be done with the samples when it returns.
  for (int got; (got = kvcapture::resampler_read(t.r, out, k_srt_pull_max, first)) > 0;)
    sink_.sound_chunk(track, out, f.channels, got, f.sample_rate, first);
  copy_stats(track);
  ++stats_.frames_out;
}

}  // namespace kvsources
