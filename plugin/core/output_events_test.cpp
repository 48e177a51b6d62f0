/*
 * Drives the output-event tracker with frontend events and checks the module state it leaves
 * behind. The fixture loads the module against a fake frontend and reports loading as finished;
 * the tests then overwrite the module's atomics, send an event and compare. What the tracker
 * changes is seen in three places: the module's own words, the on-air guard's output list and the
 * live-state block. These outlive a single event, so each check first sets the values it depends
 * on.
 */
#include "plugin/core/output_events.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "plugin/core/live_state.h"
#include "plugin/core/module_entry.h"
#include "plugin/core/request_handler.h"
#include "testing/free_ports.h"
#include "testing/obs/fake_frontend.h"
#include "testing/obs/obs_host.h"
#include "testing/obs/test_sources.h"
#include "testing/temp_dir.h"

namespace kvplugin {
namespace {

// The module loaded with a fake frontend and a live-state block of its own; events go straight to
// the tracker.
class OutputEvents : public kvtest::ObsHostTest {
 protected:
  // The skip test comes after the base class's SetUp because a skip raised there returns only from
  // that function. A failed ASSERT here keeps the test body from running, but TearDown still runs.
  void SetUp() override {
    ObsHostTest::SetUp();
    if (IsSkipped()) return;
    // Block names and port are chosen afresh for each test, so that one loaded module does not
    // meet the shared objects or the port of another.
    options_.obs_block_name = kvtest::unique_object_name("Obs");
    options_.rx_block_name = kvtest::unique_object_name("Rx");
    options_.control_port = kvtest::free_loopback_ports(1)[0];
    options_.config_dir = config_.path();
    ASSERT_TRUE(module_load(frontend_, options_));
    ASSERT_NE(module().live, nullptr);
    ASSERT_NE(module().live->block(), nullptr);
    ASSERT_NE(request_services(), nullptr);
    // The table below shows what this event does: it takes the loaded flag from false to true and
    // clears the changing word. Without it the tracker would treat later events as arriving before
    // the end of loading.
    output_event_tracker(module(), OBS_FRONTEND_EVENT_FINISHED_LOADING);
  }
  // The music hooks are taken away and the cue guard's values zeroed before the unload, so that
  // nothing a test planted is still in place when the module shuts down. The frontend check covers
  // a SetUp that failed before the module was loaded.
  void TearDown() override {
    if (IsSkipped()) return;
    module().music.store(nullptr);
    cue_guard().cue_pictures_on_screen.store(0);
    cue_guard().cue_sound_end_ns.store(0);
    if (module().frontend) module_unload();
  }
  kvbridge::ObsStateBlock& block() { return *module().live->block(); }
  OnAirGuard& guard() { return *request_services()->guard; }

  // TearDown unloads the module while these members still exist; they are destroyed only after it
  // returns.
  kvtest::FakeFrontend frontend_;
  ModuleOptions options_;
  kvtest::TempDir config_;
};

TEST_F(OutputEvents, EveryEventOfTheTable) {
  if (IsSkipped()) return;
  // What the event does to the tracked output list: kNone leaves it valid with the same
  // generation, kStale makes it invalid and raises the generation by one, kCounted raises the
  // generation but leaves the list valid.
  enum List { kNone, kStale, kCounted };
  // One row is the state before an event, the event, and the state expected after it. Starting
  // bits are 1 for streaming, 2 for recording and 4 for the replay buffer; changing bits are 1 for
  // the scene collection and 2 for the profile. The stamp is 6 in the rows that leave a starting
  // bit set. So RECORDING_STARTED on bits 3 clears only 2, leaves 1 and stamps 6, whereas on bits
  // 2 it leaves 0 and stamps 5.
  struct Case {
    enum obs_frontend_event event;
    bool loaded;
    std::uint32_t bits_before, bits_after;
    std::uint32_t changing_before, changing_after;
    int list;
    bool republish;
    std::uint32_t stamp;  // 0: no stamp
    int scenes;           // scene changes counted
    bool loaded_after;
  } cases[] = {
      {OBS_FRONTEND_EVENT_STREAMING_STARTING, true, 0, 1, 0, 0, kStale, true, 6, 0, true},
      {OBS_FRONTEND_EVENT_STREAMING_STARTED, true, 1, 0, 0, 0, kNone, true, 5, 0, true},
      {OBS_FRONTEND_EVENT_STREAMING_STOPPING, true, 0, 1, 0, 0, kNone, true, 6, 0, true},
      {OBS_FRONTEND_EVENT_STREAMING_STOPPED, true, 1, 0, 0, 0, kStale, true, 5, 0, true},
      {OBS_FRONTEND_EVENT_RECORDING_STARTING, true, 0, 2, 0, 0, kStale, true, 6, 0, true},
      {OBS_FRONTEND_EVENT_RECORDING_STARTED, true, 2, 0, 0, 0, kNone, true, 5, 0, true},
      {OBS_FRONTEND_EVENT_RECORDING_STARTED, true, 3, 1, 0, 0, kNone, true, 6, 0, true},  // streaming still starting
      {OBS_FRONTEND_EVENT_RECORDING_STOPPING, true, 0, 2, 0, 0, kNone, true, 6, 0, true},
      {OBS_FRONTEND_EVENT_RECORDING_STOPPED, true, 2, 0, 0, 0, kStale, true, 5, 0, true},
      {OBS_FRONTEND_EVENT_REPLAY_BUFFER_STARTING, true, 0, 4, 0, 0, kCounted, true, 6, 0, true},
      {OBS_FRONTEND_EVENT_REPLAY_BUFFER_STARTED, true, 4, 0, 0, 0, kCounted, true, 5, 0, true},
      {OBS_FRONTEND_EVENT_REPLAY_BUFFER_STOPPING, true, 0, 4, 0, 0, kNone, true, 6, 0, true},
      {OBS_FRONTEND_EVENT_REPLAY_BUFFER_STOPPED, true, 4, 0, 0, 0, kCounted, true, 5, 0, true},
      {OBS_FRONTEND_EVENT_SCENE_CHANGED, true, 0, 0, 0, 0, kNone, false, 4, 1, true},
      {OBS_FRONTEND_EVENT_SCENE_CHANGED, true, 1, 1, 0, 0, kNone, false, 6, 1, true},
      {OBS_FRONTEND_EVENT_VIRTUALCAM_STARTED, true, 0, 0, 0, 0, kStale, true, 5, 0, true},
      {OBS_FRONTEND_EVENT_VIRTUALCAM_STOPPED, true, 0, 0, 0, 0, kStale, false, 0, 0, true},
      {OBS_FRONTEND_EVENT_SCENE_COLLECTION_CHANGING, true, 0, 0, 0, 1, kStale, false, 4, 1, true},
      {OBS_FRONTEND_EVENT_SCENE_COLLECTION_CHANGED, true, 0, 0, 1, 0, kStale, false, 0, 1, true},
      {OBS_FRONTEND_EVENT_PROFILE_CHANGING, true, 0, 0, 0, 2, kStale, false, 4, 1, true},
      {OBS_FRONTEND_EVENT_PROFILE_CHANGED, true, 0, 0, 3, 1, kStale, false, 4, 1, true},
      {OBS_FRONTEND_EVENT_FINISHED_LOADING, false, 0, 0, 3, 0, kStale, false, 0, 0, true},
      {OBS_FRONTEND_EVENT_EXIT, true, 0, 0, 0, 0, kNone, true, 4, 0, false},
      {OBS_FRONTEND_EVENT_SCRIPTING_SHUTDOWN, true, 0, 0, 0, 0, kNone, true, 4, 0, false},
      {OBS_FRONTEND_EVENT_SCENE_LIST_CHANGED, true, 0, 0, 0, 0, kNone, false, 0, 0, true},
      // Before the end of loading and after EXIT every event stamps and asks for a resync.
      {OBS_FRONTEND_EVENT_SCENE_LIST_CHANGED, false, 0, 0, 0, 0, kNone, true, 4, 0, false},
      {OBS_FRONTEND_EVENT_SCENE_CHANGED, false, 0, 0, 0, 0, kNone, true, 4, 1, false},
  };
  Module& m = module();
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "event " << c.event << " bits " << c.bits_before << " loaded " << c.loaded);
    m.starting_bits.store(0);
    // The list is made valid again for each row, since a kStale row before it left it invalid. An
    // invalid list after the event is then this event's doing.
    guard().any_refresh();
    ASSERT_TRUE(guard().tracked_valid());
    m.eligible.store(c.loaded);
    m.starting_bits.store(c.bits_before);
    m.changing_bits.store(c.changing_before);
    m.republish_flag.store(0);
    // Read after the refresh, so that a generation change made by the refresh is not counted as
    // the event's.
    const std::int32_t generation = guard().generation();
    const std::uint32_t epoch = m.republish_epoch.load(), scenes = m.scene_change_counter.load();
    // Zero here lets a row without a stamp prove that the block was left alone. The 77 below does
    // the same for the generation: a stamp writes 0 over it, no stamp leaves 77.
    block().state = 0;
    block().state_stamp_ns = 0;
    block().binding_generation = 77;
    output_event_tracker(m, c.event);
    EXPECT_EQ(m.starting_bits.load(), c.bits_after);
    EXPECT_EQ(m.changing_bits.load(), c.changing_after);
    EXPECT_EQ(m.eligible.load(), c.loaded_after);
    EXPECT_EQ(guard().tracked_valid(), c.list != kStale) << "list freshness";
    EXPECT_EQ(guard().generation() - generation, c.list == kNone ? 0 : 1) << "list changes";
    EXPECT_EQ(m.republish_flag.load(), c.republish ? 1u : 0u);
    // The flag was 0 before the event, so a request to republish raises the epoch by exactly one.
    // The unsigned difference also holds if the counter wraps.
    EXPECT_EQ(m.republish_epoch.load() - epoch, c.republish ? 1u : 0u);
    EXPECT_EQ(m.scene_change_counter.load() - scenes, static_cast<std::uint32_t>(c.scenes));
    EXPECT_EQ(block().state, c.stamp);
    EXPECT_EQ(block().state_stamp_ns != 0, c.stamp != 0);
    EXPECT_EQ(block().binding_generation, c.stamp ? 0u : 77u) << "the i32 at byte 820";
    EXPECT_EQ(block().live_seq % 2, 0u) << "the block's window is closed";
  }
  // The flag already raised is not counted again.
  m.republish_flag.store(1);
  const std::uint32_t epoch = m.republish_epoch.load();
  // This event raises the epoch in the table above, where the flag starts at 0, so an unchanged
  // epoch here comes from the flag alone.
  output_event_tracker(m, OBS_FRONTEND_EVENT_STREAMING_STARTING);
  EXPECT_EQ(m.republish_epoch.load(), epoch);
}

TEST_F(OutputEvents, TheSceneCounterNeverShowsZero) {
  if (IsSkipped()) return;
  Module& m = module();
  struct Case {
    // 0xFFFFFFFF plus one wraps to 0, which is skipped, giving 1. 0x7FFFFFFF must go on to
    // 0x80000000, so the counter uses all 32 bits.
    std::uint32_t before, after;
  } cases[] = {{0xFFFFFFFFu, 1u}, {0x7FFFFFFFu, 0x80000000u}, {0u, 1u}, {41u, 42u}};
  for (const Case& c : cases) {
    m.scene_change_counter.store(c.before);
    output_event_tracker(m, OBS_FRONTEND_EVENT_SCENE_CHANGED);
    EXPECT_EQ(m.scene_change_counter.load(), c.after) << c.before;
  }
}

TEST_F(OutputEvents, AnOutputStartingWaitsBrieflyForCueMedia) {
  if (IsSkipped()) return;
  Module& m = module();
  m.starting_bits.store(0);
  // Only log lines from this index on are searched, so that a message from an earlier event cannot
  // satisfy or spoil the check.
  int from = static_cast<int>(host_->log_lines().size());
  auto t0 = std::chrono::steady_clock::now();
  output_event_tracker(m, OBS_FRONTEND_EVENT_STREAMING_STARTING);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1000)) << "returns at once";
  EXPECT_EQ(host_->find_log("sync cue:", from), -1) << "and logs nothing";
  m.starting_bits.store(0);
  for (auto event : {OBS_FRONTEND_EVENT_STREAMING_STARTING, OBS_FRONTEND_EVENT_RECORDING_STARTING,
                     OBS_FRONTEND_EVENT_REPLAY_BUFFER_STARTING}) {
    SCOPED_TRACE(event);
    // Nothing lowers this count during the test, so the wait cannot end early and has to run its
    // full kCueClearWaitMs.
    cue_guard().cue_pictures_on_screen.store(1);  // a cue picture stays queued
    from = static_cast<int>(host_->log_lines().size());
    t0 = std::chrono::steady_clock::now();
    output_event_tracker(m, event);
    const auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(waited, std::chrono::milliseconds(60));
    EXPECT_LT(waited, std::chrono::milliseconds(5000)) << "60 ms at most, plus a busy machine's slack";
    EXPECT_GE(host_->find_log("[korvanel] sync cue: output starting, waited ", from), 0);
  }
  cue_guard().cue_pictures_on_screen.store(0);
}

// The music check's own stop and restart of the user's replay buffer is no output change.
TEST_F(OutputEvents, ReplayBufferEventsDuringAMusicCaptureLeaveTheBits) {
  if (IsSkipped()) return;
  static int heard = 0;
  // The hooks are lambdas without captures, so the counter they raise has to be static. The table
  // is static too, because the module keeps a pointer to it until TearDown stores null.
  static const MusicHooks music{[](Module&, RxRequestRecord&) {},
                                [](Module&) {},
                                [](Module&, enum obs_frontend_event, std::uint32_t, std::uint32_t) { ++heard; },
                                [] { return true; },
                                [](long) { return FeatureAnswer{}; },
                                [] { return FeatureAnswer{}; },
                                [] { return 0u; },
                                [](Module&) {}};
  Module& m = module();
  m.music.store(&music);
  // Bit 1 stands for a stream that is starting. The replay buffer events must neither add 4 nor
  // disturb this bit; the recording event then adds 2, giving 3.
  m.starting_bits.store(1);
  output_event_tracker(m, OBS_FRONTEND_EVENT_REPLAY_BUFFER_STARTING);
  EXPECT_EQ(m.starting_bits.load(), 1u);
  output_event_tracker(m, OBS_FRONTEND_EVENT_REPLAY_BUFFER_STOPPED);
  EXPECT_EQ(m.starting_bits.load(), 1u);
  output_event_tracker(m, OBS_FRONTEND_EVENT_RECORDING_STARTING);
  EXPECT_EQ(m.starting_bits.load(), 3u) << "other outputs still count";
  EXPECT_EQ(heard, 3) << "the music check hears every event";
}

}  // namespace
}  // namespace kvplugin
