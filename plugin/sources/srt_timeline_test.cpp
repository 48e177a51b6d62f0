#include "plugin/sources/srt_timeline.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "plugin/sources/srt_arrivals_test_support.h"
#include "plugin/sources/test_sink.h"

namespace kvsources {
namespace {

constexpr std::int64_t ms = 1'000'000;
constexpr std::int64_t sec = 1'000'000'000;

// What a restart reached.
struct RestartCount final : SrtTimelineRestart {
  int flushes = 0, remakes = 0, forgets = 0, moves = 0;
  void flush_pictures() override { ++flushes; }
  void remake_resamplers() override { ++remakes; }
  void forget_sound_times() override { ++forgets; }
  void clock_moved(std::int64_t, std::int64_t) override { ++moves; }
};

// A connection as the SRT source drives it: every arrival goes through the packet loop's step (a
// new epoch restarts the queues), and each picture is mapped when it arrives (it is decoded at once).
struct Connection {
  SrtTimeline timeline;
  kvtest::SrtArrivals arrivals;
  RestartCount restarts;
  int anchors = 0;
  std::int64_t now = 0;
  int pictures_out = 0, pictures_dropped = 0;
  std::int64_t last_sent = 0;

  Connection(std::int64_t buffer, kvtest::SrtArrivalPlan plan) : timeline(buffer), arrivals(std::move(plan)) {
    last_sent = arrivals.plan().start_local;
    pending = arrivals.next();
  }
  kvtest::SrtArrival pending;  // the next arrival, not yet handled

  void arrive(const kvtest::SrtArrival& a) {
    now = a.local;
    last_sent = a.sent;
    if (timeline.timeline_packet(a.track, a.sender, now, restarts)) ++anchors;
    if (!a.video) return;
    if (!timeline.started() || timeline.warming()) return;
    (timeline.timeline_to_local(a.sender, now) != 0 ? pictures_out : pictures_dropped) += 1;
  }
  // Everything sent until `span` after the last packet sent so far.
  void run_for(std::int64_t span) {
    const std::int64_t until = last_sent + span;
    for (; pending.sent < until; pending = arrivals.next()) arrive(pending);
    last_sent = until;
  }
  void run_until_locked() {
    for (int i = 0; i < 200 && !timeline.locked(); ++i) run_for(sec / 2);
    ASSERT_TRUE(timeline.locked());
  }
};

kvtest::SrtArrivalPlan steady(double ppm = 0, std::int64_t jitter = 0) {
  kvtest::SrtArrivalPlan p;
  p.ppm = ppm;
  p.jitter = jitter;
  return p;
}

class Timeline : public ::testing::Test {
 protected:
  void SetUp() override { kvtest::capture_obs_log(); }
  void TearDown() override { kvtest::release_obs_log(); }
};

TEST_F(Timeline, SteadyStreamWarmsUpThenLocksAfterTwentySamples) {
  Connection c(100 * ms, steady(0, 2 * ms));
  c.run_for(1900 * ms);
  EXPECT_TRUE(c.timeline.started());
  EXPECT_TRUE(c.timeline.warming());
  EXPECT_EQ(c.pictures_out + c.pictures_dropped, 0);  // nothing comes out during the warm-up
  EXPECT_EQ(c.timeline.timeline_to_local(c.arrivals.plan().sender_start + sec, c.now), 0);
  EXPECT_EQ(c.anchors, 1);
  EXPECT_EQ(c.timeline.epoch(), 0u);
  c.run_until_locked();
  const kvcapture::StreamClock& k = c.timeline.clock();
  EXPECT_GE(k.lock_time - k.warm_end, 19 * sec);
  EXPECT_LE(k.lock_time - k.warm_end, 22 * sec);
  EXPECT_GE(k.sample_count, 20);
  EXPECT_EQ(c.pictures_dropped, 0);
  EXPECT_EQ(c.restarts.flushes, 0);
}

TEST_F(Timeline, LearnsTheSendersDriftAndHoldsTheBufferAtTargetPlusSkew) {
  struct Case {
    double ppm;
  } cases[] = {{100}, {-100}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.ppm);
    kvtest::SrtArrivalPlan p = steady(k.ppm, 1 * ms);
    p.tracks = {{0, true}, {1, false, 48000, 1024, 15 * ms}};  // the sound comes 15 ms after the pictures
    Connection c(100 * ms, p);
    c.run_until_locked();
    c.run_for(120 * sec);
    EXPECT_NEAR(c.timeline.rate_base(), 1 / (1 + k.ppm * 1e-6), 2e-6);
    EXPECT_NEAR(c.timeline.rate_base(), 1 - k.ppm * 1e-6, 2e-6);
    EXPECT_NEAR(c.timeline.stream_skew(), 15 * ms, 2.5 * ms);
    EXPECT_NEAR(c.timeline.hold_error(), c.timeline.target() + c.timeline.stream_skew(), 1.5 * ms);
    EXPECT_DOUBLE_EQ(c.timeline.target(), 100 * ms);
    EXPECT_EQ(c.pictures_dropped, 0);
  }
}

TEST_F(Timeline, LateDataMovesTheWholeClockAndOnlyTwentyMovesAreLogged) {
  Connection c(100 * ms, steady());
  c.run_until_locked();
  c.run_for(5 * sec);  // settled: the lock is more than 3 s old
  const std::int64_t s = c.arrivals.plan().sender_start + 40 * sec;
  const std::int64_t local = kvcapture::clock_map(c.timeline.clock(), s);
  const double target = c.timeline.target();
  // One packet 100 ms late: the clock moves by its lateness and the 30 ms margin, target with it.
  EXPECT_EQ(c.timeline.timeline_to_local(s, local + 100 * ms), local + 130 * ms);
  EXPECT_EQ(c.timeline.clock_moves(), 1);
  EXPECT_DOUBLE_EQ(c.timeline.target(), target + 130 * ms);
  EXPECT_EQ(kvtest::obs_log_count("[korvanel] late data: whole clock moved +130 ms (all tracks together); target now 230 ms"), 1);
  for (int i = 0; i < 24; ++i) {
    const std::int64_t at = kvcapture::clock_map(c.timeline.clock(), s);
    EXPECT_NE(c.timeline.timeline_to_local(s, at + 5 * ms), 0);
  }
  EXPECT_EQ(c.timeline.clock_moves(), 25);
  EXPECT_EQ(kvtest::obs_log_count("late data: whole clock moved"), 20);
  EXPECT_FALSE(c.timeline.restart_requested());
}

TEST_F(Timeline, OneLatePacketOfTheStreamMovesEveryTrackTogether) {
  kvtest::SrtArrivalPlan p = steady();
  // Every packet is 100 ms ahead of its output; this one arrives 100 ms after it.
  p.lates = {{p.start_local + 40 * sec, 200 * ms, 0}};
  Connection c(100 * ms, p);
  c.run_for(39 * sec);
  ASSERT_TRUE(c.timeline.locked());
  c.run_for(2 * sec);
  EXPECT_EQ(c.timeline.clock_moves(), 1);
  EXPECT_NEAR(c.timeline.target(), 230 * ms, 0.1 * ms);
  EXPECT_EQ(c.pictures_dropped, 0);
  EXPECT_EQ(c.timeline.epoch(), 0u);
}

TEST_F(Timeline, FarTooLateDataRestartsTheTimeline) {
  Connection c(100 * ms, steady());
  c.run_until_locked();
  c.run_for(5 * sec);
  const double rate_base = c.timeline.rate_base();
  const std::int64_t s = c.arrivals.plan().sender_start + 40 * sec;
  const std::int64_t local = kvcapture::clock_map(c.timeline.clock(), s);
  EXPECT_EQ(c.timeline.timeline_to_local(s, local + 300 * ms), 0);
  EXPECT_TRUE(c.timeline.restart_requested());
  EXPECT_EQ(c.timeline.clock_moves(), 0);
  c.run_for(sec / 10);
  EXPECT_EQ(c.timeline.epoch(), 1u);
  EXPECT_EQ(c.anchors, 2);
  EXPECT_TRUE(c.timeline.warming());
  EXPECT_EQ(c.restarts.flushes, 1);
  EXPECT_EQ(c.restarts.remakes, 1);
  EXPECT_EQ(c.restarts.forgets, 1);
  EXPECT_EQ(c.timeline.rate_base(), rate_base);  // a learned drift survives
  EXPECT_DOUBLE_EQ(c.timeline.target(), 100 * ms);
  EXPECT_EQ(kvtest::obs_log_count("[korvanel] sender timeline restarted (epoch 1): queues flushed, clock re-anchored"), 1);
}

TEST_F(Timeline, SpareHeadroomIsGivenBackButNeverBelowTheConfiguredBuffer) {
  // The spare headroom is 15 ms less than the headroom, and no more than the target's excess over
  // the configured buffer.
  struct Case {
    std::int64_t configured, moved_to;
    double given;
  } cases[] = {{10 * ms, 50 * ms, 35 * ms}, {30 * ms, 60 * ms, 30 * ms}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.configured);
    kvtest::capture_obs_log();
    Connection c(k.configured, steady());
    c.run_until_locked();
    c.run_for(5 * sec);
    // A late frame moves the clock (and the target) so that every frame's headroom is the target.
    const std::int64_t s = c.arrivals.plan().sender_start + 40 * sec;
    const std::int64_t local = kvcapture::clock_map(c.timeline.clock(), s);
    ASSERT_NE(c.timeline.timeline_to_local(s, local + (k.moved_to - k.configured) - 30 * ms), 0);
    ASSERT_DOUBLE_EQ(c.timeline.target(), static_cast<double>(k.moved_to));
    c.run_for(55 * sec);
    EXPECT_EQ(c.timeline.trims(), 0);  // not yet six full windows of evidence
    c.run_for(20 * sec);
    EXPECT_EQ(c.timeline.trims(), 1);
    EXPECT_NEAR(c.timeline.target(), static_cast<double>(k.moved_to) - k.given, 0.5 * ms);
    EXPECT_GE(c.timeline.target(), static_cast<double>(k.configured));
    EXPECT_EQ(kvtest::obs_log_count("[korvanel] latency trim: gave back "), 1);
    EXPECT_EQ(kvtest::obs_log_count(" ms of headroom (smooth, 60 s evidence); target "), 1);
    EXPECT_EQ(kvtest::obs_log_count("(configured " + std::to_string(k.configured / ms) + ")"), 1);
    // The lower target reaches the output through the steering; nothing more is given back.
    c.run_for(120 * sec);
    EXPECT_EQ(c.timeline.trims(), 1);
    EXPECT_NEAR(c.timeline.hold_error(), c.timeline.target(), 2 * ms);
    EXPECT_EQ(c.pictures_dropped, 0);
    kvtest::release_obs_log();
  }
}

TEST_F(Timeline, SenderClockJumpsReanchor) {
  kvtest::SrtArrivalPlan p = steady();
  p.jumps = {{p.start_local + 30 * sec, 5 * 60 * sec}, {p.start_local + 40 * sec, -5 * 60 * sec}};
  Connection c(100 * ms, p);
  c.run_for(29 * sec);
  EXPECT_EQ(c.timeline.epoch(), 0u);
  c.run_for(2 * sec);
  EXPECT_EQ(c.timeline.epoch(), 1u);
  c.run_for(10 * sec);
  EXPECT_EQ(c.timeline.epoch(), 2u);  // and back
  EXPECT_EQ(c.anchors, 3);
  EXPECT_EQ(c.restarts.flushes, 2);
  c.run_for(3 * sec);
  EXPECT_FALSE(c.timeline.warming());
}

TEST_F(Timeline, LateFramesRightAfterTheWarmUpAreDroppedAndCounted) {
  kvtest::SrtArrivalPlan p = steady();
  // Everything sent 0.5 s to 1.2 s after the warm-up arrives at once.
  p.holds = {{p.start_local + 2500 * ms, p.start_local + 3200 * ms}};
  Connection c(100 * ms, p);
  c.run_for(6 * sec);
  EXPECT_GT(c.timeline.startup_drops(), 0);
  EXPECT_EQ(c.pictures_dropped, c.timeline.startup_drops());
  EXPECT_EQ(c.timeline.clock_moves(), 0);
  EXPECT_EQ(c.timeline.epoch(), 0u);
  EXPECT_DOUBLE_EQ(c.timeline.target(), 100 * ms);
}

TEST_F(Timeline, BadArrivals) {
  {
    // Track numbers outside 0..9 count as the nearest end.
    SrtTimeline t(100 * ms);
    EXPECT_TRUE(t.timeline_step(-3, 5 * sec, 1000 * sec));
    EXPECT_FALSE(t.timeline_step(12, 5 * sec, 1000 * sec + ms));
    EXPECT_TRUE(t.clock().slot_min_valid[0]);
    EXPECT_TRUE(t.clock().slot_min_valid[9]);
    // Garbage stamps are ignored.
    EXPECT_FALSE(t.timeline_step(0, std::numeric_limits<std::int64_t>::max(), 1000 * sec + 2 * ms));
    EXPECT_FALSE(t.timeline_step(0, std::numeric_limits<std::int64_t>::min(), 1000 * sec + 2 * ms));
    EXPECT_EQ(t.epoch(), 0u);
  }
  {
    // Two tracks 200 ms apart: the buffer grows by the skew and the later track is on time.
    kvtest::SrtArrivalPlan p = steady(0, 1 * ms);
    p.tracks = {{0, false}, {1, true, 48000, 1024, 200 * ms}};
    Connection c(100 * ms, p);
    c.run_until_locked();
    c.run_for(30 * sec);
    EXPECT_NEAR(c.timeline.stream_skew(), 200 * ms, 2.5 * ms);
    EXPECT_EQ(c.pictures_dropped, 0);
    EXPECT_EQ(c.timeline.epoch(), 0u);
  }
  {
    // A stall of 2 s after the lock: far too late, so the timeline starts over and locks again.
    kvtest::SrtArrivalPlan p = steady();
    p.holds = {{p.start_local + 40 * sec, p.start_local + 42 * sec}};
    Connection c(100 * ms, p);
    c.run_for(45 * sec);
    EXPECT_EQ(c.timeline.epoch(), 1u);
    EXPECT_EQ(c.restarts.flushes, 1);
    c.run_for(30 * sec);
    EXPECT_TRUE(c.timeline.locked());
  }
  {
    // Every stamp sent twice.
    SrtTimeline t(100 * ms);
    std::int64_t now = 1000 * sec;
    for (int i = 0; i < 60 * 40; ++i, now += sec / 60) {
      const std::int64_t s = 5 * sec + i * (sec / 60);
      t.timeline_step(0, s, now);
      t.timeline_step(0, s, now + ms);
    }
    EXPECT_TRUE(t.locked());
    EXPECT_EQ(t.epoch(), 0u);
  }
  {
    // Samples whose stamps are all the same give no fit.
    double x[64], y[64];
    for (int i = 0; i < 64; ++i) {
      x[i] = 7e9;
      y[i] = i * 1e3;
    }
    double slope = 0, intercept = 0;
    EXPECT_FALSE(kvcapture::theil_sen_fit(x, y, 64, slope, intercept));
  }
}

TEST(PictureDue, HalfAFrameAndTheOffsetEarly) {
  EXPECT_EQ(picture_due(1000 * ms, 0, 16'666'667), 1000 * ms - 8'333'333);
  EXPECT_EQ(picture_due(1000 * ms, 3.6e6, 16'666'667), 1000 * ms - 3'600'000 - 8'333'333);
}

}  // namespace
}  // namespace kvsources
