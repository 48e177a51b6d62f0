/*
 * Drives the follow logic one step at a time, against a clock moved by hand and shared blocks
 * under names of its own, and compares the exact log lines that each step prints. The fixture
 * plays OBS by writing the state block and plays the receiver by setting its feed state, while a
 * real recorder thread ends the recordings. A copy starts only after an earlier step has seen OBS
 * not recording, so the helpers publish that state first. The final test calls the decision
 * function directly with hand-made inputs and state.
 */
#include "receiver/capture/record_with_obs.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/file.h"
#include "platform/named_objects.h"
#include "receiver/capture/capture_api.h"
#include "receiver/capture/disk_space.h"
#include "receiver/capture/recorder.h"
#include "receiver/core/log.h"
#include "receiver/link/rx_process.h"
#include "testing/child.h"
#include "testing/manual_clock.h"
#include "testing/temp_dir.h"

namespace kvcapture {
namespace {

const std::string k_started = "Record with OBS: OBS started recording, Korvanel's clean game copy started too\n";
// The reason has to match the logged one word for word, because the tests compare whole lines,
// newline included.
std::string stopped(const std::string& why) {
  return "Record with OBS: Korvanel's clean game copy stopped (" + why + ")\n";
}

// Keeps the test machine's real disk out of the result: with the free space unknown, a start is
// not refused.
std::uint64_t unknown_free(const std::string&) { return k_free_unknown; }
// 1 GB lies below the minimum for a start, so the copy is refused while this function is
// installed.
std::uint64_t low_free(const std::string&) { return 1'000'000'000ull; }

class RecordWithObsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs that run at the same time from opening each other's
    // blocks. Names left by an earlier run with the same id are removed before the block is
    // created.
    const std::string id = std::to_string(kvos::current_process_id());
    blocks_.obs = "Local\\KvTestObsFollow-" + id;
    blocks_.brb = "Local\\KvTestBrbFollow-" + id;
    kvos::remove_shared_object(blocks_.obs);
    kvos::remove_shared_object(blocks_.brb);
    record_with_obs_blocks() = blocks_;
    obs_ = kvos::SharedMapping::create(blocks_.obs, kvbridge::kObsStateBlockSize, kvos::SharedMapping::IfLive::refuse);
    ASSERT_TRUE(obs_);
    block().magic = kvbridge::kObsStateMagic;
    block().version = kvbridge::kObsStateVersion;
    capture_services() = CaptureServices{&c_, &state_, &clock_};
    // Paired with feed state 1 counts as a game picture arriving;
    // LostPictureStopsAndDoesNotRestartMidRecording changes the state to 2 to take the picture
    // away.
    state_.paired = true;
    state_.feed_state = 1;
    // The saved choice goes first, then the memory is reset, so neither the file nor the lines
    // remembered from the previous test can change the first step.
    clear_saved_choice();
    record_with_obs_reset();
    c_.set_free_space_function(&unknown_free);
    // An empty muxing table is enough here: no samples are pushed, so the recorder thread never
    // opens a file and only works off the jobs that end a recording.
    recorder_start(c_, FF{}, dir_.file("Capture"));
    kvlog::set_sink([this](bool is_error, std::string_view text) {
      if (!is_error) lines_.emplace_back(text);
    });
  }
  void TearDown() override {
    // The sink holds this fixture's pointer, so it is taken away before anything else is torn
    // down. The capture is stopped next, while the state and clock it was given still exist.
    kvlog::set_sink(nullptr);
    c_.stop();
    capture_services() = CaptureServices{};
    record_with_obs_blocks() = RecordWithObsBlocks{};
    record_with_obs_reset();
    obs_.reset();
    brb_.reset();
    kvos::remove_shared_object(blocks_.obs);
    kvos::remove_shared_object(blocks_.brb);
    clear_saved_choice();
  }
  // The XDG variable below gives each test a data folder of its own on Linux; Windows keeps the data
  // folder at the shell's LocalAppData, which no variable moves, so there the run's tests share one
  // (they take turns, see CMakeLists.txt): each starts and ends without a saved choice.
  static void clear_saved_choice() {
    const std::string path = record_with_obs_path();
    // A folder can only be removed when it is empty, so its inner folder goes first. The calls
    // cover both shapes a test can leave at this path, a folder or a file, and the ones that find
    // nothing do no harm.
    kvos::remove_dir(path + "/x");
    kvos::remove_dir(path);
    kvos::remove_file(path);
    kvos::remove_file(path + ".tmp");
  }

  kvbridge::ObsStateBlock& block() { return *static_cast<kvbridge::ObsStateBlock*>(obs_.data()); }
  // OBS's plug-in publishes its state now.
  void publish(bool recording) {
    // The flag and its time are both written between open and close, so they belong to one update.
    // The time comes from the manual clock, so the block ages only when a test advances it.
    kvbridge::live_window_open(block());
    block().recording = recording ? 1 : 0;
    kvbridge::obs_store64(block().publish_ns, clock_.mono_ns());
    kvbridge::live_window_close(block());
  }
  void brb(std::uint64_t heartbeat_ms, std::uint32_t mode) {
    // The block is created on first use, so a test that never calls this runs without any Be Right
    // Back block. Later calls rewrite the heartbeat at byte 8 and the mode at byte 48 of the same
    // mapping.
    if (!brb_) brb_ = kvos::SharedMapping::create(blocks_.brb, 96, kvos::SharedMapping::IfLive::refuse);
    ASSERT_TRUE(brb_);
    auto* base = static_cast<unsigned char*>(brb_.data());
    std::memcpy(base + 8, &heartbeat_ms, 8);
    std::memcpy(base + 48, &mode, 4);
  }
  // One step, and the lines it printed.
  std::vector<std::string> step() {
    // Lines from earlier steps or API calls are dropped, so an empty result means that this step
    // itself printed nothing.
    lines_.clear();
    record_with_obs_step();
    return lines_;
  }
  void wait_idle() {
    // Up to 2000 waits of 2 ms, about 4 seconds. The recorder thread clears the finishing flag in
    // real time, which the manual clock does not control.
    for (int i = 0; i < 2000; ++i) {
      const CaptureStatus s = c_.snapshot();
      if (!s.recording && !s.finishing) return;
      kvos::sleep_ms(2);
    }
    ADD_FAILURE() << "the recording did not end";
  }
  void follow(bool on) {
    std::lock_guard<std::mutex> l(record_with_obs_lock());
    record_with_obs_following().store(on);
  }
  // Following, and OBS has just started recording: the clean copy runs.
  void start_copy() {
    follow(true);
    // This step arms the feature. Without it the recording published next would look like one that
    // was already running, and no copy would start.
    publish(false);
    ASSERT_TRUE(step().empty());
    publish(true);
    ASSERT_EQ(step(), std::vector<std::string>{k_started});
    ASSERT_TRUE(c_.snapshot().recording);
  }

  // OBS still records: no copy until OBS is seen not recording and then recording again.
  void expect_copy_only_with_next_obs_recording() {
    // The first step proves that the recording still in progress gets no copy, the second arms on
    // the pause, and the third starts with the new recording. Callers must have OBS published as
    // recording and no copy running.
    EXPECT_EQ(step(), std::vector<std::string>{});
    EXPECT_FALSE(c_.snapshot().recording);
    publish(false);
    EXPECT_EQ(step(), std::vector<std::string>{});
    publish(true);
    EXPECT_EQ(step(), std::vector<std::string>{k_started});
  }

  using Lines = std::vector<std::string>;
  // Declaration order matters: the data folder variable needs the temporary folder's path, and the
  // capture is built on the clock, so each must come after what it uses.
  kvtest::TempDir dir_;
  kvtest::ScopedEnv data_home_{"XDG_DATA_HOME", dir_.path()};
  kvtest::ManualClock clock_;
  kvrx::State state_;
  Capture c_{clock_};
  RecordWithObsBlocks blocks_;
  kvos::SharedMapping obs_, brb_;
  std::vector<std::string> lines_;
};

TEST_F(RecordWithObsTest, CopyFollowsObsRecording) {
  int status = 0;
  EXPECT_EQ(api_capture_action("/api/capture/follow", "1", status), "{\"ok\":1}");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(kvtest::read_file(record_with_obs_path()), "1\r\n");
  // The closing brace in the searched text also pins the field as the last one in the status.
  EXPECT_NE(capture_status_json().find("\"follow_obs\":1}"), std::string::npos);
  publish(false);
  EXPECT_EQ(step(), Lines{});
  publish(true);
  EXPECT_EQ(step(), Lines{k_started});
  EXPECT_TRUE(c_.snapshot().recording);
  // A step while both recordings run prints nothing, so the start is logged once and not every
  // second.
  EXPECT_EQ(step(), Lines{});
  publish(false);
  EXPECT_EQ(step(), Lines{stopped("OBS stopped recording")});
  EXPECT_FALSE(c_.snapshot().recording);
  wait_idle();
  // The next OBS recording gets its own copy.
  EXPECT_EQ(step(), Lines{});
  publish(true);
  EXPECT_EQ(step(), Lines{k_started});
  // Switched off through the panel.
  EXPECT_EQ(api_capture_action("/api/capture/follow", "0", status), "{\"ok\":1}");
  EXPECT_EQ(kvtest::read_file(record_with_obs_path()), "0\r\n");
  // The API call only changes the choice; the running copy is stopped, and the reason logged, by
  // the next step.
  EXPECT_EQ(step(), Lines{stopped("switched off")});
}

TEST_F(RecordWithObsTest, SilentObsStopsTheCopyAfterFiveSeconds) {
  start_copy();
  // This step notes the time as the start of the silence. The limit of 5 seconds counts from here
  // and not from the last publish: at 4999 ms the copy still runs, at 5000 ms it stops, 8.5
  // seconds after OBS last wrote.
  clock_.advance_ms(3500);  // the block is no longer fresh: OBS is not answering from here on
  EXPECT_EQ(step(), Lines{});
  clock_.advance_ms(4999);
  EXPECT_EQ(step(), Lines{});
  EXPECT_TRUE(c_.snapshot().recording);
  clock_.advance_ms(1);
  EXPECT_EQ(step(), Lines{stopped("OBS stopped answering")});
  // OBS answers again, still recording: no half copy.
  wait_idle();
  publish(true);
  expect_copy_only_with_next_obs_recording();
}

TEST_F(RecordWithObsTest, BeRightBackStopsTheCopy) {
  start_copy();
  brb(clock_.tick_ms() - 3001, 1);  // a heartbeat too old counts as off
  EXPECT_EQ(step(), Lines{});
  // Mode 4 has neither of its low two bits set, so even a current heartbeat does not stop the
  // copy. The mapping is then released so that the child program can create a block of the same
  // name.
  brb(clock_.tick_ms(), 4);  // the low two bits say nothing is shown
  brb_.reset();
  EXPECT_EQ(step(), Lines{});
  {
    // A presenter that crashed while showing Be Right Back leaves its block's name behind.
    kvtest::Child presenter({kvtest::helper_program("kv_brb_presenter"), "--name", blocks_.brb, "--state", "1"});
    ASSERT_EQ(presenter.read_line(20000).value_or("").rfind("ready", 0), 0u);
    presenter.kill_now();
    presenter.wait();
#ifndef _WIN32
    ASSERT_TRUE(kvos::SharedMapping::open(blocks_.brb, false, false));  // the name is still there
#else
    // Windows closes a dead program's handles, and the block's name goes with the last one.
    EXPECT_FALSE(kvos::SharedMapping::open(blocks_.brb, false, false));
#endif
    EXPECT_EQ(step(), Lines{});
    kvos::remove_shared_object(blocks_.brb);
  }
  // A heartbeat exactly 3000 ms old is still accepted, while 3001 above was not. Mode 2 stops the
  // copy just as mode 1 would.
  brb(clock_.tick_ms() - 3000, 2);
  EXPECT_EQ(step(), Lines{stopped("Be Right Back is on")});
}

TEST_F(RecordWithObsTest, LostPictureStopsAndDoesNotRestartMidRecording) {
  start_copy();
  {
    // The feed state is changed under the receiver's lock because the capture's threads are
    // running by now.
    std::lock_guard<std::mutex> l(state_.mutex);
    state_.feed_state = 2;
  }
  EXPECT_EQ(step(), Lines{stopped("no game picture")});
  wait_idle();
  {
    std::lock_guard<std::mutex> l(state_.mutex);
    state_.feed_state = 1;
  }
  expect_copy_only_with_next_obs_recording();
}

TEST_F(RecordWithObsTest, SwitchedOnDuringAnObsRecordingWaitsForTheNextOne) {
  // OBS is already recording when the choice goes on, so no step has seen it idle and the feature
  // is not armed.
  publish(true);
  follow(true);
  EXPECT_EQ(step(), Lines{});
  expect_copy_only_with_next_obs_recording();
}

TEST_F(RecordWithObsTest, RunningCheckDelaysTheStartAndLowDiskIsSaidOnce) {
  follow(true);
  publish(false);
  step();
  publish(true);
  {
    std::lock_guard<std::mutex> l(test_sound_checks().sync_check_lock);
    test_sound_checks().sync_check_active = true;
    // The check ends by its deadline, not by its flag: 1000 + 1500 ms reach the 2.5 seconds
    // exactly, and the start is tried although the flag is still set. Publishing after each
    // advance keeps OBS's state recent meanwhile.
    test_sound_checks().sync_check_deadline_ns = static_cast<std::int64_t>(clock_.mono_ns()) + 2'500'000'000;
  }
  const std::string waits =
      "Record with OBS: Korvanel's clean game copy waits: a sync check or Music check (Preview) is running\n";
  EXPECT_EQ(step(), Lines{waits});
  clock_.advance_ms(1000);
  publish(true);
  EXPECT_EQ(step(), Lines{});
  clock_.advance_ms(1500);
  publish(true);
  c_.set_free_space_function(&low_free);
  const std::string refused = "Record with OBS: Korvanel's clean game copy not started: " + low_disk_refusal() + "\n";
  // A refused start leaves the feature armed. The next step tries again but does not repeat the
  // line, and once the space is no longer low the same OBS recording gets its copy.
  EXPECT_EQ(step(), Lines{refused});
  EXPECT_EQ(step(), Lines{});
  c_.set_free_space_function(&unknown_free);
  EXPECT_EQ(step(), Lines{k_started});
  std::lock_guard<std::mutex> l(test_sound_checks().sync_check_lock);
  // The check's state is shared by the whole test program, so it is cleared for the tests that
  // follow.
  test_sound_checks().sync_check_active = false;
}

TEST_F(RecordWithObsTest, PanelStopOfTheCopyDisarms) {
  start_copy();
  int status = 0;
  // The feature did not stop this copy itself. It finds its recording gone and disarms, so the
  // user's stop is not undone one second later.
  EXPECT_EQ(api_capture_action("/api/capture/record/stop", "", status), "{\"ok\":1}");
  wait_idle();
  expect_copy_only_with_next_obs_recording();
}

TEST_F(RecordWithObsTest, WrongMagicOrNoBlockIsNotFresh) {
  follow(true);
  // Armed with a good block first, so that the wrong magic is the one condition that holds the
  // start back.
  publish(false);
  step();
  block().magic = 0x12345678;
  publish(true);
  EXPECT_EQ(step(), Lines{});
  obs_.reset();
  kvos::remove_shared_object(blocks_.obs);
  EXPECT_EQ(step(), Lines{});
  EXPECT_FALSE(c_.snapshot().recording);
}

TEST_F(RecordWithObsTest, NoSaveStillSwitchesOffInMemory) {
  kvrx::no_save = true;
  follow(true);
  int status = 0;
  EXPECT_EQ(api_capture_action("/api/capture/follow", "0", status), "{\"error\":\"Could not save the choice on this PC.\"}");
  // The two directions differ on a failed save: off is still applied in memory, while on is not,
  // so the choice stays off after both calls.
  EXPECT_EQ(status, 500);
  EXPECT_FALSE(record_with_obs_following().load());
  EXPECT_EQ(api_capture_action("/api/capture/follow", "1", status), "{\"error\":\"Could not save the choice on this PC.\"}");
  EXPECT_EQ(status, 500);
  EXPECT_FALSE(record_with_obs_following().load());
  EXPECT_FALSE(kvtest::exists(record_with_obs_path()));
  kvrx::no_save = false;
}

TEST_F(RecordWithObsTest, SavedChoiceIsReadBackByItsFirstByte) {
  ASSERT_TRUE(record_with_obs_write(true));
  EXPECT_FALSE(kvtest::exists(record_with_obs_path() + ".tmp"));
  record_with_obs_reset();
  record_with_obs_read();
  EXPECT_TRUE(record_with_obs_following().load());
  for (const char* text : {"0\r\n", "x", "11", "\x01"}) {
    kvtest::write_file(record_with_obs_path(), text);
    // The choice is first set to the opposite of what the file says, so the read has to change it.
    // Only "11" begins with the character '1'; the byte 0x01 is not that character and reads as
    // off.
    follow(std::string(text) != "11");
    record_with_obs_read();
    EXPECT_EQ(record_with_obs_following().load(), text[0] == '1') << text;
  }
  // A folder in the file's place: the save fails and leaves no temporary file.
  ASSERT_TRUE(kvos::remove_file(record_with_obs_path()));
  ASSERT_TRUE(kvos::make_dir(record_with_obs_path()));
  // The inner folder keeps the outer one from being empty, so the save cannot put its file there.
  ASSERT_TRUE(kvos::make_dir(record_with_obs_path() + "/x"));
  follow(true);
  EXPECT_FALSE(record_with_obs_write(true));
  EXPECT_FALSE(kvtest::exists(record_with_obs_path() + ".tmp"));
  EXPECT_TRUE(record_with_obs_following().load());
}

TEST(RecordWithObsDecide, StateRules) {
  const std::int64_t t = 10'000'000'000;
  RecordWithObsInputs ready;
  ready.following = ready.fresh = ready.obs_recording = ready.picture = true;
  ready.now = t;

  RecordWithObsState st;
  st.armed = true;
  EXPECT_EQ(record_with_obs_decide(ready, st), k_follow_start);
  // Set by hand to stand for a start that succeeded.
  st.active = true;

  // The recording ended without this feature, with an error: disarmed.
  RecordWithObsInputs ended = ready;
  ended.busy = false;
  ended.record_error = true;
  // An active copy with nothing busy means that the recording ended elsewhere. OBS still records,
  // so staying armed would start a second copy of the same recording.
  EXPECT_EQ(record_with_obs_decide(ended, st), k_follow_nothing);
  EXPECT_FALSE(st.active);
  EXPECT_FALSE(st.armed);

  // A recording started by hand disarms; blocked holds while the stopped copy is finishing.
  st = RecordWithObsState{true, false, false, 0};
  RecordWithObsInputs busy = ready;
  busy.busy = true;
  EXPECT_EQ(record_with_obs_decide(busy, st), k_follow_nothing);
  EXPECT_FALSE(st.armed);
  // The fields are armed, active, blocked and stale_since. The block outlasts OBS's own stop while
  // the receiver is still finishing, and the first idle input lifts it and leaves the feature
  // armed.
  st = RecordWithObsState{true, false, true, 0};
  busy.obs_recording = false;
  EXPECT_EQ(record_with_obs_decide(busy, st), k_follow_nothing);
  EXPECT_TRUE(st.blocked);
  RecordWithObsInputs idle = busy;
  idle.busy = false;
  record_with_obs_decide(idle, st);
  EXPECT_FALSE(st.blocked);
  EXPECT_TRUE(st.armed);

  // Stale since is taken once, and never 0.
  st = RecordWithObsState{};
  RecordWithObsInputs stale = ready;
  stale.fresh = false;
  stale.now = 0;
  record_with_obs_decide(stale, st);
  // A stale_since of 0 means fresh, so a silence that begins at time 0 is stored as 1. The later
  // input at 7 must not move it, or the 5 seconds would never run out.
  EXPECT_EQ(st.stale_since, 1);
  stale.now = 7;
  record_with_obs_decide(stale, st);
  EXPECT_EQ(st.stale_since, 1);
  record_with_obs_decide(ready, st);
  EXPECT_EQ(st.stale_since, 0);

  // Each missing condition holds the start.
  auto start_without = [&](auto change) {
    // Armed and otherwise ready, this state would start a copy, so the one changed input is what
    // holds it.
    RecordWithObsState s{true, false, false, 0};
    RecordWithObsInputs in = ready;
    change(in);
    return record_with_obs_decide(in, s);
  };
  EXPECT_EQ(start_without([](RecordWithObsInputs& in) { in.brb_on = true; }), k_follow_nothing);
  EXPECT_EQ(start_without([](RecordWithObsInputs& in) { in.picture = false; }), k_follow_nothing);
  EXPECT_EQ(start_without([](RecordWithObsInputs& in) { in.fresh = false; }), k_follow_nothing);
  EXPECT_EQ(start_without([](RecordWithObsInputs& in) { in.following = false; }), k_follow_nothing);
  EXPECT_EQ(start_without([](RecordWithObsInputs& in) { in.busy = true; }), k_follow_nothing);
}

}  // namespace
}  // namespace kvcapture
