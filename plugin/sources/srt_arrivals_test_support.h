#pragma once
// A seeded, repeatable SRT sender for the timeline and sound tests: tracks of video (60 fps) and
// sound (frames of 1,024 samples) stamped on a sender clock with its own offset and drift, sent at
// the local times those stamps stand for, and arriving after a network delay with jitter, per-track
// skew, bursts and stalls (held packets arriving together), single late packets and clock jumps.
// Arrivals come out one at a time in arrival order, so hours of virtual time need no memory.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <queue>
#include <utility>
#include <vector>

namespace kvtest {

struct SrtTrackPlan {
  int track = 0;            // the number the packets carry (timeline track)
  bool video = true;        // 60 fps pictures, else sound frames
  int sample_rate = 48000;  // sound only
  int frame_samples = 1024;
  std::int64_t skew = 0;    // extra network delay of this track
};

struct SrtArrivalPlan {
  std::uint64_t seed = 1;
  std::int64_t start_local = 1'000'000'000'000;  // local time of the first packets
  std::int64_t sender_start = 5'000'000'000;     // the sender's time stamp at that moment
  double ppm = 0;                                // the sender's clock runs this much fast (< 0: slow)
  std::int64_t network = 20'000'000;
  std::int64_t jitter = 0;  // each delay varies by up to this much either way (<= network)
  std::vector<SrtTrackPlan> tracks = {{0, true}, {1, false}};
  struct Hold {
    std::int64_t from, to;  // packets sent within [from, to) (local) arrive together after `to`
  };
  std::vector<Hold> holds;  // short ones are bursts, long ones stalls
  struct Late {
    std::int64_t at, by;  // the first packet of `track` sent at or after `at` arrives `by` later
    int track = 0;
  };
  std::vector<Late> lates;
  struct Jump {
    std::int64_t at, by;  // packets sent from `at` on carry stamps `by` later
  };
  std::vector<Jump> jumps;
};

struct SrtArrival {
  int track = 0;
  bool video = true;
  int plan = 0;             // index into the plan's tracks
  std::int64_t frame = 0;   // frame number within its track
  std::int64_t sender = 0;  // time stamp on the sender's clock
  std::int64_t sent = 0;    // local time it was sent
  std::int64_t local = 0;   // local arrival time
  std::uint64_t seq = 0;    // generation order, which breaks ties of arrival
};

class SrtArrivals {
 public:
  explicit SrtArrivals(SrtArrivalPlan plan) : plan_(std::move(plan)), next_(plan_.tracks.size(), 0), used_(plan_.lates.size()), seed_(plan_.seed) {}

  const SrtArrivalPlan& plan() const { return plan_; }

  // The sender's unjumped stamp of a track's frame.
  std::int64_t stamp(int plan_track, std::int64_t frame) const {
    const SrtTrackPlan& t = plan_.tracks[static_cast<std::size_t>(plan_track)];
    const double period = t.video ? 1e9 / 60 : 1e9 * t.frame_samples / t.sample_rate;
    return plan_.sender_start + std::llround(static_cast<double>(frame) * period);
  }
  // The local time a sender stamp stands for (no jumps).
  std::int64_t local_of(std::int64_t stamp_ns) const {
    return plan_.start_local + std::llround(static_cast<double>(stamp_ns - plan_.sender_start) / (1 + plan_.ppm * 1e-6));
  }

  SrtArrival next() {
    const std::int64_t min_delay = plan_.network - plan_.jitter;
    for (;;) {
      int best = 0;
      for (int i = 1; i < static_cast<int>(next_.size()); ++i)
        if (send_time(i) < send_time(best)) best = i;
      const std::int64_t upcoming = send_time(best);
      if (!heap_.empty() && heap_.top().local <= upcoming + min_delay) break;
      heap_.push(make(best));
    }
    SrtArrival a = heap_.top();
    heap_.pop();
    return a;
  }

 private:
  std::int64_t send_time(int i) const { return local_of(stamp(i, next_[static_cast<std::size_t>(i)])); }

  std::int64_t random_jitter() {
    if (plan_.jitter <= 0) return 0;
    seed_ += 0x9E3779B97F4A7C15ull;  // splitmix64
    std::uint64_t z = seed_;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    const auto span = static_cast<std::uint64_t>(2 * plan_.jitter + 1);
    return static_cast<std::int64_t>(z % span) - plan_.jitter;
  }

  SrtArrival make(int i) {
    const SrtTrackPlan& t = plan_.tracks[static_cast<std::size_t>(i)];
    SrtArrival a;
    a.track = t.track;
    a.video = t.video;
    a.plan = i;
    a.frame = next_[static_cast<std::size_t>(i)]++;
    const std::int64_t clean = stamp(i, a.frame);
    a.sent = local_of(clean);
    a.sender = clean;
    for (const auto& j : plan_.jumps)
      if (a.sent >= j.at) a.sender += j.by;
    a.local = a.sent + plan_.network + t.skew + random_jitter();
    for (const auto& h : plan_.holds)
      if (a.sent >= h.from && a.sent < h.to) a.local = std::max(a.local, h.to + plan_.network + t.skew);
    for (std::size_t k = 0; k < plan_.lates.size(); ++k) {
      const auto& l = plan_.lates[k];
      if (!used_[k] && l.track == t.track && a.sent >= l.at) {
        used_[k] = true;
        a.local += l.by;
      }
    }
    a.seq = seq_++;
    return a;
  }

  struct Later {
    bool operator()(const SrtArrival& a, const SrtArrival& b) const {
      return a.local != b.local ? a.local > b.local : a.seq > b.seq;
    }
  };
  SrtArrivalPlan plan_;
  std::vector<std::int64_t> next_;
  std::vector<bool> used_;
  std::uint64_t seed_ = 0;
  std::uint64_t seq_ = 0;
  std::priority_queue<SrtArrival, std::vector<SrtArrival>, Later> heap_;
};

}  // namespace kvtest
