// A live picture's way to the feed block through the real Korvanel, against the plain ffmpeg
// listener in the same run. Only what holds on any machine is asserted here: pictures flow, none
// reaches the feed block before the SRT latency, the receiver says how its feed is timed, the SRT
// latency is not waited out a second time once the clock has given back what it did not need, and
// a delay record that counts tells the truth.
// How close to that floor the pictures come depends on how busy the machine is: the figures and
// their ratio to the plain listener are bench/feed_latency_bench's.
#include <gtest/gtest.h>

#include <cstdio>

#include "testing/feed_latency.h"
#include "testing/sanitizer.h"

namespace kvrx {
namespace {

TEST(FeedLatencyE2E, Picture720p60OneSliceNeverBeforeTheFloorAndTheDelayRecordTellsTheTruth) {
#if defined(KV_ADDRESS_SANITIZER)
  // Under the sanitizer's slowdown a one-thread 720p60 decode falls behind real time, and late
  // pictures are rightly dropped.
  GTEST_SKIP() << "feed delays are checked in the normal build";
#endif
  const kvtest::LatencyCase c{"720p60", 1280, 720, 60, true, false};
  const double interval_ms = 1000.0 / c.fps;
  const kvtest::LatencyMeasure rx = kvtest::measure_korvanel_latency(c, 6, 150);
  ASSERT_TRUE(rx.failure.empty()) << rx.failure;
  std::printf("latency report %s: feed block %.1f ms after sending (%zu pictures, %s); due time %.1f ms (%.1f to %.1f in "
              "the last 2 s), delay record %.0f ms, sound units' lead %.0f ms, %.0f ms of headroom given back, %d clock "
              "move(s) adding %.0f ms, the sender caught up %.0f ms of its pace\n",
              c.name, rx.feed_ms, rx.pictures, rx.decoding.c_str(), rx.display_ms, rx.recent_display_min_ms,
              rx.recent_display_max_ms, rx.record_ms, rx.unit_lead_ms, rx.given_back_ms,
              rx.clock_moves, rx.moved_ms, rx.sender_catch_up_ms);
  // Six seconds of a 60 fps feed: a busy machine may drop late pictures, never most of them.
  ASSERT_GE(rx.pictures, static_cast<std::size_t>(c.fps)) << "too few pictures reached the feed block\n" << rx.log;
  EXPECT_GT(rx.feed_ms, c.srt_ms);
  EXPECT_GE(rx.unit_lead_ms, 0) << "the receiver never said how its feed is timed\n" << rx.log;
  // libsrt held every packet for the SRT latency before it arrived. The clock starts with that
  // latency as headroom and gives back what the arrivals show is not needed: after that, the wait
  // from the feed block to the due time is the sound units' lead and a margin, not a second
  // latency. Half the latency leaves a busy machine's margin room and still catches a double count.
  // A machine too busy to keep up hands pictures over later and later, and the clock rightly moves
  // with them: what its moves added is not the latency counted twice. Nor is what a sender too
  // starved to keep its pace caught up later: the clock was anchored on its late pictures.
  EXPECT_TRUE(rx.retimed) << "the headroom was never given back\n" << rx.log;
  if (rx.retimed) {
    EXPECT_LT(rx.display_ms - rx.feed_ms - rx.moved_ms - rx.sender_catch_up_ms, rx.unit_lead_ms + c.srt_ms / 2.0)
        << rx.log;
  }
  // The stream clock locks only on a steady enough arrival; once the record counts, it is the
  // delay the viewer sees: that of the pictures of its second, the last two seconds' on a busy
  // machine, where late data may move the clock inside the measurement.
  if (rx.record_ms >= 0) {
    EXPECT_GE(rx.record_ms, rx.recent_display_min_ms - interval_ms - 2) << rx.log;
    EXPECT_LE(rx.record_ms, rx.recent_display_max_ms + interval_ms + 2) << rx.log;
  }
}

}  // namespace
}  // namespace kvrx
