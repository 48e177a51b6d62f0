/*
 * Drives the test cue functions on a hand-built receiver state and checks both the text they
 * return and the cue fields they leave behind. The tests pass the clock value in, so ages and
 * deadlines are exact and nothing waits. A typical test builds a Pc, sets how old and how tagged
 * its last poll looks, then arms a run and asks for the cue id on the same state. From
 * api_test_cues an empty string means armed, and other text is the refusal. The last test covers
 * the play figures, which are picked out of a poll text without any state.
 */
#include "receiver/checks/test_cues.h"

#include <gtest/gtest.h>

#include <string>

namespace kvchecks {
namespace {

constexpr std::int64_t k_s = 1'000'000'000LL;
// The shift binds before the OR, so this is 0x2a in the upper 32 bits and 1 in the lower. The
// tests tell the cases apart by the lower half: 1 is idle, 5 is streaming, and a bare 4, with bit
// 0 clear, is refused as unknown.
constexpr std::uint64_t k_idle = 0x2aull << 32 | 1;
constexpr std::uint64_t k_streaming = 0x2aull << 32 | 5;

// Shared start of the refusals that blame the link or the version on the Gaming PC. The OBS and
// "Pair a Gaming PC first" refusals come without it.
const std::string k_head = "Check unavailable until both PCs support safe test cues. ";

// A receiver paired at generation 5 with its clock at 1000 s. The last switch lies 900 s back, so
// a test that needs a recent pairing must set pc_switch_at itself. No poll is recorded until
// tagged_poll runs.
struct Pc {
  kvrx::State st;
  std::int64_t now = 1000 * k_s;
  Pc() {
    st.paired = true;
    kvrx::PairingRecord pc;
    pc.kid = "00112233aabbccdd";
    st.paired_pcs.push_back(pc);
    st.pairing_generation = 5;
    st.pc_switch_at = 100;  // long ago
  }
  // Stamps a poll age_s before now. The clock is in nanoseconds but the state keeps seconds, so
  // the default gives 1000 - 1 = 999.0. With tags false the poll is still fresh, only untagged.
  void tagged_poll(bool tags, double age_s = 1, std::uint64_t generation = 5) {
    st.cue_sender = tags;
    st.cue_sender_gen = generation;
    st.cue_poll_at = static_cast<double>(now) / 1e9 - age_s;
  }
};

TEST(TestCues, ArmsARunAfterAFreshTaggedPoll) {
  Pc pc;
  pc.tagged_poll(true);
  // Leftovers of an earlier run, planted so the checks below can see that arming clears them.
  pc.st.beep_times = {1, 2};
  pc.st.flash_times = {1};
  pc.st.test_frames = 9;
  // The next step would wrap to 0, and 0 is how the state says that no cue is set.
  pc.st.cue_counter = 0xFFFFFFFFu;
  EXPECT_EQ(api_test_cues(pc.st, k_idle, pc.now), "");
  EXPECT_EQ(pc.st.cue_number, 1u);  // after 0xFFFFFFFF comes 1
  EXPECT_EQ(pc.st.cue_until_ns, pc.now + 12 * k_s);
  // The same deadline as cue_until_ns, but in seconds: 1000 + 12.
  EXPECT_DOUBLE_EQ(pc.st.test_until, 1012.0);
  EXPECT_TRUE(pc.st.beep_times.empty());
  EXPECT_TRUE(pc.st.flash_times.empty());
  EXPECT_EQ(pc.st.test_frames, 0);
  // The cue id goes out until the run's deadline, only to the current pairing.
  EXPECT_EQ(cue_time_json(pc.st, 5, false, 1, pc.now + 11 * k_s), ",\"cue\":1");
  EXPECT_EQ(cue_time_json(pc.st, 4, false, 1, pc.now + 11 * k_s), "");
  // The deadline itself is already outside the run.
  EXPECT_EQ(cue_time_json(pc.st, 5, false, 1, pc.now + 12 * k_s), "");
}

TEST(TestCues, FirstIdIsRandomAndNeverZero) {
  Pc pc;
  pc.tagged_poll(true);
  ASSERT_EQ(api_test_cues(pc.st, k_idle, pc.now), "");
  EXPECT_NE(pc.st.cue_number, 0u);
  // The id can't be predicted, so the test pins what can be: it is not 0, and the counter holds
  // the same value for the next id to follow.
  EXPECT_EQ(pc.st.cue_counter, pc.st.cue_number);
}

TEST(TestCues, Refusals) {
  struct Case {
    const char* what;
    std::uint64_t obs;
    bool paired, tags;
    double age_s;
    std::uint64_t poll_generation;
    double switch_ago_s;
    std::string want;
  };
  // Rows pin the order and the limits of the checks. A poll 1 s old is fresh, one of 10.5 s is
  // not. Without a fresh poll, a switch 19 s ago still asks for patience, while 21 s asks for a
  // new pairing code. A fresh untagged poll asks for the same version even 3 s after a switch, and
  // a poll of generation 4 counts as none.
  const Case cases[] = {
      {"OBS streaming", k_streaming, true, true, 1, 5, 500,
       "Stop active OBS outputs and close the LIVE Studio projector before running the check."},
      {"OBS unknown", 4, true, true, 1, 5, 500,
       "OBS output status is unknown. Open OBS on your Streaming PC and try again."},
      {"no gaming PC", k_idle, false, true, 1, 5, 500, "Pair a Gaming PC first."},
      {"fresh but untagged", k_idle, true, false, 1, 5, 500, k_head + "Install the same Korvanel version on both PCs."},
      {"fresh but untagged after a change", k_idle, true, false, 1, 5, 3,
       k_head + "Install the same Korvanel version on both PCs."},
      {"no fresh poll after a change", k_idle, true, true, 11, 5, 19,
       k_head + "The status link from your Gaming PC is still starting after pairing: wait a few seconds and try again."},
      {"poll of the previous pairing", k_idle, true, true, 1, 4, 5,
       k_head + "The status link from your Gaming PC is still starting after pairing: wait a few seconds and try again."},
      {"no fresh poll", k_idle, true, true, 10.5, 5, 21,
       k_head + "Your Gaming PC's status link to this PC is not arriving: get a new pairing code on this PC and connect again."},
  };
  for (const Case& c : cases) {
    Pc pc;
    pc.st.paired = c.paired;
    pc.tagged_poll(c.tags, c.age_s, c.poll_generation);
    pc.st.pc_switch_at = static_cast<double>(pc.now) / 1e9 - c.switch_ago_s;
    EXPECT_EQ(api_test_cues(pc.st, c.obs, pc.now), c.want) << c.what;
    // A refusal must leave no id behind that a later answer could send.
    EXPECT_EQ(pc.st.cue_number, 0u) << c.what;
  }
  // No poll at all: the stamp 0 reads as 1000 s old and the switch is 900 s back, so the link
  // message is due, not the one that asks to wait.
  Pc never;
  never.st.cue_poll_at = 0;
  EXPECT_NE(api_test_cues(never.st, k_idle, never.now).find("is not arriving"), std::string::npos);
}

// Here cue_time_json makes the id itself; no run is armed and no poll is recorded.
TEST(TestCues, ContinuousTestModeHandsOutIdsOnlyWhileObsIsIdle) {
  Pc pc;
  EXPECT_EQ(cue_time_json(pc.st, 5, true, 5, pc.now), "");  // streaming: no test beeps into a live stream
  EXPECT_EQ(pc.st.cue_number, 0u);
  const std::string first = cue_time_json(pc.st, 5, true, 1, pc.now);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  ASSERT_EQ(first.rfind(",\"cue\":", 0), 0u);
  // An id of this mode lasts 5 s, not the 12 s of an armed run.
  EXPECT_EQ(pc.st.cue_until_ns, pc.now + 5 * k_s);
  EXPECT_EQ(cue_time_json(pc.st, 5, true, 1, pc.now + 4 * k_s), first);  // the same id while it lasts
  EXPECT_EQ(cue_time_json(pc.st, 5, true, 6, pc.now + 4 * k_s), "");     // OBS starting: dropped
  EXPECT_EQ(pc.st.cue_number, 0u);
  EXPECT_EQ(pc.st.cue_result, 1);
  EXPECT_NE(cue_time_json(pc.st, 5, true, 1, pc.now + 4 * k_s), first);  // idle again: a new id
}

TEST(TestCues, WantTestArmsOnceAndKeepsItsRefusal) {
  Pc pc;
  pc.tagged_poll(true);
  // Remembers the request between polls. The same object goes into both calls, which is how the
  // repeated want_test 3 is known as already handled.
  TestAsk ask;
  const std::string poll = R"({"t":"status","cue_tag":1,"want_test":3})";
  const std::string first = cue_poll_part(pc.st, poll, 5, ask, false, k_idle, pc.now);
  const std::uint32_t cue = pc.st.cue_number;
  ASSERT_NE(cue, 0u);
  EXPECT_EQ(first, ",\"cue\":" + std::to_string(cue));
  // Arming empties this list, so an entry added after the first poll survives only if the second
  // poll does not arm again.
  pc.st.beep_times = {1};
  EXPECT_EQ(cue_poll_part(pc.st, poll, 5, ask, false, k_idle, pc.now + k_s), first);
  EXPECT_EQ(pc.st.beep_times.size(), 1u);  // not armed again

  Pc refused;
  refused.tagged_poll(false);
  TestAsk no;
  const std::string untagged = R"({"t":"status","cue_tag":0,"want_test":4})";
  EXPECT_EQ(cue_poll_part(refused.st, untagged, 5, no, false, k_idle, refused.now),
            ",\"test_why\":\"" + k_head + "Install the same Korvanel version on both PCs.\"");
  // Neither -1 nor 0 counts as a request, so the refusal given for request 4 is not repeated here.
  EXPECT_EQ(cue_poll_part(refused.st, R"({"want_test":-1})", 5, no, false, k_idle, refused.now), "");
  EXPECT_EQ(cue_poll_part(refused.st, R"({"want_test":0})", 5, no, false, k_idle, refused.now), "");
}

TEST(PlayFigures, Relay) {
  struct Case {
    std::string poll, want;
  };
  // Numbers come out whole (12.4 gives 12) and booleans become 1 or 0. Negative, non-numeric and
  // overflowing values are left out. Upper limits differ by figure: 1e12 passes for dc_play_drop,
  // while 1000000001 is too much for dc_play_restart_gap_ms. The output order is fixed, so
  // dc_play_min comes first even when the poll names it second.
  const Case cases[] = {
      {R"({"dc_play_min":12.4})", R"(,"dc_play_min":12)"},
      {R"({"dc_play_min":-1})", ""},
      {R"({"dc_play_min":20000000})", ""},
      {R"({"dc_play_min":NaN})", ""},
      {R"({"dc_play_min":"x"})", ""},
      {R"({"dc_play_min":1e400})", ""},
      {R"({"dc_play_pauses":true})", R"(,"dc_play_pauses":1)"},
      {R"({"dc_play_pauses":false})", R"(,"dc_play_pauses":0)"},
      {R"({"dc_play_drop": 1e12,"dc_play_min":3})", R"(,"dc_play_min":3,"dc_play_drop":1000000000000)"},
      {R"({"dc_play_restart_gap_ms":1000000001})", ""},
      {R"({"dc_play_min":1,"dc_play_drop":2,"dc_play_skip":3,"dc_play_enc":4,"dc_play_gap_ms":5,"dc_play_down_s":6,)"
       R"("dc_play_pauses":7,"dc_play_restart_gap_ms":8})",
       R"(,"dc_play_min":1,"dc_play_drop":2,"dc_play_skip":3,"dc_play_enc":4,"dc_play_gap_ms":5,"dc_play_down_s":6,)"
       R"("dc_play_pauses":7,"dc_play_restart_gap_ms":8)"},
  };
  for (const Case& c : cases) EXPECT_EQ(dc_play_min_json(c.poll), c.want) << c.poll;
  // A member that would not fit is left out; what fits stays.
  EXPECT_EQ(dc_play_min_json(R"({"dc_play_min":1,"dc_play_drop":2})", 20), R"(,"dc_play_min":1)");
}

}  // namespace
}  // namespace kvchecks
