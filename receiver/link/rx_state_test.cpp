/*
 * Checks the receiver's shared state record: its starting values and the small rules that other
 * code leans on. Each test builds a record of its own, sets the fields a rule reads and asks for
 * the result. The rules are when a feed counts as active, who the active sender is, how much feed
 * health is kept and how lateness is averaged. The last test counts the addresses that have
 * reached a pairing limit.
 */
#include "receiver/link/rx_state.h"

#include <gtest/gtest.h>

#include "receiver/link/control_server.h"
#include "receiver/link/rx_process.h"

namespace {

TEST(RxState, FreshRecordHasItsDefaults) {
  kvrx::State s;
  EXPECT_FLOAT_EQ(s.game_db, -120.0f);
  EXPECT_FLOAT_EQ(s.mic_db, -120.0f);
  EXPECT_FLOAT_EQ(s.test_db, -120.0f);
  // Track levels start silent too, never at 0 dB (full scale).
  for (float db : s.app_track_db) EXPECT_FLOAT_EQ(db, -120.0f);
  EXPECT_EQ(s.selfstim, -1);
  EXPECT_EQ(s.video_codec, "?");
  EXPECT_EQ(s.media_port, 9010);
  EXPECT_TRUE(s.paired_pcs.empty());
  EXPECT_TRUE(s.flash_times.empty());
  EXPECT_TRUE(s.feed_health.empty());
  EXPECT_TRUE(s.attempts_by_address.empty());
  EXPECT_FALSE(s.paired);
  EXPECT_EQ(s.feed_generation, 0);
  EXPECT_EQ(s.pairing_generation, 0u);
}

TEST(RxState, ActiveFeedGenerationOnlyWhileReceiving) {
  kvrx::State s;
  s.feed_generation = 7;
  for (int feed_state : {0, 2}) {
    s.feed_state = feed_state;
    EXPECT_EQ(s.active_feed_generation(), 0) << feed_state;
  }
  s.feed_state = 1;
  EXPECT_EQ(s.active_feed_generation(), 7);
}

TEST(RxState, FeedGenerationSkipsZeroWhenItWraps) {
  kvrx::State s;
  EXPECT_EQ(s.next_feed_generation(), 1);
  // Adding one to all bits set would give 0, the value active_feed_generation returns when no feed
  // is being received, so the count must go on to 1.
  s.feed_generation = -1;  // all bits set
  EXPECT_EQ(s.next_feed_generation(), 1);
  s.feed_generation = 0x7fffffff;
  EXPECT_NE(s.next_feed_generation(), 0);
}

TEST(RxState, ActiveSenderIsTheFirstPairingAtTheCurrentGeneration) {
  kvrx::State s;
  kvrx::PairingRecord a, b;
  a.kid = "aaaaaaaaaaaaaaaa";
  b.kid = "bbbbbbbbbbbbbbbb";
  s.paired_pcs = {a, b};
  s.pairing_generation = 4;
  std::lock_guard<std::mutex> lock(s.mutex);
  EXPECT_FALSE(s.is_active_sender({a.kid, 4}));  // nothing active yet
  s.paired = true;
  EXPECT_TRUE(s.is_active_sender({a.kid, 4}));
  EXPECT_FALSE(s.is_active_sender({b.kid, 4}));  // paired, but not first
  EXPECT_FALSE(s.is_active_sender({a.kid, 3}));  // logged in before the last switch
  // This flag belongs to the process, not to the record, so it is cleared again below or later
  // tests would find no active sender.
  kvrx::stop_requested = true;
  EXPECT_FALSE(s.is_active_sender({a.kid, 4}));
  kvrx::stop_requested = false;
}

TEST(RxState, FeedHealthKeepsTheLastThirty) {
  kvrx::State s;
  for (int i = 0; i < 45; ++i) s.push_feed_health(static_cast<float>(i));
  ASSERT_EQ(s.feed_health.size(), kvrx::k_feed_health_entries);
  EXPECT_EQ(s.feed_health_count, kvrx::k_feed_health_entries);
  // Of the values 0 to 44 the first fifteen have been pushed out, which leaves 15 to 44.
  EXPECT_FLOAT_EQ(s.feed_health.front(), 15.0f);
  EXPECT_FLOAT_EQ(s.feed_health.back(), 44.0f);
}

TEST(RxState, LateAverageTakesTheFirstSampleAsItIs) {
  kvrx::State s;
  s.add_late_sample(40);
  EXPECT_DOUBLE_EQ(s.late_ms, 40);
  s.add_late_sample(140);
  // Later samples weigh 2 percent: 39.2 + 2.8 moves the average from 40 to 42.
  EXPECT_DOUBLE_EQ(s.late_ms, 40 * 0.98 + 140 * 0.02);
}

TEST(RxState, BusyAddressesAreThoseAtAPairingLimit) {
  kvrx::State s;
  // One short in each column; every address below reaches exactly one limit, 20, 5 or 3.
  s.attempts_by_address[1] = {19, 4, 2};  // below every limit
  s.attempts_by_address[2] = {20, 0, 0};
  s.attempts_by_address[3] = {1, 5, 0};
  s.attempts_by_address[4] = {1, 0, 3};
  std::lock_guard<std::mutex> lock(s.mutex);
  EXPECT_EQ(kvlink::count_busy_addresses(s), 3);
}

}  // namespace
