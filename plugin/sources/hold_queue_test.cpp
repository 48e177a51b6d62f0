// The game picture's hold queue and the cue guard, on a hand-moved clock and a recording sink.
#include "plugin/sources/hold_queue.h"

#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <util/base.h>

#include "plugin/sources/feed_reader.h"
#include "plugin/sources/test_sink.h"
#include "testing/manual_clock.h"

namespace {

using kvsources::HoldQueue;

constexpr std::int64_t kTick = 16'666'666;
constexpr std::int64_t kMs = 1'000'000;

class HoldQueueTest : public ::testing::Test {
 protected:
  void SetUp() override { kvtest::capture_obs_log(); }
  void TearDown() override { kvtest::release_obs_log(); }

  std::int64_t now() const { return static_cast<std::int64_t>(clock.mono_ns()); }
  // The reader's picture buffer now holds a flat picture of value v.
  void take(std::uint8_t v, int w = 64, int h = 36) {
    pics.buffer.i420.assign(kvsources::i420_bytes(w, h), v);
    pics.held = nullptr;
    pics.buffer.width = w;
    pics.buffer.height = h;
  }
  void push(std::uint8_t v, std::int64_t time, std::uint32_t cue = 0) {
    take(v);
    pics.buffer_cue = cue != 0;
    queue.push(64, 36, cue, time);
  }
  void open_window() {
    guard.obs_idle_stamp_ns.store(static_cast<std::uint64_t>(now()));
    guard.output_active.store(0);
  }
  void output_starts() {
    if (guard.output_active.exchange(1) == 0) guard.output_start_count.fetch_add(1);
  }

  kvtest::ManualClock clock{5'000'000'000'000ull};
  kvplugin::CueGuard guard;
  kvsources::GamePictures pics;
  kvsources::CueBook cues;
  kvtest::RecordingSink sink;
  HoldQueue queue{sink, clock, guard, pics, cues, [] { return kTick; }};
};

TEST_F(HoldQueueTest, PictureLeavesHalfATickBeforeItsTime) {
  const std::int64_t t = now() + 40 * kMs;
  push(1, t);
  EXPECT_TRUE(sink.pictures.empty());
  clock.advance_ns(static_cast<std::uint64_t>(40 * kMs - kTick / 2 - 1));
  queue.release();
  EXPECT_TRUE(sink.pictures.empty());
  clock.advance_ns(1);
  queue.release();
  ASSERT_EQ(sink.pictures.size(), 1u);
  EXPECT_EQ(sink.pictures[0].timestamp, t);
  EXPECT_EQ(sink.pictures[0].y, 1);
  EXPECT_EQ(kvtest::obs_log_count("each picture is held until its time (first one 40 ms ahead, OBS tick 16.7 ms)"), 1);
  // Once per source until a drop.
  push(2, now() + 40 * kMs);
  EXPECT_EQ(kvtest::obs_log_count("each picture is held until its time"), 1);
  queue.drop();
  EXPECT_EQ(queue.count(), 0);
  push(3, now() + 30 * kMs);
  EXPECT_EQ(kvtest::obs_log_count("each picture is held until its time"), 2);
  EXPECT_EQ(sink.pictures.size(), 1u) << "a drop outputs nothing";
}

TEST_F(HoldQueueTest, PictureFarAheadIsDueAtOnce) {
  push(1, now() + 2'000 * kMs);
  ASSERT_EQ(sink.pictures.size(), 1u);
  EXPECT_EQ(sink.pictures[0].timestamp, now() + 2'000 * kMs) << "it keeps its own time stamp";
  push(2, now() + 1'400 * kMs);
  EXPECT_EQ(queue.count(), 1) << "1.5 s and less is held";
}

TEST_F(HoldQueueTest, MoreThan48AheadSendsTheOldestEarlyWithOneWarning) {
  const std::int64_t t0 = now() + 1'000 * kMs;
  for (int i = 0; i < 48; ++i) push(static_cast<std::uint8_t>(i), t0 + i * kMs);
  EXPECT_EQ(queue.count(), 48);
  EXPECT_TRUE(sink.pictures.empty());
  push(100, t0 + 48 * kMs);
  push(101, t0 + 49 * kMs);
  ASSERT_EQ(sink.pictures.size(), 2u);
  EXPECT_EQ(sink.pictures[0].y, 0);
  EXPECT_EQ(sink.pictures[1].y, 1);
  EXPECT_EQ(queue.count(), 48);
  EXPECT_EQ(kvtest::obs_log_count("more than the hold queue covers: some pictures go out early"), 1);
  // The rest go out in order at their times.
  clock.advance_ms(2'000);
  queue.release();
  ASSERT_EQ(sink.pictures.size(), 50u);
  for (std::size_t i = 2; i < 48; ++i) EXPECT_EQ(sink.pictures[i].y, static_cast<int>(i));
  EXPECT_EQ(sink.pictures[48].y, 100);
  EXPECT_EQ(sink.pictures[49].y, 101);
}

TEST_F(HoldQueueTest, TimelineGoingBackDiscardsWhatIsHeld) {
  push(1, now() + 500 * kMs);
  push(2, now() + 510 * kMs);
  push(3, now() + 420 * kMs);  // 90 ms back: kept
  EXPECT_EQ(queue.count(), 3);
  push(4, now() + 300 * kMs);  // 120 ms back from the newest
  EXPECT_EQ(queue.count(), 1);
  clock.advance_ms(600);
  queue.release();
  ASSERT_EQ(sink.pictures.size(), 1u);
  EXPECT_EQ(sink.pictures[0].y, 4);
}

TEST_F(HoldQueueTest, HoldOffSendsHeldPicturesInOrderThenEachAtOnce) {
  for (int i = 1; i <= 3; ++i) push(static_cast<std::uint8_t>(i), now() + 200 * kMs + i);
  guard.picture_hold_off.store(1);
  push(4, now() + 300 * kMs);
  push(5, now() + 300 * kMs);
  ASSERT_EQ(sink.pictures.size(), 5u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(sink.pictures[i].y, i + 1);
  EXPECT_EQ(queue.count(), 0);
}

TEST_F(HoldQueueTest, CueShowsWhileIdleAndIsReplacedOnceAnOutputMayStart) {
  open_window();
  push(10, now());  // an ordinary picture, then kept as the clean copy
  pics.keep_clean();
  push(200, now(), 7);
  ASSERT_EQ(sink.pictures.size(), 2u);
  EXPECT_EQ(sink.pictures[1].y, 200) << "idle OBS shows the cue";
  EXPECT_EQ(guard.cue_pictures_on_screen.load(), 1u);
  EXPECT_EQ(cues.shown_ns, now());

  output_starts();
  push(201, now(), 7);
  ASSERT_EQ(sink.pictures.size(), 3u);
  EXPECT_EQ(sink.pictures[2].y, 10) << "the clean copy stands in";
  // The rest of that cue stays replaced after the output stops again.
  guard.output_active.store(0);
  open_window();
  push(202, now(), 7);
  EXPECT_EQ(sink.pictures[3].y, 10);
  // A new cue starts afresh.
  push(203, now(), 8);
  EXPECT_EQ(sink.pictures[4].y, 203);
  EXPECT_EQ(guard.cue_pictures_on_screen.load(), 1u) << "a source counts once";
  cues.leave(guard);
  EXPECT_EQ(guard.cue_pictures_on_screen.load(), 0u);
}

TEST_F(HoldQueueTest, CueWithoutCleanCopyBecomesBlackOfItsSize) {
  // No idle stamp: the window is closed.
  push(200, now(), 9);
  ASSERT_EQ(sink.pictures.size(), 1u);
  EXPECT_EQ(sink.pictures[0].y, 16);
  EXPECT_EQ(sink.pictures[0].u, 128);
  EXPECT_EQ(sink.pictures[0].width, 64);
  EXPECT_EQ(sink.pictures[0].height, 36);
  // A stale idle stamp (more than 1 s either way) keeps it closed.
  guard.obs_idle_stamp_ns.store(static_cast<std::uint64_t>(now() + 1'500 * kMs));
  EXPECT_FALSE(kvsources::cue_window_open(guard, now()));
  guard.obs_idle_stamp_ns.store(static_cast<std::uint64_t>(now() - 900 * kMs));
  EXPECT_TRUE(kvsources::cue_window_open(guard, now()));
}

// A held picture moves into its entry rather than being copied there: what the queue outputs and
// what becomes the clean copy are still the picture taken, and after the feed's pictures shrink the
// buffers cycling through the entries follow the new size instead of the largest one seen.
TEST_F(HoldQueueTest, HeldPicturesMoveIntoTheirEntriesAndFollowThePictureSize) {
  const std::int64_t t0 = now() + 1'000 * kMs;
  for (int i = 0; i < 2 * kvsources::kHoldEntries; ++i) {
    take(static_cast<std::uint8_t>(i), 640, 360);
    queue.push(640, 360, 0, t0 + i * kMs);
  }
  ASSERT_EQ(sink.pictures.size(), 48u);
  EXPECT_EQ(sink.pictures[0].y, 0);
  EXPECT_EQ(sink.pictures[47].y, 47) << "pictures leave in order, each with its own bytes";
  pics.keep_clean();
  clock.advance_ms(2'000);
  queue.release();
  const std::size_t small = kvsources::i420_bytes(64, 36);
  for (int i = 0; i < 2 * kvsources::kHoldEntries; ++i) {
    take(static_cast<std::uint8_t>(100 + i % 100), 64, 36);
    queue.push(64, 36, 0, now() + 1'000 * kMs + i * kMs);
    EXPECT_LE(pics.buffer.i420.capacity(), 2 * small) << i;
  }
  // The clean copy taken from a held picture is that picture.
  open_window();
  output_starts();
  const std::size_t before = sink.pictures.size();
  queue.output_clean(64, 36, now());
  ASSERT_EQ(sink.pictures.size(), before + 1);
  EXPECT_EQ(sink.pictures.back().y, 95);
  EXPECT_EQ(sink.pictures.back().width, 640);
}

TEST(CueSpanLimit, ChunksStopAtCueSpansAndCueSoundWaitsForItsTime) {
  constexpr std::int64_t t = 10'000'000'000;
  kvsources::SoundCueEntry table[8] = {};
  // Ordinary sound, no cue ahead.
  auto s = kvsources::cue_span_limit(t, 1024, table, 48000, t);
  EXPECT_EQ(s.frames, 1024);
  EXPECT_EQ(s.cue, 0u);
  // A cue starts 10 ms into the chunk: the chunk ends there.
  table[3] = {5, t + 10 * kMs, t + 50 * kMs};
  s = kvsources::cue_span_limit(t, 1024, table, 48000, t);
  EXPECT_EQ(s.frames, 480);
  EXPECT_EQ(s.cue, 0u);
  // Inside the span: at most 25 ms ahead of now, and not past the span's end.
  s = kvsources::cue_span_limit(t + 10 * kMs, 1024, table, 48000, t);
  EXPECT_EQ(s.frames, 720);  // now + 25 ms - start = 15 ms
  EXPECT_EQ(s.cue, 5u);
  s = kvsources::cue_span_limit(t + 10 * kMs, 1024, table, 48000, t + 1'000 * kMs);
  EXPECT_EQ(s.frames, 1024);
  s = kvsources::cue_span_limit(t + 40 * kMs, 1024, table, 48000, t + 1'000 * kMs);
  EXPECT_EQ(s.frames, 480) << "ends with the span";
  // Too early: the sound of this pass ends.
  s = kvsources::cue_span_limit(t + 40 * kMs, 1024, table, 48000, t);
  EXPECT_EQ(s.frames, 0);
  // Empty or inverted entries do not count.
  table[3] = {0, t + 10 * kMs, t + 50 * kMs};
  table[4] = {6, t + 50 * kMs, t + 10 * kMs};
  EXPECT_EQ(kvsources::cue_span_limit(t, 1024, table, 48000, t).frames, 1024);
}

}  // namespace
