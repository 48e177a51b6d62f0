#include "receiver/timing/stream_clock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace kvcapture {
namespace {

constexpr std::int64_t ms = 1'000'000;
constexpr std::int64_t sec = 1'000'000'000;
constexpr std::int64_t k_latency = 180 * ms;

// A deterministic sender: frames leave at a steady local rate, carry stream times of a clock that
// runs `ppm` fast, and arrive after a network delay with jitter, through stalls and jumps. Each
// frame is sent on every slot, each slot with its own extra delay.
struct Sender {
  std::int64_t start_local = 1000 * sec;
  std::int64_t start_stream = 7 * sec;
  double ppm = 0;
  std::int64_t ppm_change_at = INT64_MAX;  // local send time from which `ppm_after` holds
  double ppm_after = 0;
  std::int64_t period = sec / 60;
  std::int64_t network = 20 * ms;
  std::int64_t jitter = 0;  // up to this much extra, pseudo-random but repeatable
  std::vector<std::int64_t> slot_delay{0};
  struct Stall {
    std::int64_t from, to;  // local send times whose frames all arrive at `to`
  };
  std::vector<Stall> stalls;
  struct Jump {
    std::int64_t at, by;  // from local send time `at` on, stream times are `by` later
  };
  std::vector<Jump> jumps;

  std::int64_t sent = 0;  // frames generated so far
  std::uint32_t seed = 12345;

  struct Arrival {
    int slot;
    std::int64_t stream, local;
  };

  std::int64_t stream_of(std::int64_t send) const {
    std::int64_t s = start_stream + std::llround(static_cast<double>(send - start_local) * (1 + ppm * 1e-6));
    if (send > ppm_change_at) s += std::llround(static_cast<double>(send - ppm_change_at) * (ppm_after - ppm) * 1e-6);
    for (const Jump& j : jumps)
      if (send >= j.at) s += j.by;
    return s;
  }

  // Every arrival of frames sent before `until`, in arrival order.
  std::vector<Arrival> frames_until(std::int64_t until) {
    std::vector<Arrival> out;
    for (;; ++sent) {
      const std::int64_t send = start_local + sent * period;
      if (send >= until) break;
      for (int s = 0; s < static_cast<int>(slot_delay.size()); ++s) {
        seed = seed * 1664525u + 1013904223u;
        std::int64_t at = send + network + slot_delay[s] + (jitter ? static_cast<std::int64_t>(seed >> 8) % jitter : 0);
        for (const Stall& st : stalls)
          if (send >= st.from && send < st.to) at = std::max(at, st.to + network);
        out.push_back({s, stream_of(send), at});
      }
    }
    std::stable_sort(out.begin(), out.end(), [](const Arrival& a, const Arrival& b) { return a.local < b.local; });
    return out;
  }
};

struct Feed {
  StreamClock clock;
  Sender sender;
  int anchors = 0;  // updates that returned true
  std::int64_t now = 0;

  explicit Feed(std::int64_t latency = k_latency) { clock_start(clock, latency); }
  // Feeds everything sent until local time `until`.
  void feed_until(std::int64_t until) {
    for (const auto& a : sender.frames_until(until)) {
      anchors += clock_update(clock, a.slot, a.stream, a.local) ? 1 : 0;
      now = a.local;
    }
  }
  // As the picture path does: each slot-0 arrival is scheduled by the clock and checked for
  // lateness at its arrival.
  struct Played {
    int dropped = 0, kept = 0;
    std::int64_t moved = 0;
  };
  Played play_for(std::int64_t span) {
    Played p;
    for (const auto& a : sender.frames_until(send_time() + span)) {
      anchors += clock_update(clock, a.slot, a.stream, a.local) ? 1 : 0;
      now = a.local;
      if (a.slot != 0) continue;
      std::int64_t scheduled = clock_map(clock, a.stream), moved = 0;
      if (clock_late(clock, scheduled, a.local, moved))
        ++p.dropped;
      else
        ++p.kept;
      p.moved += moved;
    }
    return p;
  }
  void feed_for(std::int64_t span) { feed_until(sender.start_local + sender.sent * sender.period + span); }
  std::int64_t send_time() const { return sender.start_local + sender.sent * sender.period; }
};

TEST(StreamClock, FirstArrivalAnchorsAndWarmUpFollowsTheEarliest) {
  StreamClock c;
  clock_start(c, k_latency);
  EXPECT_TRUE(clock_update(c, 0, 5 * sec, 100 * sec));
  EXPECT_TRUE(c.valid);
  EXPECT_TRUE(c.warming);
  EXPECT_EQ(c.anchor_local, 100 * sec + k_latency);
  EXPECT_EQ(clock_map(c, 5 * sec), 100 * sec + k_latency);
  // Ten ms later in stream time but only 4 ms later locally: a smaller offset moves the anchor.
  EXPECT_FALSE(clock_update(c, 0, 5 * sec + 10 * ms, 100 * sec + 4 * ms));
  EXPECT_EQ(c.anchor_stream, 5 * sec + 10 * ms);
  EXPECT_EQ(c.anchor_local, 100 * sec + 4 * ms + k_latency);
  // A larger offset does not.
  EXPECT_FALSE(clock_update(c, 0, 5 * sec + 20 * ms, 100 * sec + 30 * ms));
  EXPECT_EQ(c.anchor_local, 100 * sec + 4 * ms + k_latency);
  EXPECT_EQ(c.reanchors, 0u);
}

// A shorter warm-up asked for the next anchor holds for that anchor only: the first warm-up of a
// returning feed ends after it, a later re-anchor warms up the full 2 s again.
TEST(StreamClock, AShortWarmUpHoldsForTheNextAnchorOnly) {
  StreamClock c;
  clock_start(c, k_latency);
  c.next_warm_up = 500 * ms;
  EXPECT_TRUE(clock_update(c, 0, 5 * sec, 100 * sec));
  EXPECT_EQ(c.warm_until, 100 * sec + 500 * ms);
  EXPECT_EQ(c.next_warm_up, 0);
  EXPECT_FALSE(clock_update(c, 0, 5 * sec + 490 * ms, 100 * sec + 490 * ms));
  EXPECT_TRUE(c.warming);
  EXPECT_FALSE(clock_update(c, 0, 5 * sec + 500 * ms, 100 * sec + 500 * ms));
  EXPECT_FALSE(c.warming);
  EXPECT_EQ(c.warm_end, 100 * sec + 500 * ms);
  // The sender's clock jumps: the re-anchor warms up for 2 s.
  EXPECT_TRUE(clock_update(c, 0, 60 * sec, 101 * sec));
  EXPECT_EQ(c.reanchors, 1u);
  EXPECT_EQ(c.warm_until, 103 * sec);
}

TEST(StreamClock, SlotSpreadDuringWarmUpAddsToTheDelay) {
  Feed run;
  run.sender.slot_delay = {0, 40 * ms};
  run.feed_for(sec);
  EXPECT_TRUE(run.clock.warming);
  EXPECT_DOUBLE_EQ(run.clock.spread, 40 * ms);
  EXPECT_EQ(run.clock.anchor_local - (run.clock.anchor_stream + run.clock.min_offset), k_latency + 40 * ms);
  EXPECT_EQ(run.anchors, 1);
}

TEST(StreamClock, LearnsDriftAndLocksAfterTwentySamples) {
  struct Case {
    double ppm;
    std::int64_t jitter;
    double drift;
  } cases[] = {{100, 0, 1 - 1e-4}, {100, 5 * ms, 1 - 1e-4}, {-150, 2 * ms, 1 + 1.5e-4}, {500, 0, 1 - 3e-4}, {-900, 0, 1 + 3e-4}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.ppm);
    Feed run;
    run.sender.ppm = k.ppm;
    run.sender.jitter = k.jitter;
    run.sender.slot_delay = {0, 3 * ms};  // picture and sound
    run.feed_for(2 * sec + 18 * sec);     // warm-up and 18 samples: too few to lock
    EXPECT_FALSE(run.clock.locked);
    EXPECT_DOUBLE_EQ(run.clock.drift, 1.0);
    EXPECT_DOUBLE_EQ(run.clock.slope, 1.0);
    run.feed_for(3 * sec);
    ASSERT_TRUE(run.clock.locked);
    EXPECT_GE(run.clock.lock_time - run.clock.warm_end, 19 * sec);
    // The sound slot's 3 ms lag behind the picture is kept as spread once a second.
    if (k.jitter == 0) {
      EXPECT_NEAR(run.clock.spread, 3.0 * ms, 0.02 * ms);  // each slot's minimum may fall on another frame
    }
    EXPECT_NEAR(run.clock.drift, k.drift, k.jitter ? 2e-5 : 2e-6);
    // A minute later the servo holds the wanted delay, as long as drift clamp and servo together
    // (800 ppm) can follow the sender.
    run.feed_for(60 * sec);
    if (std::fabs(k.ppm) > 800) continue;
    EXPECT_NEAR(run.clock.drift, k.drift, k.jitter ? 2e-5 : 2e-6);
    EXPECT_LT(std::fabs(run.clock.error), 12 * ms);
    const std::int64_t mapped = clock_map(run.clock, run.sender.stream_of(run.send_time()));
    const std::int64_t earliest = run.send_time() + run.sender.network;
    EXPECT_NEAR(static_cast<double>(mapped - earliest), static_cast<double>(k_latency + 3 * ms), 15.0 * ms);
    EXPECT_EQ(run.anchors, 1);
  }
}

TEST(StreamClock, LocksOnlyWhenBothHalvesAgree) {
  Feed run;
  run.sender.ppm_change_at = run.sender.start_local + 12 * sec;
  run.sender.ppm_after = 100;
  run.feed_for(2 * sec + 26 * sec);  // 26 samples: enough, but the halves disagree
  EXPECT_GE(run.clock.sample_count, 20);
  EXPECT_FALSE(run.clock.locked);
  run.feed_for(64 * sec);  // the ring now holds only samples after the change
  EXPECT_TRUE(run.clock.locked);
  EXPECT_NEAR(run.clock.drift, 1 - 1e-4, 2e-6);
}

TEST(StreamClock, JumpsReanchor) {
  struct Case {
    std::int64_t by;
    bool reanchor;
  } cases[] = {{3500 * ms, true}, {-3500 * ms, true}, {600 * sec, true}, {-600 * sec, true}, {2 * sec, false}, {-2500 * ms, false}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.by);
    Feed run;
    run.feed_for(5 * sec);
    run.sender.jumps.push_back({run.send_time(), k.by});
    run.feed_for(sec);
    EXPECT_EQ(run.clock.reanchors, k.reanchor ? 1u : 0u);
    EXPECT_EQ(run.anchors, k.reanchor ? 2 : 1);
  }
}

TEST(StreamClock, LongLatencySettingIsNotAJump) {
  Feed run(5 * sec);
  run.feed_for(10 * sec);
  EXPECT_EQ(run.clock.reanchors, 0u);
  EXPECT_FALSE(run.clock.warming);
}

TEST(StreamClock, LateBoundary) {
  StreamClock c;
  clock_start(c, k_latency);
  std::int64_t moved = 0;
  std::int64_t on_time = 100 * sec + 10 * ms;
  EXPECT_FALSE(clock_late(c, on_time, 100 * sec, moved));
  EXPECT_EQ(moved, 0);
  EXPECT_EQ(on_time, 100 * sec + 10 * ms);
  std::int64_t late = 100 * sec + 5 * ms;
  EXPECT_FALSE(clock_late(c, late, 100 * sec, moved));
  EXPECT_EQ(moved, 25 * ms);  // 5 ms short of the margin: lateness -5 ms + 30 ms
  EXPECT_EQ(late, 100 * sec + 30 * ms);
}

TEST(StreamClock, StallBurstRightAfterWarmUpIsDropped) {
  Feed run;
  run.feed_for(2 * sec + 100 * ms);
  ASSERT_FALSE(run.clock.warming);
  const std::int64_t anchor = run.clock.anchor_local;
  const double latency = run.clock.latency;
  std::int64_t moved = 0;
  for (int i = 0; i < 10; ++i) {
    std::int64_t now = run.now + i * 150 * ms, scheduled = now - 300 * ms;
    EXPECT_TRUE(clock_late(run.clock, scheduled, now, moved));
  }
  EXPECT_EQ(run.clock.stall_drops, 10);
  EXPECT_EQ(run.clock.anchor_local, anchor);
  EXPECT_EQ(run.clock.latency, latency);
  // A late run longer than 2 s does get through.
  std::int64_t now = run.now + 2100 * ms, scheduled = now - 20 * ms;
  EXPECT_FALSE(clock_late(run.clock, scheduled, now, moved));
  EXPECT_EQ(moved, 50 * ms);
}

// A clock locked for more than 3 s.
Feed locked_feed() {
  Feed run;
  run.sender.ppm = 40;
  run.feed_for(2 * sec + 30 * sec);
  EXPECT_TRUE(run.clock.locked);
  EXPECT_GE(run.now - run.clock.lock_time, 3 * sec);
  return run;
}

TEST(StreamClock, LockedClockMovesHoldsOrReanchors) {
  {
    Feed run = locked_feed();
    const std::int64_t anchor = run.clock.anchor_local;
    const double latency = run.clock.latency;
    std::int64_t moved = 0, now = run.now, scheduled = now - 50 * ms;
    EXPECT_FALSE(clock_late(run.clock, scheduled, now, moved));
    EXPECT_EQ(moved, 80 * ms);
    EXPECT_EQ(scheduled, now + 30 * ms);
    EXPECT_EQ(run.clock.anchor_local, anchor + 80 * ms);
    EXPECT_DOUBLE_EQ(run.clock.latency, latency + 80 * ms);
    EXPECT_EQ(run.clock.hold_runs, 0);
  }
  {
    // A single late frame moves the clock at once only below 100 ms of lateness plus margin.
    struct Case {
      std::int64_t late;
      bool dropped;
    } cases[] = {{65 * ms, false}, {69 * ms, false}, {70 * ms, true}, {150 * ms, true}};
    for (const Case& k : cases) {
      SCOPED_TRACE(k.late);
      Feed run = locked_feed();
      std::int64_t moved = 0, now = run.now, scheduled = now - k.late;
      EXPECT_EQ(clock_late(run.clock, scheduled, now, moved), k.dropped);
      EXPECT_EQ(run.clock.hold_runs, k.dropped ? 1 : 0);
      EXPECT_EQ(moved, k.dropped ? 0 : k.late + 30 * ms);
    }
  }
  {
    // Without a hold time a late run moves the clock at its first frame, however late, up to the
    // move limit.
    Feed run = locked_feed();
    run.clock.hold_time = 0;
    std::int64_t moved = 0, now = run.now, scheduled = now - 150 * ms;
    EXPECT_FALSE(clock_late(run.clock, scheduled, now, moved));
    EXPECT_EQ(moved, 180 * ms);
    EXPECT_EQ(run.clock.hold_runs, 0);
    EXPECT_EQ(run.clock.held_drops, 0);
  }
  {
    // A late run that ended more than 250 ms ago does not keep its hold window open.
    Feed run = locked_feed();
    std::int64_t moved = 0, now = run.now, scheduled = now - 200 * ms;
    EXPECT_TRUE(clock_late(run.clock, scheduled, now, moved));
    now += 300 * ms;
    scheduled = now - 50 * ms;
    EXPECT_FALSE(clock_late(run.clock, scheduled, now, moved));
    EXPECT_EQ(moved, 80 * ms);
    // Within 250 ms of the last late frame the window stays open and holds.
    scheduled = now + 100 * ms - 200 * ms;
    EXPECT_TRUE(clock_late(run.clock, scheduled, now + 100 * ms, moved));
    scheduled = now + 300 * ms - 50 * ms;
    EXPECT_TRUE(clock_late(run.clock, scheduled, now + 300 * ms, moved));
    EXPECT_EQ(run.clock.hold_runs, 2);
  }
  {
    // 200 ms late, one frame each 1/60 s: dropped for half a second, then the clock moves.
    Feed run = locked_feed();
    const std::int64_t start = run.now;
    std::int64_t moved = 0, now = start;
    int dropped = 0;
    for (;; now += sec / 60) {
      std::int64_t scheduled = now - 200 * ms;
      if (!clock_late(run.clock, scheduled, now, moved)) break;
      ++dropped;
      ASSERT_LT(now - start, sec);
    }
    EXPECT_GE(now - start, 500 * ms);
    EXPECT_LT(now - start, 520 * ms);
    EXPECT_EQ(moved, 230 * ms);
    EXPECT_EQ(run.clock.held_drops, dropped);
    EXPECT_EQ(run.clock.hold_runs, 1);
    EXPECT_EQ(run.clock.stall_drops, 0);
  }
  {
    Feed run = locked_feed();
    std::int64_t moved = 0, now = run.now, scheduled = now - 1200 * ms;
    EXPECT_TRUE(clock_late(run.clock, scheduled, now, moved));
    EXPECT_TRUE(run.clock.reanchor_requested);
    EXPECT_EQ(run.clock.reanchors, 0u);
    const std::uint64_t before = run.clock.reanchors;
    run.feed_for(sec / 60);
    EXPECT_EQ(run.clock.reanchors, before + 1);
    EXPECT_EQ(run.anchors, 2);
    EXPECT_TRUE(run.clock.warming);
    EXPECT_DOUBLE_EQ(run.clock.latency, k_latency);
    EXPECT_DOUBLE_EQ(run.clock.drift, run.clock.slope);  // the learned drift survives
    EXPECT_NEAR(run.clock.drift, 1 - 4e-5, 2e-6);
  }
}

TEST(StreamClock, TrimGivesBackHeadroomButNotBelowTheSetting) {
  struct Case {
    std::int64_t late;    // lateness of the frame that moved the clock
    double given;         // what the trim gives back after a minute of 100 ms headroom
  } cases[] = {{200 * ms, 85.0 * ms}, {20 * ms, 50.0 * ms}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.late);
    Feed run = locked_feed();
    std::int64_t now = run.now, moved = 0;
    for (;;) {  // a late frame every 1/60 s until the clock moves
      std::int64_t scheduled = now - k.late;
      if (!clock_late(run.clock, scheduled, now, moved)) break;
      now += sec / 60;
    }
    ASSERT_GT(moved, 0);
    run.clock.error = 0;
    const double latency = run.clock.latency;
    double given = 0;
    int trims_at = -1;
    for (int i = 0; i <= 70; ++i) {
      double g = clock_trim(run.clock, 100 * ms, now + i * sec);
      if (g > 0 && trims_at < 0) trims_at = i;
      given += g;
    }
    EXPECT_DOUBLE_EQ(given, k.given);
    EXPECT_EQ(run.clock.trims, 1);
    EXPECT_GE(trims_at, 60);  // six whole 10 s windows
    EXPECT_DOUBLE_EQ(run.clock.latency, latency - k.given);
    EXPECT_GE(run.clock.latency, static_cast<double>(run.clock.configured_latency));
  }
}

// Arrivals that already waited out the SRT latency: the clock starts with the configured latency
// as headroom, and from the first 20 s of leads gives back what they show is not needed, down to
// its floor, without a dropped or moved frame and never faster than 0.5 % of the sender's rate.
TEST(StreamClock, HeadroomTheArrivalsDoNotNeedIsGivenBackDownToTheFloor) {
  struct Case {
    std::int64_t configured, floor, jitter;
    double settled_ms;  // the latency after the give-back
  } cases[] = {
      {180 * ms, 20 * ms, 4 * ms, 20},    // steady arrivals: down to the floor
      {180 * ms, 20 * ms, 14 * ms, 29},   // arrivals up to 14 ms late keep that + the 15 ms safety
      {20 * ms, 20 * ms, 4 * ms, 20},     // the lowest setting has nothing to give back
      {180 * ms, 180 * ms, 4 * ms, 180},  // no floor given: the configured latency stays
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.configured / ms);
    SCOPED_TRACE(k.jitter / ms);
    Feed run(k.configured);
    clock_start(run.clock, k.configured, k.floor);
    run.sender.jitter = k.jitter;
    int dropped = 0, trims_at = -1;
    std::int64_t moved_total = 0;
    double fastest = 0;  // the servo's largest speed-up over the learned drift
    for (const auto& a : run.sender.frames_until(run.send_time() + 150 * sec)) {
      run.anchors += clock_update(run.clock, a.slot, a.stream, a.local) ? 1 : 0;
      run.now = a.local;
      if (run.clock.locked) fastest = std::min(fastest, run.clock.slope - run.clock.drift);
      if (!run.clock.valid || run.clock.warming) continue;
      std::int64_t scheduled = clock_map(run.clock, a.stream), moved = 0;
      if (clock_late(run.clock, scheduled, a.local, moved)) {
        ++dropped;
        continue;
      }
      moved_total += moved;
      if (clock_trim(run.clock, scheduled - a.local, a.local) > 0 && trims_at < 0)
        trims_at = static_cast<int>((a.local - run.sender.start_local) / sec);
    }
    EXPECT_EQ(run.anchors, 1);
    EXPECT_EQ(dropped, 0);
    EXPECT_EQ(moved_total, 0);
    EXPECT_NEAR(run.clock.latency / ms, k.settled_ms, 2);
    if (k.settled_ms < k.configured / ms) {
      // Two full windows after the warm-up, once locked.
      EXPECT_GE(trims_at, 22);
      EXPECT_LE(trims_at, 33);
      // The delay has followed the latency figure.
      EXPECT_NEAR(run.clock.error / ms, 0, 2);
      EXPECT_GE(fastest, -5e-3 - 1e-12);
      EXPECT_LT(fastest, -4e-3);  // it did hurry
    } else {
      EXPECT_EQ(run.clock.trims, 0);
    }
  }
}

TEST(StreamClock, TrimFromFullWindowsOnlyLeavesOutTheWindowOfAMove) {
  for (bool full : {false, true}) {
    SCOPED_TRACE(full);
    Feed run = locked_feed();
    run.clock.trim_full_windows = full;
    std::int64_t now = run.now;
    clock_trim(run.clock, 100 * ms, now);  // a window runs
    std::int64_t moved = 0, scheduled = now - 20 * ms;
    ASSERT_FALSE(clock_late(run.clock, scheduled, now, moved));
    ASSERT_EQ(moved, 50 * ms);
    run.clock.error = 0;
    double given = clock_trim(run.clock, scheduled - now, now);  // the moved frame: 30 ms ahead
    for (int i = 1; i <= 80; ++i) given += clock_trim(run.clock, 100 * ms, now + i * sec);
    EXPECT_EQ(run.clock.trims, 1);
    // Counted, the moved frame's window caps the trim at 30 - 15 ms; left out, the minute of
    // 100 ms headroom gives back all the move added.
    EXPECT_DOUBLE_EQ(given, full ? 50.0 * ms : 15.0 * ms);
  }
}

TEST(StreamClock, NegativeErrorShrinksTheTrimAndUnlockedNeverTrims) {
  Feed run = locked_feed();
  run.clock.latency += 200 * ms;
  run.clock.error = -30 * ms;
  double given = 0;
  for (int i = 0; i <= 70; ++i) given += clock_trim(run.clock, 100 * ms, run.now + i * sec);
  EXPECT_DOUBLE_EQ(given, 55.0 * ms);

  StreamClock c;
  clock_start(c, k_latency);
  c.latency += 200 * ms;
  for (int i = 0; i <= 70; ++i) EXPECT_EQ(clock_trim(c, 100 * ms, 100 * sec + i * sec), 0.0);
}

TEST(StreamClock, NetworkStalls) {
  {
    // Locked: a 0.4 s stall's backlog is held back, the clock neither moves nor re-anchors.
    Feed run = locked_feed();
    const double latency = run.clock.latency;
    run.sender.stalls.push_back({run.send_time() + sec, run.send_time() + sec + 400 * ms});
    Feed::Played p = run.play_for(3 * sec);
    EXPECT_GE(p.dropped, 10);
    EXPECT_LE(p.dropped, 16);
    EXPECT_EQ(p.moved, 0);
    EXPECT_EQ(run.clock.hold_runs, 1);
    EXPECT_EQ(run.clock.reanchors, 0u);
    EXPECT_DOUBLE_EQ(run.clock.latency, latency);
  }
  {
    // Locked: a 1.5 s stall is beyond the move limit: a new timeline.
    Feed run = locked_feed();
    run.sender.stalls.push_back({run.send_time() + sec, run.send_time() + 2500 * ms});
    Feed::Played p = run.play_for(4 * sec);
    EXPECT_GE(p.dropped, 1);
    EXPECT_EQ(run.clock.reanchors, 1u);
    EXPECT_EQ(run.anchors, 2);
  }
  {
    // Just after the warm-up the same stall's backlog is thrown away and the delay kept.
    Feed run;
    run.feed_for(2 * sec + 200 * ms);
    ASSERT_FALSE(run.clock.warming);
    const std::int64_t anchor = run.clock.anchor_local;
    run.sender.stalls.push_back({run.send_time() + 100 * ms, run.send_time() + 1600 * ms});
    Feed::Played p = run.play_for(3 * sec);
    EXPECT_GE(run.clock.stall_drops, 60);
    EXPECT_EQ(p.dropped, run.clock.stall_drops);
    EXPECT_EQ(run.clock.reanchors, 0u);
    EXPECT_EQ(p.moved, 0);
    EXPECT_EQ(run.clock.anchor_local, anchor);
  }
}

TEST(StreamClock, NoFitWhileSamplesAreCloserThanFiveSeconds) {
  Feed run;
  run.sender.ppm = 300;
  run.feed_for(2 * sec + 5 * sec);
  EXPECT_GE(run.clock.sample_count, 4);
  EXPECT_DOUBLE_EQ(run.clock.slope, 1.0);
  EXPECT_DOUBLE_EQ(run.clock.error, 0.0);
  EXPECT_DOUBLE_EQ(run.clock.delay, 0.0);

  double x[] = {0, 1e9, 2e9, 4.9e9}, y[] = {0, 1, 2, 3};
  double slope = 7, intercept = 7;
  EXPECT_FALSE(theil_sen_fit(x, y, 4, slope, intercept));
  EXPECT_EQ(slope, 7);
}

TEST(StreamClock, TheilSenIgnoresOutliers) {
  std::vector<double> x, y;
  for (int i = 0; i < 30; ++i) {
    x.push_back(i * 1e9);
    y.push_back(3e-5 * x.back() + 1e6 + (i % 7 == 3 ? 5e7 : 0));  // a few late outliers
  }
  double slope = 0, intercept = 0;
  ASSERT_TRUE(theil_sen_fit(x.data(), y.data(), 30, slope, intercept));
  EXPECT_NEAR(slope, 3e-5, 1e-9);
  EXPECT_NEAR(intercept, 1e6, 1.0);
}

TEST(StreamClock, GarbageArrivalsAreIgnoredAndSlotsClamped) {
  StreamClock c;
  clock_start(c, k_latency);
  EXPECT_FALSE(clock_update(c, 0, INT64_MIN, 100 * sec));
  EXPECT_FALSE(clock_update(c, 0, 5 * sec, INT64_MAX));
  EXPECT_FALSE(c.valid);
  EXPECT_TRUE(clock_update(c, 99, 5 * sec, 100 * sec));
  EXPECT_TRUE(c.slot_min_valid[9]);
  EXPECT_FALSE(clock_update(c, -4, 5 * sec, 100 * sec + ms));
  EXPECT_TRUE(c.slot_min_valid[0]);
  // Mapping far beyond the range saturates instead of wrapping.
  EXPECT_EQ(clock_map(c, INT64_MAX), INT64_MAX);
}

TEST(Median, UpperMiddleWithoutAveraging) {
  EXPECT_TRUE(std::isnan(median({})));
  EXPECT_EQ(median({5}), 5);
  EXPECT_EQ(median({3, 1, 2}), 2);
  EXPECT_EQ(median({4, 1, 3, 2}), 3);
  EXPECT_EQ(median({-1, 10, 10, -1, 0}), 0);
}

}  // namespace
}  // namespace kvcapture
