/*
 * Writes feed blocks into a real shared mapping and reads them back through the snapshot function.
 * A fixed time is passed in, so the age limit can be tested to the nanosecond without waiting.
 */
#include "plugin/card/sound_delay.h"

#include <cstring>

#include <gtest/gtest.h>

#include "platform/named_objects.h"
#include "receiver/bridge/rx_block.h"
#include "testing/obs/test_sources.h"

namespace kvcard {
namespace {

// Any fixed time would do that stays positive after taking off the 2.5 s limit.
constexpr std::int64_t kNow = 100'000'000'000ll;

TEST(SoundDelaySnapshot, ReadsTheFeedBlocksRecordAsItsRulesSay) {
  const std::string name = kvtest::unique_object_name("CardRx");
  kvos::SharedMapping m =
      kvos::SharedMapping::create(name, sizeof(kvbridge::RxBlock), kvos::SharedMapping::IfLive::take_over);
  ASSERT_TRUE(m);
  auto* b = static_cast<kvbridge::RxBlock*>(m.data());
  // `zeros` separates the two outcomes: an unusable delay clears the delay alone, while an
  // unreadable block clears the other fields too.
  struct Row {
    const char* what;
    std::uint32_t magic, seq, state;
    std::int32_t delay;
    std::int64_t stamp;
    std::int32_t want_delay;
    bool zeros;
  } rows[] = {
      {"live and fresh", kvbridge::kRxMagic, 4, 1, 40, kNow - 1'000'000'000, 40, false},
      {"2.5 s old still counts", kvbridge::kRxMagic, 4, 1, 40, kNow - kSoundDelayFreshNs, 40, false},
      {"older", kvbridge::kRxMagic, 4, 1, 40, kNow - kSoundDelayFreshNs - 1, 0, false},
      {"no stamp", kvbridge::kRxMagic, 4, 1, 40, 0, 0, false},
      {"delay 0", kvbridge::kRxMagic, 4, 1, 0, kNow, 0, false},
      {"delay 10000", kvbridge::kRxMagic, 4, 1, 10000, kNow, 0, false},
      {"delay 9999", kvbridge::kRxMagic, 4, 1, 9999, kNow, 9999, false},
      {"feed not live", kvbridge::kRxMagic, 4, 2, 40, kNow, 0, false},
      {"sequence word held odd", kvbridge::kRxMagic, 5, 1, 40, kNow, 0, true},
      {"another magic", 0x12345678, 4, 1, 40, kNow, 0, true},
  };
  for (const Row& r : rows) {
    // Wiped for each row, so no field carries over from the one before.
    std::memset(b, 0, sizeof *b);
    b->magic = r.magic;
    b->version = kvbridge::kRxVersion;
    b->delay_seq = r.seq;
    b->feed_state = r.state;
    b->feed_delay_ms = r.delay;
    b->feed_delay_time_ns = r.stamp;
    b->session_id = 77;
    b->pc_generation = 3;
    b->feed_round = 9;
    b->track_count = 2;
    // Opens the block by name again, while the test still holds its own mapping.
    const SoundDelaySnapshot s = rx_sound_delay_snapshot(name, kNow);
    EXPECT_EQ(s.delay_ms, r.want_delay) << r.what;
    EXPECT_EQ(s.session_id, r.zeros ? 0u : 77u) << r.what;
    EXPECT_EQ(s.pc_generation, r.zeros ? 0u : 3u) << r.what;
    EXPECT_EQ(s.feed_round, r.zeros ? 0 : 9) << r.what;
    EXPECT_EQ(s.track_count, r.zeros ? 0u : 2u) << r.what;
  }
  // Both the mapping and the name have to go before the block counts as missing.
  m = kvos::SharedMapping();
  kvos::remove_shared_object(name);
  EXPECT_EQ(rx_sound_delay_snapshot(name, kNow).session_id, 0u) << "no block";
}

}  // namespace
}  // namespace kvcard
