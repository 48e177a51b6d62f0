// The OBS watcher's stream count, picture source and minute tick, round by round.
#include "receiver/app/obs_watcher.h"

#include <gtest/gtest.h>

#include <vector>

#include "testing/manual_clock.h"

namespace kvrx {
namespace {

class Watcher : public ::testing::Test {
 protected:
  Watcher() : watcher(WatcherStats{[this] { ++streams; }, [this] { ++card; },
                                   [this](std::int64_t s) { rolls.push_back(s); }},
                      &clock) {
    b.magic = kvbridge::kObsStateMagic;
    b.version = 11;
  }
  void round(bool with_block = true) {
    b.publish_ns = clock.mono_ns();
    watcher.round(with_block ? ObsBlockView{&b, sizeof b} : ObsBlockView{});
    clock.advance_ms(250);
  }
  void stream_from(std::uint64_t since) {
    b.streaming = since ? 1 : 0;
    b.streaming_since_ns = since;
  }
  kvtest::ManualClock clock;
  kvbridge::ObsStateBlock b{};
  int streams = 0, card = 0;
  std::vector<std::int64_t> rolls;
  ObsWatcher watcher;
};

TEST_F(Watcher, CountsStreamsThatStartWhileWatching) {
  stream_from(clock.mono_ns() - 1000);  // already live at the first look
  round();
  round();
  EXPECT_EQ(streams, 0);
  stream_from(0);
  round();
  stream_from(clock.mono_ns());
  round();
  round();
  EXPECT_EQ(streams, 1);
  stream_from(clock.mono_ns());  // a new start time: another stream
  round();
  EXPECT_EQ(streams, 2);
  // A stale block or a start in the future counts nothing.
  stream_from(clock.mono_ns() + 5'000'000'000ull);
  round();
  b.publish_ns = 1;
  stream_from(clock.mono_ns());
  watcher.round({&b, sizeof b});
  EXPECT_EQ(streams, 2);
}

TEST_F(Watcher, FirstStreamAfterOBSOpensIsCounted) {
  round(false);
  round();  // idle block seen
  stream_from(clock.mono_ns());
  round();
  EXPECT_EQ(streams, 1);
}

TEST_F(Watcher, CardPictureAndForeignBlocks) {
  b.visible_game_picture = 2;
  round();
  EXPECT_EQ(card, 1);
  b.magic = 0;
  round();
  EXPECT_EQ(card, 1);
}

TEST_F(Watcher, MinuteTickRunsWithOBSClosed) {
  round(false);
  EXPECT_EQ(rolls.size(), 1u);
  for (int i = 0; i < 239; ++i) round(false);  // 59.75 s later
  EXPECT_EQ(rolls.size(), 1u);
  round(false);
  EXPECT_EQ(rolls.size(), 2u);
  EXPECT_EQ(rolls[1] - rolls[0], 60);
}

}  // namespace
}  // namespace kvrx
