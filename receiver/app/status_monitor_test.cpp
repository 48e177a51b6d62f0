// The status monitor driven cycle by cycle on a clock moved by hand, with the receiver state set
// the way the media loop sets it.
#include "receiver/app/status_monitor.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "receiver/app/obs_state_readers.h"
#include "receiver/link/rx_state.h"
#include "testing/manual_clock.h"
#include "testing/temp_dir.h"

namespace kvrx {
namespace {

// The text is repeated here rather than shared, so a change to the wording in the monitor makes
// the tests fail.
constexpr const char* kLostFeed =
    "Lost the feed from your gaming PC. Viewers see your Be Right Back screen. It comes back by itself.\n";

// Each test gets a fresh monitor, clock and ring file, but the receiver state belongs to the whole
// process, so SetUp writes the fields these tests depend on. Tests change the state under its
// mutex and release it before running cycles, because cycle() locks it too.
class Monitor : public ::testing::Test {
 protected:
  void SetUp() override {
    block_names().obs = "Local\\kvtest-monitor-none";
    main.reset(new kvbridge::RxBlock{});
    aux.reset(new kvbridge::RxBlock{});
    MonitorSetup s;
    s.main = main.get();
    s.aux = aux.get();
    s.clock = &clock;
    s.network_text = "on this PC (test)";
    s.print = [this](const std::string& l) { printed.push_back(l); };
    s.live_log = [this](const std::string& l) { logged.push_back(l); };
    s.feed_loss_counted = [this] { ++losses; };
    // These fixed counts come back as "ctl_logins 2 ctl_quiet 1" in the minute line.
    s.take_ctl_counts = [](std::int64_t* logins, std::int64_t* quiet) { *logins = 2, *quiet = 1; };
    ring = open_stats_ring(dir.file("receiver-stats.ring"));
    s.ring = &ring;
    monitor = std::make_unique<StatusMonitor>(std::move(s));
    {
    State& st = state();
    std::lock_guard<std::mutex> lock(st.mutex);
    st.active_name = "GAMER";
    st.sound_only = false;
    // Zero stands for an event that has not happened, which is how the loss check reads these
    // times.
    st.first_game_sound_at = st.sound_event_at = st.last_reanchor_at = 0;
    st.clock_not_ready = false;
    st.game_track_failed = false;
    st.fps = 60;
    st.nominal_fps = 60;
    st.kbps = 6000;
    st.game_db = -20;
    st.last_gap_at = 0;
    st.lost_pictures = 0;
    st.late_ms = 0;
    st.cast_changed = false;
    st.longest_gap_ms = 0;
    st.feed_health.clear();
    // A test that measured the picture and sound offset leaves its cue times to no other test.
    st.beep_times.clear();
    st.flash_times.clear();
    }
    start_feed();
  }
  void TearDown() override { block_names() = BlockNames{}; }
  double now() const { return static_cast<double>(clock.mono_ns()) / 1e9; }
  void start_feed() {
    std::lock_guard<std::mutex> lock(state().mutex);
    State& st = state();
    st.feed_state = 1;
    st.arrival_state = 1;
    // The start, data and picture times are all set to the present, so no limit is already
    // part-used when a test begins.
    st.feed_started_at = st.feed_data_at = now();
    st.picture_at = now();
  }
  // Runs cycles for `ms`; packets and pictures keep coming while asked.
  void run(int ms, bool packets, bool pictures) {
    // The clock moves first, then the times are refreshed, then the cycle runs, so a feed that is
    // kept alive has an age of 0 when judged. Times that are not refreshed age by 50 ms a round.
    for (int t = 0; t < ms; t += 50) {
      clock.advance_ms(50);
      {
        std::lock_guard<std::mutex> lock(state().mutex);
        if (packets) state().feed_data_at = now();
        if (pictures) state().picture_at = now();
      }
      monitor->cycle();
    }
  }
  int lost_lines() const {
    int n = 0;
    // Both openings of the loss messages are counted, so a wrong or repeated message also changes
    // the number.
    for (const std::string& l : printed) n += l.rfind("Lost the ", 0) == 0 || l.rfind("Can't play", 0) == 0;
    return n;
  }

  kvtest::ManualClock clock;
  kvtest::TempDir dir;
  std::unique_ptr<kvbridge::RxBlock> main, aux;
  kvos::File ring;
  // The monitor holds pointers to the clock, the blocks and the ring. They are declared before it
  // and so are destroyed after it.
  std::unique_ptr<StatusMonitor> monitor;
  std::vector<std::string> printed, logged;
  int losses = 0;
};

TEST_F(Monitor, ReceivingFeedStatusLinesAndHeartbeat) {
  run(100, true, true);
  EXPECT_EQ(main->feed_state, 1u);
  EXPECT_STREQ(main->status_line1, "From GAMER · on this PC (test) · Good");
  // The fixture's -20 dB gives (-20 + 60) / 10 = 4 filled cells.
  EXPECT_STREQ(main->status_line2, "🎮 Game 60 a second ✔   🔊 Game sound ▮▮▮▮▯▯ ✔");
  EXPECT_STREQ(main->source_name, "GAMER");
  EXPECT_EQ(main->heartbeat_ns, static_cast<std::int64_t>(clock.mono_ns()));
  EXPECT_EQ(aux->heartbeat_ns, main->heartbeat_ns);
  {
    std::lock_guard<std::mutex> lock(state().mutex);
    state().last_gap_at = now() - 5;  // pictures went missing 5 s ago
  }
  run(50, true, true);
  EXPECT_STREQ(main->status_line1, "From GAMER · on this PC (test) · Weak");
}

TEST_F(Monitor, StoppedPacketsLoseTheFeedOnceAfterAboutSevenTenths) {
  run(200, true, true);
  // The last packet is 650 ms old here and 750 ms old after the next run, either side of the 0.7 s
  // limit and clear of the exact edge.
  run(650, false, false);
  EXPECT_EQ(main->feed_state, 1u);
  run(100, false, false);
  EXPECT_EQ(main->feed_state, 2u);
  // Two more seconds without packets must add no second line or count, and they include the
  // once-a-second step that puts -1 into the feed health.
  run(2000, false, false);
  EXPECT_EQ(lost_lines(), 1);
  EXPECT_EQ(printed.front(), kLostFeed);
  EXPECT_EQ(losses, 1);
  EXPECT_STREQ(main->status_line1, "Lost the feed from GAMER · showing Be Right Back");
  EXPECT_EQ(state().feed_health.back(), -1.0f);
}

TEST_F(Monitor, PicturesThatStopWhileClockIsReadyLoseTheFeed) {
  run(200, true, true);
  // Packets go on, so the picture limit alone decides: 1.1 s is within its 1.2 s and 1.3 s is past
  // it.
  run(1100, true, false);
  EXPECT_EQ(main->feed_state, 1u);
  run(200, true, false);
  EXPECT_EQ(main->feed_state, 2u);
  EXPECT_EQ(lost_lines(), 1);
}

// After each anchor the stream clock holds pictures back for 2 s; that is no lost feed.
TEST_F(Monitor, TimelineRestartPrintsNoLossLine) {
  run(1000, true, true);
  {
    std::lock_guard<std::mutex> lock(state().mutex);
    state().clock_not_ready = true;
    state().last_reanchor_at = now();
  }
  run(2000, true, false);
  {
    std::lock_guard<std::mutex> lock(state().mutex);
    state().clock_not_ready = false;
  }
  // The last picture is now 2.3 s old, but the warm-up ended just 0.3 s ago, and the limit is
  // measured from there.
  run(300, true, false);  // the first picture after the warm-up is on its way
  run(1000, true, true);
  EXPECT_EQ(main->feed_state, 1u);
  EXPECT_EQ(lost_lines(), 0);
  EXPECT_EQ(losses, 0);
}

TEST_F(Monitor, SoundOnlyFeedWhoseSoundNeverArrivesIsLostAtTenSeconds) {
  {
    std::lock_guard<std::mutex> lock(state().mutex);
    state().sound_only = true;
    // With no picture time and packets still arriving, the wait for the first sound is the one
    // rule that can trip. It is checked at 9.95 and 10.05 s from the feed's start.
    state().picture_at = 0;
  }
  run(9950, true, false);
  EXPECT_EQ(main->feed_state, 1u);
  // The level is still the fixture's -20 dB, so the meter and tick show although no sound event
  // has been set.
  EXPECT_STREQ(main->status_line2, "🎮 Picture from your capture card   🔊 Game sound ▮▮▮▮▯▯ ✔");
  run(100, true, false);
  EXPECT_EQ(main->feed_state, 2u);
  ASSERT_EQ(lost_lines(), 1);
  EXPECT_EQ(printed.front(),
            "Lost the game sound from your gaming PC (the capture card still brings the picture). It comes back by itself.\n");
  EXPECT_STREQ(main->status_line1, "Lost the sound from GAMER · your capture card still shows the picture");
}

TEST_F(Monitor, SoundOnlyFeedLosesItsSoundAfterOneSecond) {
  {
    std::lock_guard<std::mutex> lock(state().mutex);
    state().sound_only = true;
    // This flag changes the message, not the timing: the loss still falls between 0.95 and 1.05 s
    // after the last sound.
    state().game_track_failed = true;
    state().first_game_sound_at = state().sound_event_at = now();
  }
  run(950, true, false);
  EXPECT_EQ(main->feed_state, 1u);
  run(100, true, false);
  EXPECT_EQ(main->feed_state, 2u);
  ASSERT_EQ(lost_lines(), 1);
  EXPECT_EQ(printed.front(), "Can't play the game sound from your gaming PC (its sound track could not be opened).\n");
}

TEST_F(Monitor, RingRecordsPerSecondWithValidCrc) {
  {
    std::lock_guard<std::mutex> lock(state().mutex);
    state().lost_pictures = 12;
    state().late_ms = 3.25;
    state().beep_times = {10.0};
    state().flash_times = {9.98, 20};
  }
  // One cycle is enough, because the first cycle of a new monitor takes a second straight away.
  run(50, true, true);
  const std::uint64_t t = static_cast<std::uint64_t>(clock.unix_ms() / 1000);
  std::string text;
  ASSERT_TRUE(read_stats_record(ring, t, &text));
  // 3.25 lies exactly halfway and prints as 3.2, since the tie goes to the even digit. The offset
  // pairs the beep at 10.0 with the flash at 9.98, not the one at 20.
  EXPECT_EQ(text, "60.0,6000,12,3.2,receiving,20.0");
  EXPECT_FALSE(read_stats_record(ring, t + 1, &text));
  // The record sits at (t mod 900) x 128 and a record 900 s later reuses the slot.
  ASSERT_TRUE(write_stats_record(ring, t + 900, "x"));
  EXPECT_FALSE(read_stats_record(ring, t, &text));
  ASSERT_TRUE(read_stats_record(ring, t + 900, &text));
  EXPECT_EQ(text, "x");
  kvos::FileInfo info;
  ASSERT_TRUE(ring.info(&info));
  // Both writes went to the same slot, so the file ends right behind it.
  EXPECT_EQ(info.size, (t % 900) * 128 + 128);
  // A cut text, and a corrupted byte.
  ASSERT_TRUE(write_stats_record(ring, t, std::string(200, 'a')));
  ASSERT_TRUE(read_stats_record(ring, t, &text));
  EXPECT_EQ(text, std::string(115, 'a'));
  // Offset 20 in the record is a text byte. The stored time still matches, so it is the checksum
  // that has to reject the record.
  ASSERT_TRUE(ring.seek((t % 900) * 128 + 20));
  ASSERT_TRUE(ring.write_all("b", 1));
  EXPECT_FALSE(read_stats_record(ring, t, &text));
}

TEST_F(Monitor, ALinkedRingFileIsRefused) {
  KV_NEED_SYMLINKS();
  kvtest::make_symlink(dir.file("elsewhere"), dir.file("link.ring"));
  EXPECT_FALSE(open_stats_ring(dir.file("link.ring")).valid());
  // The link's target does not exist, so an open that followed the link would have created it.
  EXPECT_FALSE(kvtest::exists(dir.file("elsewhere")));
}

TEST_F(Monitor, InvalidRingFilesDisableTheFile) {
  // A directory fails, and so does a path whose folder is missing, because opening creates the
  // file but not its parent.
  EXPECT_FALSE(open_stats_ring(dir.path()).valid());
  EXPECT_FALSE(open_stats_ring(dir.file("missing/x.ring")).valid());
  // A file of garbage is simply written over.
  kvtest::write_file(dir.file("junk.ring"), std::string(5000, '\xff'));
  kvos::File junk = open_stats_ring(dir.file("junk.ring"));
  ASSERT_TRUE(junk.valid());
  // Slot 3 covers bytes 384 to 511, inside the garbage, so the read gets a full record and has to
  // reject it by its contents.
  EXPECT_FALSE(read_stats_record(junk, 3, nullptr));
  ASSERT_TRUE(write_stats_record(junk, 3, "ok"));
  EXPECT_TRUE(read_stats_record(junk, 3, nullptr));
}

TEST_F(Monitor, MinuteLinesAndCastStart) {
  {
    std::lock_guard<std::mutex> lock(state().mutex);
    state().cast_id = 7;
    state().cast_changed = true;
  }
  // The first second is taken on the first cycle, so the sixtieth falls due shortly before this
  // run ends and closes exactly one minute.
  run(60'000, true, true);
  ASSERT_GE(logged.size(), 2u);
  // The open minute was still empty when the cast changed, so no summary comes before the start
  // line.
  EXPECT_NE(logged[0].find(" live cast 7 start (from GAMER)\n"), std::string::npos) << logged[0];
  const std::string& minute = logged[1];
  EXPECT_NE(minute.find(" live min 1 secs 60 fps_min 60 missing 0"), std::string::npos) << minute;
  // The fixture cleared the beep and flash times, so the offset shows as a dash.
  EXPECT_NE(minute.find(" av_ms - ctl_logins 2 ctl_quiet 1 | cast 7: 0 dropped in 1 min, worst gap 0.0 ms\n"),
            std::string::npos)
      << minute;
  EXPECT_EQ(printed.back(), logged.back());
  EXPECT_NE(state().drop_check.find("\"dc_live_min\":1"), std::string::npos);
}

TEST(LevelMeter, Cells) {
  EXPECT_EQ(level_meter(-60), "▯▯▯▯▯▯");
  EXPECT_EQ(level_meter(-120), "▯▯▯▯▯▯");
  EXPECT_EQ(level_meter(0), "▮▮▮▮▮▮");
  EXPECT_EQ(level_meter(-25), "▮▮▮▮▯▯");  // round(3.5)
  // 4 dB above the floor is 0.4 of a cell and rounds down to none.
  EXPECT_EQ(level_meter(-56), "▯▯▯▯▯▯");
}

}  // namespace
}  // namespace kvrx
