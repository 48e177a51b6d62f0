#pragma once
// Sound as such on the control path: OBS's monitoring device ("monitor.get", "monitor.set"), and
// the two streams a connection turns into: "listen" (OBS's stream mix as 48 kHz signed 16-bit
// stereo, at most the newest 250 ms a round, 60 s a request) and "return" (the sounds flagged for
// return, summed at their own timestamps and sent 30 ms behind the present as KVRA packets of
// 10 ms on OBS's clock, with a keep-alive each second when nothing else goes out).
#include <obs.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "plugin/audio/obs_clock.h"
#include "plugin/core/ctl_listener.h"

namespace kvaudio {

inline constexpr std::size_t kListenRingBytes = 192000;  // 1 s of 48 kHz s16 stereo
inline constexpr std::size_t kListenRoundBytes = 48000;  // 250 ms
inline constexpr std::int64_t kListenMaxNs = 60'000'000'000ll;
inline constexpr int kReturnRing = 96000;
inline constexpr int kReturnCaptures = 16;
inline constexpr std::int64_t kReturnBehindNs = 30'000'000ll;
inline constexpr std::size_t kReturnHeader = 16;

// --- monitoring device ---
std::string monitor_get();
// The "monitor.set" line: OBS's monitoring moved and the profile's [Audio] keys written.
std::string monitor_set(std::string_view line);

// --- listen ---
// The ring that OBS's mix callback fills (s16 stereo bytes); the newest 250 ms is taken per round.
void listen_ring_reset();
void listen_ring_write(const std::uint8_t* bytes, std::size_t size);
// Copies the newest min(fill, 48000) bytes (whole frames) into `out` and empties the fill.
std::size_t listen_ring_take(std::uint8_t* out);
// Listen streams that run now, and whether the mix callback is registered.
int listen_count();
bool listen_callback_registered();
// Runs the listen stream on the connection until it ends (`max_ns`: how long a request may last).
void listen_start(kvplugin::CtlConn& conn, std::int64_t max_ns = kListenMaxNs);

// --- return ---
// A float sample as signed 16-bit: clipped, rounded to the nearest (halves to even).
std::int16_t return_sample(float x);

struct ReturnMix {
  int rate = 48000;
  bool started = false;
  std::int64_t base_ns = 0;
  std::int64_t read_pos = 0;
  float left[kReturnRing] = {};
  float right[kReturnRing] = {};
  // Each captured source's placement on OBS's clock, by source (the last used one is taken over
  // when a seventeenth comes).
  struct Placement {
    const void* source = nullptr;
    SourceClock clock;
  };
  Placement placements[kReturnCaptures];
  int next_placement = 0;
  void reset(int new_rate);
  // The OBS time of a block `source` handed with its own stamp, seen at `now_ns`.
  std::int64_t obs_time(const void* source, std::int64_t stamp, int frames, std::int64_t now_ns);
  // Adds a block at its timestamp, scaled by `volume` (right may be the left plane again).
  void add(std::int64_t timestamp_ns, const float* l, const float* r, int frames, float volume);
  // Takes up to `max_frames` frames that lie 30 ms or more behind `now_ns` into `frames_out`
  // (interleaved s16) and gives their count; `packet_ns` gets the first frame's time.
  int drain(std::int64_t now_ns, int max_frames, std::int16_t* frames_out, std::int64_t* packet_ns);
};

// Writes a KVRA packet header (magic, time, count) into 16 bytes.
void return_packet_header(std::uint8_t* out, std::int64_t time_ns, std::uint32_t frames);

// The flagged sources that are captured now (at most 16), after bringing the table up to date.
int return_capture_sync();
void return_capture_release();
int return_captures();
// Runs the return stream on the connection until it ends.
void return_audio(kvplugin::CtlConn& conn);

}  // namespace kvaudio
