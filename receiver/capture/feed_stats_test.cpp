// The feed's per-second figures, its delay record, the minute reports and the weak-feed test.
#include "receiver/capture/feed_stats.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "receiver/link/rx_state.h"

namespace kvcapture {
namespace {

TEST(FeedWeak, Cases) {
  EXPECT_TRUE(feed_weak(false, 60, 60, 5));
  EXPECT_FALSE(feed_weak(false, 59, 60, 100));
  // 90 % of 60 is 54, so 53 falls below the limit while 59 above does not.
  EXPECT_TRUE(feed_weak(false, 53, 60, 100));
  EXPECT_TRUE(feed_weak(false, 54, 0, 100));
  // The comparison is strict: with the rate unknown, 55 itself is not weak.
  EXPECT_FALSE(feed_weak(false, 55, 0, 100));
  EXPECT_FALSE(feed_weak(true, 0, 0, 60));
  // For a sound feed the rate of 0 is ignored, and the missing time alone decides; 10 s sits on
  // the inclusive edge.
  EXPECT_TRUE(feed_weak(true, 0, 0, 10));
}

TEST(AvSummary, PairsWithinHalfASecond) {
  // The beep at 10.000 comes 30 ms before the flash, hence the minus sign. The one at 10.800 is
  // 0.77 s away and is dropped.
  EXPECT_EQ(av_summary({10.000, 10.800}, {10.030}), ", A/V -30.00 ms (min -30.00 max -30.00, 1 pairs)");
  EXPECT_EQ(av_summary({10.0}, {}), ", A/V ?0.00 ms (min 0.00 max 0.00, 0 pairs)");
  // The offsets are 10, 20, 30 and 40 ms. Index 4 / 2 picks the third, so an even count reports
  // the upper middle value and not the mean of 25.
  EXPECT_EQ(av_summary({1.01, 2.02, 3.03, 4.04}, {1, 2, 3, 4}), ", A/V 30.00 ms (min 10.00 max 40.00, 4 pairs)");
}

// Gives the tests a feed in state 1, which the delay needs, at a nominal 60 a second. `in` points
// into `block`, and its print function collects status lines and reports in `lines` instead of the
// log.
class Stats : public ::testing::Test {
 protected:
  void SetUp() override {
    block.reset(new kvbridge::RxBlock{});
    in.main = block.get();
    in.round = 3;
    in.latency_ms = 180;
    in.print = [this](const std::string& l) { lines.push_back(l); };
    std::lock_guard<std::mutex> lock(st.mutex);
    st.feed_state = 1;
    st.nominal_fps = 60;
    st.width = 1920;
    st.height = 1080;
  }
  kvrx::State st;
  std::unique_ptr<kvbridge::RxBlock> block;
  StatsInputs in;
  FeedStats stats;
  std::vector<std::string> lines;
};

TEST_F(Stats, DelayRecordFromLatencyHintAndHeadroom) {
  struct Case {
    int hint;
    double headroom;
    bool locked;
    int feed_state;
    int want;
  };
  // The first two cases swap which latency is larger: 300 + 42.4 gives 342, and 180 + 42.4 gives
  // 222. The next three each take away one condition: the hint, the lock, the feed state. The last
  // reaches 300 + 9700 = 10000, the first value out of range.
  const Case cases[] = {
      {300, 42.4, true, 1, 342}, {100, 42.4, true, 1, 222}, {0, 42.4, true, 1, 0},
      {300, 42.4, false, 1, 0},  {300, 42.4, true, 2, 0},   {300, 9700, true, 1, 0},
  };
  double t = 100;
  for (const Case& c : cases) {
    // Restarting at the current time and then moving on by 1 s makes the single call below close
    // exactly one second.
    stats.feed_start(t);
    in.latency_hint_ms = c.hint;
    in.clock.delay_ms = c.headroom;
    in.clock.locked = c.locked;
    st.feed_state = c.feed_state;
    t += 1.0;
    EXPECT_TRUE(stats.after_packet(t, static_cast<std::int64_t>(t * 1e9), st, in));
    EXPECT_EQ(block->feed_delay_ms, c.want) << c.hint << " " << c.headroom;
    EXPECT_EQ(block->feed_round, 3);
    // A record without a delay carries time 0 as well, not the time of the call.
    EXPECT_EQ(block->feed_delay_time_ns, c.want ? static_cast<std::int64_t>(t * 1e9) : 0);
    EXPECT_EQ(delay_copy.load(), c.want);
  }
}

// While pictures come, the record is the floor plus the longest a picture of the second waited
// from its arrival to its due time; a second without pictures falls back to the clock's headroom.
TEST_F(Stats, DelayRecordFollowsThePicturesWhileTheyCome) {
  in.latency_hint_ms = 180;
  in.clock.delay_ms = 185;  // the clock's headroom over its earliest arrivals
  in.clock.locked = true;
  stats.feed_start(100);
  // The largest value is in the middle, so neither taking the first nor taking the last would
  // pass.
  for (const double behind : {205.0, 211.6, 198.2}) stats.picture_behind(behind);
  EXPECT_TRUE(stats.after_packet(101, 101'000'000'000, st, in));
  // 180 + 211.6 = 391.6, rounded to 392.
  EXPECT_EQ(block->feed_delay_ms, 180 + 212);
  // No picture was added since the last call, so this also shows that the earlier 211.6 was
  // cleared.
  EXPECT_TRUE(stats.after_packet(102, 102'000'000'000, st, in));
  EXPECT_EQ(block->feed_delay_ms, 180 + 185);
  // The floor is the larger of the two latencies.
  in.latency_hint_ms = 300;
  stats.picture_behind(200);
  EXPECT_TRUE(stats.after_packet(103, 103'000'000'000, st, in));
  EXPECT_EQ(block->feed_delay_ms, 500);
}

TEST_F(Stats, SecondFiguresReachTheState) {
  std::snprintf(block->status_line1, sizeof block->status_line1, "From PC · on this PC (test) · Good");
  std::snprintf(block->status_line2, sizeof block->status_line2, "line two");
  stats.feed_start(10);
  // Half a second is too short to close, so the counts added below still fall into the second that
  // began at 10.
  EXPECT_FALSE(stats.after_packet(10.5, 0, st, in));
  for (int i = 0; i < 30; ++i) stats.picture(40);
  stats.second.bytes = 250000;
  // 480 samples with a mean of 0.01, which is -20 dB.
  stats.second.game_sum = 0.01 * 480;
  stats.second.game_count = 480;
  stats.second.app_sum[2] = 1;
  stats.second.app_count[2] = 1;
  // A drift above 1 shows as negative ppm: (1 - 1.00001) * 1e6 = -10.
  in.clock.drift = 1.00001;
  ASSERT_TRUE(stats.after_packet(11.0, 11'000'000'000, st, in));
  EXPECT_DOUBLE_EQ(st.fps, 30);
  EXPECT_DOUBLE_EQ(st.kbps, 2000);
  EXPECT_NEAR(st.game_db, -20, 0.01);
  EXPECT_TRUE(st.game_sound_heard);
  EXPECT_NEAR(st.drift_ppm, -10, 1e-6);
  EXPECT_TRUE(st.app_track_present[2]);
  EXPECT_FALSE(st.app_track_present[1]);
  EXPECT_EQ(st.app_track_db[1], kvrx::k_no_level_db);
  ASSERT_FALSE(st.feed_health.empty());
  // 30 pictures in one second against the nominal 60.
  EXPECT_FLOAT_EQ(st.feed_health.back(), 0.5f);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "From PC · on this PC (test) · Good  |  line two  |  2000 kbps 1920x1080\n");
  // A second without pictures or sound.
  ASSERT_TRUE(stats.after_packet(12.0, 12'000'000'000, st, in));
  EXPECT_DOUBLE_EQ(st.fps, 0);
  EXPECT_FLOAT_EQ(st.feed_health.back(), 0.0f);
  EXPECT_EQ(st.game_db, kvrx::k_no_level_db);
  EXPECT_FALSE(st.game_sound_heard);
}

TEST_F(Stats, MissingShareOnlyForSecondsWithPictures) {
  std::vector<double> shares;
  in.missing_share = [&](double s) { shares.push_back(s); };
  stats.feed_start(0);
  stats.picture(1);
  stats.picture(1);
  stats.picture(1);
  stats.missing(1);
  stats.after_packet(1, 0, st, in);
  // Closes an empty second, which must not call the function; a call would add a second entry to
  // `shares`.
  stats.after_packet(2, 0, st, in);
  EXPECT_EQ(shares, std::vector<double>{25.0});
}

TEST_F(Stats, MinuteReports) {
  in.av_check = true;
  in.private_bytes = [] { return std::uint64_t{3} << 20; };
  {
    std::lock_guard<std::mutex> lock(st.mutex);
    st.av_check_beep_at = {10.0, 10.8};
    st.av_check_flash_at = {10.03};
  }
  in.clock.locked = true;
  stats.feed_start(0);
  stats.picture(10);
  stats.picture(30);
  stats.missing(2);
  // One call for each second. The one at 60 closes the last second and then meets the minute
  // deadline, so the soak and clock lines are the last two collected.
  for (double t = 1; t <= 60; t += 1) stats.after_packet(t, 0, st, in);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2],
            "soak   1.0 min: frames 2 (total 2), missing 2 (total 2), lead ms min 10.0 avg 20.0 max 30.0, private MB 3.0\n");
  // rfind with position 0 can match only at the start, so this tests the prefix and leaves the
  // later figures open.
  EXPECT_EQ(lines.back().rfind("clock   1.0 min: locked, drift +0.00 ppm, servo +0.00 ms", 0), 0u) << lines.back();
  EXPECT_NE(lines.back().find(", A/V -30.00 ms (min -30.00 max -30.00, 1 pairs)\n"), std::string::npos);
  EXPECT_TRUE(st.av_check_beep_at.empty());
}

}  // namespace
}  // namespace kvcapture
