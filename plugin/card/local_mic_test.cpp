/*
 * Tests the mic offset at two levels. The table calls mic_plan with plain values; the LocalMicTest
 * cases send the panel's commands to local_delay() in a test OBS host. There a test moves a step
 * along itself: blocks of audio come from another thread, a manual clock passes the time limit,
 * and pumping lets this thread run the queued tasks. What counts is the offset on the mic, the
 * slot in the saved file and the exact reply.
 */
#include <obs-frontend-api.h>
#include <obs.h>
#include <util/platform.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "plugin/card/local_ops.h"
#include "plugin/core/obs_compat.h"
#include "testing/manual_clock.h"
#include "testing/obs/obs_host.h"
#include "testing/obs/test_sources.h"
#include "testing/obs/tone_source.h"
#include "testing/temp_dir.h"

namespace kvcard {
namespace {

constexpr std::int64_t kMs = 1'000'000;

TEST(MicPlan, Table) {
  MicSlot active;
  active.have = true;
  active.base_ns = 0;
  active.applied_ns = 40 * kMs;
  // The later slots are copied from active, so each differs from it only in the fields set here.
  MicSlot staged = active;
  staged.staged = true;
  staged.applied_ns = 0;
  MicSlot done = active;
  done.done = true;
  done.applied_ns = 0;
  MicSlot user = active;
  user.user = true;
  MicSlot full = active;
  // Eight earlier values fill the list, so the 40 ms being replaced would be the ninth.
  full.alt_ns = {1 * kMs, 2 * kMs, 3 * kMs, 4 * kMs, 5 * kMs, 6 * kMs, 7 * kMs, 8 * kMs};
  // applied and alt are compared only when code is 0, so the refused rows hold mere fillers there.
  // In the staged row the current 1 ns reads as 0, hence a step to 30 ms; its old applied value,
  // 0, equals the base and isn't listed.
  struct Row {
    const char* what;
    MicSlot before;
    std::int64_t current;
    int ms;
    int code;
    bool step;
    std::int64_t applied;
    std::vector<std::int64_t> alt;
  } rows[] = {
      {"no record at 0 needs the step", {}, 0, 40, 0, true, 40 * kMs, {}},
      {"no record at -20 ms reaches 0 at once", {}, -20 * kMs, 20, 0, false, 0, {}},
      {"40 then 60 keeps 40", active, 40 * kMs, 60, 0, false, 60 * kMs, {40 * kMs}},
      {"the user's value", active, 25 * kMs, 60, 1, false, 0, {}},
      {"the user's mark", user, 40 * kMs, 60, 1, false, 0, {}},
      {"staged at 1 ns counts as 0", staged, 1, 30, 0, true, 30 * kMs, {}},
      {"changed after undo", done, 25 * kMs, 30, 3, false, 0, {}},
      {"back at the original after undo", done, 0, 30, 0, true, 30 * kMs, {}},
      {"a ninth earlier value", full, 40 * kMs, 60, 2, false, 0, {}},
  };
  for (const Row& r : rows) {
    const MicPlan p = mic_plan(r.before, r.current, r.ms);
    EXPECT_EQ(p.code, r.code) << r.what;
    if (p.code != 0) continue;
    EXPECT_EQ(p.step, r.step) << r.what;
    EXPECT_EQ(p.slot.applied_ns, r.applied) << r.what;
    EXPECT_EQ(p.slot.alt_ns, r.alt) << r.what;
    EXPECT_EQ(p.slot.uncommitted, r.step) << r.what;
    EXPECT_TRUE(p.slot.have && !p.slot.done) << r.what;
  }
}


class LocalMicTest : public kvtest::ObsHostTest {
 protected:
  void SetUp() override {
    ObsHostTest::SetUp();
    // The base class may skip the test; everything below needs the running host.
    if (IsSkipped()) return;
    kvtest::register_mic_standin();
    LocalDelay& l = local_delay();
    // local_delay() is one object shared by all the tests, so its state and environment are set
    // anew for each.
    l.reset(dir_.path() + "/config");
    l.env = LocalDelayEnv{};
    l.env.clock = &clock_;
    l.env.collection = [] { return std::string("Main"); };
    l.env.save_collection = [this] { ++saves_; };
    l.env.on_air = [this] { return live_; };
    mic_ = made_.make("pulse_input_capture", "Mic");
    uuid_ = kvcompat::source_uuid(mic_);
  }
  void TearDown() override {
    // The step has to end while the mic and the environment still exist; the last argument keeps
    // it from asking for a collection save.
    local_delay().mic_step_end(true, nullptr, true);
    made_.clear();
    // The functions in env capture this fixture, so they must not outlive it.
    local_delay().env = LocalDelayEnv{};
  }
  std::string run(const std::string& text) {
    std::string reply;
    local_delay().command(text, &reply);
    return reply;
  }
  std::string mic(int ms) { return run("mic " + uuid_ + " " + std::to_string(ms)); }
  // One block from a thread of the mic's own, as a device's sound arrives.
  void block() {
    std::thread sender([this] {
      // Silent samples are enough: the step counts unmuted packets and doesn't look at their
      // level.
      static std::vector<float> silence(480, 0.0f);
      kvtest::output_stereo_block(mic_, silence.data(), 480, os_gettime_ns());
    });
    // Joined so that the block has been handed over before the test looks at anything.
    sender.join();
  }
  std::int64_t offset() const { return obs_source_get_sync_offset(mic_); }
  // Reads the file rather than the store's cache, so the tests see what was really saved.
  MicSlot slot() {
    LocalDelayRecord r;
    EXPECT_EQ(local_delay().store.file_read(&r), 1);
    return r.mic;
  }
  // The second block queues the commit; OBS's UI thread (this one) carries it out.
  bool commit_after_two_blocks(std::int64_t want) {
    block();
    // One block must not be enough; the offset has to be 1 ns still.
    if (offset() != 1) return false;
    block();
    return host_->pump_until([&] { return offset() == want; }, 10000);
  }
  // Cuts raw text from the list up to the next member. The last member of an object therefore
  // keeps its closing brace, as in "null}".
  std::string list_member(const char* key) {
    const std::string list = run("list");
    const std::string k = std::string("\"") + key + "\":";
    const std::size_t at = list.find(k);
    if (at == std::string::npos) return "(none)";
    const std::size_t end = list.find(",\"", at + k.size());
    return list.substr(at + k.size(), end == std::string::npos ? std::string::npos : end - at - k.size());
  }

  kvtest::TempDir dir_;
  kvtest::ManualClock clock_;
  kvtest::MadeSources made_;
  obs_source_t* mic_ = nullptr;
  std::string uuid_;
  int saves_ = 0;
  bool live_ = false;
};

TEST_F(LocalMicTest, TheOneNanosecondStepCommitsOnTheSecondBlock) {
  EXPECT_EQ(mic(40), R"({"t":"local.ok","ms":40,"mic":true,"pending":true,"text":"Setting the mic to 40 ms. Say something."})");
  EXPECT_EQ(offset(), 1);
  MicSlot s = slot();
  EXPECT_TRUE(s.staged && s.uncommitted);
  EXPECT_EQ(list_member("state"), "\"pending\"}");
  ASSERT_TRUE(commit_after_two_blocks(40 * kMs));
  s = slot();
  // staged outlasts the commit; only uncommitted is cleared.
  EXPECT_TRUE(s.staged);
  EXPECT_FALSE(s.uncommitted);
  EXPECT_EQ(s.applied_ns, 40 * kMs);
  EXPECT_EQ(s.name, "Mic");
  // 60 is set at once, 40 kept among the earlier values.
  EXPECT_EQ(mic(60), R"({"t":"local.ok","ms":60,"mic":true,"text":"Mic offset set to 60 ms."})");
  // 60 counts from the base of 0, not from the 40 already set.
  EXPECT_EQ(offset(), 60 * kMs);
  EXPECT_EQ(slot().alt_ns, (std::vector<std::int64_t>{40 * kMs}));
  // Undo goes straight back to 0 (the effective offset is not 0).
  EXPECT_EQ(run("micundo"), R"({"t":"local.ok","ms":0,"mic":true,"text":"Mic offset put back."})");
  EXPECT_EQ(offset(), 0);
  EXPECT_TRUE(slot().done);
}

TEST_F(LocalMicTest, AMutedMicGetsItsOffsetBackAfterThreeSecondsAndTheListSaysWhyOnce) {
  obs_source_set_muted(mic_, true);
  ASSERT_NE(mic(40).find("\"pending\":true"), std::string::npos);
  block();
  // Two blocks would commit the step if the mic weren't muted.
  block();
  host_->pump(50);
  ASSERT_TRUE(host_->pump_queued(20000)) << "a commit the blocks queued has run by now";
  EXPECT_EQ(offset(), 1);
  // One nanosecond over, because the limit itself still counts as in time.
  clock_.advance_ns(kMicStepTimeoutNs + 1);
  // OBS's tick notices the silence and queues the end of the step.
  ASSERT_TRUE(host_->pump_until([&] { return offset() == 0; }, 10000));
  const MicSlot s = slot();
  // There was no slot before this change, so the new one is closed with its base of 0 applied.
  EXPECT_TRUE(s.done);
  EXPECT_EQ(s.applied_ns, 0);
  EXPECT_EQ(s.ms, 0);
  EXPECT_EQ(list_member("mic_err"), "\"The mic sent no sound, so nothing was changed. Is it on and unmuted?\"}");
  // The first list handed the text out, so the second has none.
  EXPECT_EQ(list_member("mic_err"), "null}");
}

TEST_F(LocalMicTest, ANegativeOriginalComesBackThroughTheStep) {
  obs_source_set_sync_offset(mic_, -20 * kMs);
  // -20 ms plus 20 ms is 0, and since the mic didn't start at 0 no step is needed. The way back
  // does leave 0, so the undo has to wait for sound.
  EXPECT_EQ(mic(20), R"({"t":"local.ok","ms":20,"mic":true,"text":"Mic offset set to 20 ms."})");
  EXPECT_EQ(offset(), 0);
  EXPECT_EQ(run("micundo"),
            R"({"t":"local.ok","ms":0,"mic":true,"pending":true,"text":"Putting the mic's offset back. Say something."})");
  EXPECT_EQ(list_member("undo"), "true");
  ASSERT_TRUE(commit_after_two_blocks(-20 * kMs));
  EXPECT_TRUE(slot().done);
  // A finished slot is no longer active, so the list has no mic to show.
  EXPECT_EQ(list_member("mic"), "null");
}

TEST_F(LocalMicTest, TheUsersChangeIsLeftAlone) {
  obs_source_set_sync_offset(mic_, 5 * kMs);
  // The base is 5 ms, so the mic now stands at 45 ms; the 25 ms below is thus a foreign value.
  ASSERT_EQ(mic(40), R"({"t":"local.ok","ms":40,"mic":true,"text":"Mic offset set to 40 ms."})");
  obs_source_set_sync_offset(mic_, 25 * kMs);
  EXPECT_EQ(list_member("still_ours"), "false");
  std::string reply = mic(50);
  EXPECT_NE(reply.find("\"code\":\"mic_changed\""), std::string::npos) << reply;
  EXPECT_EQ(run("micundo"),
            R"({"t":"local.ok","ms":0,"mic":true,"text":"The mic's offset was changed in OBS, so Korvanel left it."})");
  EXPECT_EQ(offset(), 25 * kMs);
  // The undo closed the slot but left 25 ms on the mic. That isn't the base of 5 ms, so the
  // refusal is now wait_load.
  reply = mic(50);
  EXPECT_NE(reply.find("\"code\":\"wait_load\""), std::string::npos) << reply;
  // Back at the original: a new change starts from it.
  obs_source_set_sync_offset(mic_, 5 * kMs);
  EXPECT_EQ(mic(50), R"({"t":"local.ok","ms":50,"mic":true,"text":"Mic offset set to 50 ms."})");
  // The old base of 5 ms still holds: 5 plus 50.
  EXPECT_EQ(offset(), 55 * kMs);
}

TEST_F(LocalMicTest, TheTenthChangeBeforeALoadIsRefused) {
  // A start other than 0 keeps the step out of this test, so each change takes effect at once.
  obs_source_set_sync_offset(mic_, 5 * kMs);
  // Changes two to nine each add the value they replace, 6 to 13 ms, which makes eight. The tenth
  // would have to add 14 ms and finds no room.
  for (int ms = 1; ms <= 9; ++ms) ASSERT_EQ(mic(ms).find("\"t\":\"local.ok\""), 1u) << ms;
  const std::string reply = mic(10);
  EXPECT_NE(reply.find("\"code\":\"too_many\""), std::string::npos) << reply;
  // The refused change left the ninth value in place: 5 plus 9.
  EXPECT_EQ(offset(), 14 * kMs);
}

TEST_F(LocalMicTest, OutputsStartingOrTheMicGoingEndTheStep) {
  ASSERT_NE(mic(40).find("\"pending\":true"), std::string::npos);
  std::string reply = mic(50);
  EXPECT_NE(reply.find("\"code\":\"busy\""), std::string::npos) << reply;
  local_delay().frontend_event(OBS_FRONTEND_EVENT_STREAMING_STARTING);
  EXPECT_EQ(offset(), 0);
  // Ending the first change closed its slot at the base of 0, which is why the same mic can start
  // another step below.
  EXPECT_TRUE(slot().done);
  EXPECT_EQ(list_member("mic_err"), "\"OBS changed state before the mic was set, so nothing was changed.\"}");
  // A late second block finds no step.
  block();
  block();
  host_->pump(50);
  ASSERT_TRUE(host_->pump_queued(20000)) << "a commit the blocks queued has run by now";
  EXPECT_EQ(offset(), 0);

  // The mic removed while its step waits: the step ends at the timeout, nothing breaks.
  ASSERT_NE(mic(40).find("\"pending\":true"), std::string::npos);
  obs_source_remove(mic_);
  // Drops the references the test holds, so mic_ must not be used after this.
  made_.clear();
  mic_ = nullptr;
  clock_.advance_ns(kMicStepTimeoutNs + 1);
  // Nothing is pumped here: asking for the list is enough to end the overdue step. With the mic
  // gone there is no offset to put back.
  EXPECT_EQ(list_member("mic_err"), "\"The mic sent no sound, so nothing was changed. Is it on and unmuted?\"}");
  EXPECT_FALSE(local_delay().step.pending);
}

TEST_F(LocalMicTest, GoingLiveBeforeTheCommitPutsZeroBack) {
  ASSERT_NE(mic(40).find("\"pending\":true"), std::string::npos);
  block();
  // Going live between the blocks leaves the commit queued as usual; it is refused when it runs
  // and asks busy().
  live_ = true;
  block();
  ASSERT_TRUE(host_->pump_until([&] { return offset() == 0; }, 10000));
  live_ = false;
  EXPECT_EQ(list_member("mic_err"), "\"You went live before the mic was set, so nothing was changed.\"}");
}

}  // namespace
}  // namespace kvcard
