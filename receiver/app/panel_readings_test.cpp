// The panel's reading of the live-state block: fresh, stale, torn and missing blocks.
#include "receiver/app/panel_readings.h"

#include <gtest/gtest.h>

#include <cstring>

namespace kvrx {
namespace {

constexpr std::uint64_t kNow = 1'000'000'000'000ull;
constexpr std::uint64_t kSec = 1'000'000'000ull;

// A fresh, idle block of the current version with scene, result and program fields filled in. An
// empty scene or missing program in a reading therefore means that the reader held it back, not
// that the block had none.
struct Block {
  kvbridge::ObsStateBlock b{};
  Block() {
    b.magic = kvbridge::kObsStateMagic;
    b.version = kvbridge::kObsStateVersion;
    b.publish_ns = kNow - kSec / 4;
    b.state_stamp_ns = kNow - kSec / 4;
    b.state = 1;
    std::strcpy(b.scene_name, "Scene \"1\"");
    std::strcpy(b.result_text, "done");
    b.result_counter = 5;
    b.result_ok = 1;
    b.program_has_gaming_pc = 1;
    b.visible_game_picture = 1;
    b.program_hash = 0xabcdef01;
    // Gives 6, the flags value the first test expects.
    b.program_flags = 2 | 4;
  }
  // Borrows the block, which must outlive the view.
  ObsBlockView view() const { return {&b, sizeof b}; }
};

TEST(PanelReadings, FreshLiveBlockGivesStateSceneAndProgram) {
  Block k;
  k.b.streaming = 1;
  // Ten seconds before kNow, so the live time should come out as 10.
  k.b.streaming_since_ns = kNow - 10 * kSec;
  std::strcpy(k.b.service_name, "Twitch");
  const kvpanel::ObsReading r = read_panel_obs(k.view(), kNow);
  EXPECT_EQ(r.state, 2);
  EXPECT_TRUE(r.block);
  EXPECT_NEAR(r.live_seconds, 10, 1e-6);
  EXPECT_EQ(r.service, "Twitch");
  EXPECT_EQ(r.scene, "Scene \"1\"");  // escaped when the state text is written
  EXPECT_EQ(r.has_dorezo, 1);
  EXPECT_EQ(r.shown, 1);
  EXPECT_EQ(r.ack_seq, 5u);
  EXPECT_EQ(r.ack_text, "done");
  EXPECT_TRUE(r.program);
  EXPECT_EQ(r.prog, 0xabcdef01u);
  EXPECT_EQ(r.flags, 6u);
}

TEST(PanelReadings, StaleTornAndMissingBlocksReportNoStateWithTheirReason) {
  Block stale;
  stale.b.publish_ns = kNow - 4 * kSec;
  Block torn;
  torn.b.live_seq = 3;  // a write that never ends
  struct Case {
    ObsBlockView view;
    const char* reason;
    bool block;
  };
  // The stale and the torn block still count as present, because that flag depends on magic and
  // size and not on freshness. Only the empty view gives false.
  const Case cases[] = {{stale.view(), "OBS stopped answering", true},
                        {torn.view(), "OBS state busy", true},
                        {ObsBlockView{}, "OBS isn't open, or Korvanel isn't loaded in it", false}};
  for (const Case& c : cases) {
    const kvpanel::ObsReading r = read_panel_obs(c.view, kNow);
    EXPECT_EQ(r.state, 0) << c.reason;
    EXPECT_EQ(r.reason, c.reason);
    EXPECT_EQ(r.block, c.block) << c.reason;
    // The scene is read after the return for state 0, so the name set in the constructor must not
    // appear here.
    EXPECT_TRUE(r.scene.empty()) << c.reason;
    EXPECT_FALSE(r.program) << c.reason;
  }
}

}  // namespace
}  // namespace kvrx
