#pragma once
// The SRT source's sender timeline: one per connection. It maps the gaming PC's time stamps onto
// this PC's monotonic clock so that pictures and sound leave OBS a steady, small delay after they
// arrive, all tracks on one timeline so they stay in step: it anchors on the earliest arrivals,
// learns the drift between the two clocks, steers its rate so the buffer converges to its target,
// moves the whole clock when data comes too late, gives back headroom 60 s of evidence says is not
// needed, and starts over when the sender's clock jumps. All times are nanoseconds.
//
// The arithmetic is the stream clock's (receiver/timing): the plug-in's path differs only in its
// limits (no hold of late runs, a restart beyond 250 ms of lateness) and in what it logs.
#include <cmath>
#include <cstdint>

#include "receiver/timing/stream_clock.h"

namespace kvsources {

inline constexpr std::int64_t k_timeline_restart_late = 250'000'000;  // lateness (+30 ms) that restarts
inline constexpr int k_timeline_logged_moves = 20;                     // clock moves logged per connection
inline constexpr int k_timeline_tracks = 10;                           // video and sound share 0..9

// What a timeline restart reaches beyond the timeline: the connection's picture queue, its sound
// tracks and its streams, and what a clock move reaches. The connection implements it.
class SrtTimelineRestart {
 public:
  virtual ~SrtTimelineRestart() = default;
  virtual void flush_pictures() = 0;           // every queued picture dropped
  virtual void remake_resamplers() = 0;        // each track's resampler made again, a reset counted
  virtual void forget_sound_times() = 0;       // each stream's predicted next sound time
  // Late data moved the whole clock `by` ns later at the frame that was due at local time `from`:
  // the pictures and the sound queued for that time or later go `by` later with it, so that both
  // keep to the same sender times while the queues empty.
  virtual void clock_moved(std::int64_t from, std::int64_t by) = 0;
};

// The picture queue's part of a clock move: in a ring of `size` local times, the `count` from
// `head` on that are `from` or later go `by` later.
inline void delay_queued_times(std::int64_t* local, int size, int head, int count, std::int64_t from, std::int64_t by) {
  for (int n = 0; n < count; ++n) {
    std::int64_t& t = local[(head + n) % size];
    if (t >= from) t += by;
  }
}

class SrtTimeline {
 public:
  // `configured_buffer_ns`: the port's buffer when the connection starts (later changes wait for
  // the next connection).
  explicit SrtTimeline(std::int64_t configured_buffer_ns);

  // For every packet with a time stamp (track numbers below 0 count as 0, above 9 as 9). True
  // when the timeline was (re)anchored at this packet: the caller restarts the connection's queues
  // (`timeline_restart`) when the epoch differs from the last one it handled.
  bool timeline_step(int track, std::int64_t sender_ns, std::int64_t now);
  // The local output time of a decoded picture or sound frame, or 0 when the frame is to be dropped:
  // while the timeline is not started or warms up, late while the clock settles, or so late that a
  // restart is requested. May move the whole clock later (logged) or trim its target.
  //
  // A `sound` frame whose time has not passed yet is on time: the frames of a packed sound unit all
  // arrive with its last one, so its first frames come with little headroom, and OBS's sound
  // mixing needs none of the margin a picture needs to be shown. Dropping them while the clock
  // settles, or moving the clock for them, would cut a hole into the sound of every unit that came
  // a little later than the earliest.
  std::int64_t timeline_to_local(std::int64_t sender_ns, std::int64_t now, bool sound = false);
  // The connection's queues, told of every clock move (the connection attaches itself once).
  void timeline_attach(SrtTimelineRestart& to) { queues_ = &to; }
  // Logs the restart and drops the queues through `to`.
  void timeline_restart(SrtTimelineRestart& to);
  // What the packet loop does with each packet's stamp: steps the timeline and, when the step began
  // an epoch not handled yet (every restart, the first one of a connection included), restarts the
  // queues through `to`. True when the timeline was (re)anchored.
  bool timeline_packet(int track, std::int64_t sender_ns, std::int64_t now, SrtTimelineRestart& to);

  bool started() const { return c_.valid; }
  bool warming() const { return c_.warming; }
  bool locked() const { return c_.locked; }
  double rate() const { return c_.slope; }           // local ns per sender ns, steering included
  double rate_base() const { return c_.drift; }      // the drift fit's part of the rate
  std::uint64_t epoch() const { return c_.reanchors; }
  double target() const { return c_.latency; }        // ns
  double stream_skew() const { return c_.spread; }     // ns
  double hold_error() const { return c_.delay; }       // buffer above the earliest arrival, ns
  double buffer_error() const { return c_.error; }     // skew + target - hold error, ns
  std::int64_t configured_buffer() const { return c_.configured_latency; }
  bool restart_requested() const { return c_.reanchor_requested; }
  std::int32_t startup_drops() const { return c_.stall_drops; }  // late frames while settling
  std::int64_t clock_moves() const { return moves_; }
  std::int32_t trims() const { return c_.trims; }
  const kvcapture::StreamClock& clock() const { return c_; }

 private:
  kvcapture::StreamClock c_;
  std::int64_t moves_ = 0;
  SrtTimelineRestart* queues_ = nullptr;
  std::uint64_t epoch_handled_ = 0;  // the first anchor keeps epoch 0: nothing queued to flush yet
};

// Part of the picture output's rule: a queued picture is handed to OBS once now reaches this time,
// half an OBS frame and the measured render offset before its local time.
inline std::int64_t picture_due(std::int64_t local_ns, double offset_ns, std::int64_t frame_interval_ns) {
  return local_ns - std::llround(offset_ns) - frame_interval_ns / 2;
}

}  // namespace kvsources
