/*
 * Walks one ObsStateBlock through stale, recording, unfinished and foreign states, then tries an
 * empty view, checking the inputs read and the reason they lead to. Block settings carry over from
 * step to step, while the inputs are reset before each new read.
 */
#include "receiver/app/update_start.h"

#include <gtest/gtest.h>

namespace kvrx {
namespace {

constexpr std::uint64_t kNow = 1'000'000'000'000ull, kSec = 1'000'000'000ull;

TEST(UpdateSafetyBlock, ReadsTheHeaderUnderItsSequenceWord) {
  kvbridge::ObsStateBlock b{};
  b.magic = kvbridge::kObsStateMagic;
  b.version = 12;
  b.publish_ns = kNow - 10 * kSec;  // left behind by an OBS that closed
  kvsupport::SafetyInputs in;
  read_obs_safety({&b, sizeof b}, kNow, in);
  EXPECT_TRUE(in.obs_block);
  EXPECT_TRUE(in.obs_settled);
  EXPECT_EQ(kvsupport::update_safety_from(in, kvsupport::anti_cheat_services()), std::string("unknown_safety"));

  b.publish_ns = kNow;
  b.recording = 1;
  in = {};
  read_obs_safety({&b, sizeof b}, kNow, in);
  EXPECT_EQ(kvsupport::update_safety_from(in, kvsupport::anti_cheat_services()), std::string("live_or_recording"));

  // recording is still 1 here, yet the reason changes: an unsettled copy outweighs its live flags.
  b.live_seq = 3;  // a writer that never finishes
  in = {};
  read_obs_safety({&b, sizeof b}, kNow, in);
  EXPECT_FALSE(in.obs_settled);
  EXPECT_EQ(kvsupport::update_safety_from(in, kvsupport::anti_cheat_services()), std::string("unknown_safety"));

  b.magic = 0;  // not ours: no reason
  in = {};
  read_obs_safety({&b, sizeof b}, kNow, in);
  EXPECT_FALSE(in.obs_block);
  in = {};
  // The empty view fails the size check, so no block is touched.
  read_obs_safety({}, kNow, in);
  EXPECT_FALSE(in.obs_block);
  EXPECT_EQ(kvsupport::update_safety_from(in, kvsupport::anti_cheat_services()), nullptr);
}

}  // namespace
}  // namespace kvrx
