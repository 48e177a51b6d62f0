#pragma once
// The music check's ears: while it listens, up to six sources and six of OBS's mix tracks are
// tapped, and each tap reduces its sound to a loudness envelope of one value per millisecond in a
// ring of 16,384 ms. No samples are kept; the phase measurement reads 1,400 ms windows.
//
// The taps run on OBS's audio thread and only add to running sums under the capture lock; the
// start, stop and window reads run on OBS's UI thread.
#include <obs.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "plugin/audio/obs_clock.h"

namespace kvmusic {

inline constexpr int kRingMs = 16384;
inline constexpr int kRingWindowMax = 16284;
inline constexpr int kWindowMs = 1400;
inline constexpr int kSlots = 6;
inline constexpr int kTracks = 6;
inline constexpr int kRings = kSlots + kTracks;  // 0-5 source slots, 6-11 mix tracks 1-6

struct EnvelopeRing {
  float values[kRingMs];
  std::int64_t oldest_ms;
  std::int64_t current_ms;  // 0: empty
  std::int64_t gap_ms;      // the latest jump forward, 0: none
  double sum;
  std::uint32_t count;
  std::uint64_t frames, muted_frames;
  std::uint32_t non_finite, restarts;
  float peak;
};

// One packet of planar float sound into the ring (at most 8 channels are read).
void envelope_ring_add(EnvelopeRing& ring, const float* const* planes, int channels, std::uint32_t frames,
                       std::uint64_t timestamp_ns, std::uint32_t rate, bool muted);
// Milliseconds end-length .. end-1; false when any of them is not there or follows a gap.
bool envelope_ring_window(const EnvelopeRing& ring, std::int64_t end_ms, int length, float* out);

// The plug-in's one capture.
class MusicCapture {
 public:
  // Taps the sources of the slot UUIDs (at most six; a UUID tapped by an earlier slot is skipped)
  // and the mix tracks of `track_mask` for `seconds` (1-120, else 120); the number of taps.
  int start(const std::string* uuids, int count, std::uint32_t track_mask, int seconds);
  void stop();
  bool running();
  // True (and the capture stopped) once its time is over.
  bool life_over(std::uint64_t now_ns);
  // A 1,400 ms window ending at `end_ms` of a ring that has seen sound and has not moved on by
  // more than 300 ms past the window.
  bool recent_window(int ring, std::int64_t end_ms, float* out);
  bool window(int ring, std::int64_t end_ms, int length, float* out);
  // A source tap's block on OBS's clock: a source may stamp its sound on a timeline of its own.
  std::uint64_t obs_time(int slot, std::uint64_t timestamp_ns, std::uint32_t frames, std::uint64_t now_ns);
  // The taps, as OBS calls them (exposed for tests).
  void feed(int ring, const float* const* planes, std::uint32_t frames, std::uint64_t timestamp_ns, bool muted);
  // Which slots got a tap (bit i for slot i) and which tracks (bit n-1 for track n).
  std::uint32_t tapped_slots() const { return tapped_slots_; }
  std::uint32_t tapped_tracks() const { return tapped_tracks_; }
  // For tests: run without OBS, with the given format.
  void start_detached(std::uint32_t rate, int channels, int seconds, std::uint64_t now_ns);
  EnvelopeRing* ring_for_test(int ring);

 private:
  std::mutex lock_;
  bool running_ = false;
  std::uint64_t end_ns_ = 0;
  std::uint32_t rate_ = 0;
  int channels_ = 0;
  std::unique_ptr<EnvelopeRing[]> rings_;
  kvaudio::SourceClock clocks_[kSlots];
  obs_weak_source_t* weak_[kSlots] = {};
  std::string uuids_[kSlots];
  std::uint32_t tapped_slots_ = 0, tapped_tracks_ = 0;
};
MusicCapture& music_capture();

}  // namespace kvmusic
