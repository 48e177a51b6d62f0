// The card sync write path, Apply and the automatic card sync, with OBS's real delay filters
// (Debian's obs-filters) in the libobs host.
#include "plugin/card/card_sync.h"

#include <obs-frontend-api.h>
#include <obs.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/named_objects.h"
#include "plugin/card/card_follow.h"
#include "plugin/card/card_mode.h"
#include "plugin/card/local_ops.h"
#include "receiver/bridge/rx_block.h"
#include "receiver/bridge/rx_feed.h"
#include "testing/manual_clock.h"
#include "testing/obs/obs_host.h"
#include "testing/obs/test_sources.h"
#include "testing/temp_dir.h"

namespace kvcard {
namespace {

// A frame is 33'333'333 ns at this rate, which gives the delays expected below: 75 ms becomes 67,
// 120 becomes 134 and 150 becomes 167.
constexpr std::uint32_t kHostFps = 30;  // the host's video rate
constexpr std::int64_t kSecond = 1'000'000'000ll;

// The flags are set in another order than the text shows them, so the order has to come from
// onair_text's table.
TEST(OnAirText, NamesTheSetFlagsInOrder) {
  kvplugin::OnAirSnapshot air;
  EXPECT_EQ(onair_text(air), "offline");
  air.reconnecting = 1;
  air.streaming = 1;
  air.projector = 1;
  EXPECT_EQ(onair_text(air), "streaming+Korvanel projector+reconnecting");
  kvplugin::OnAirSnapshot all{1, 1, 1, 1, 1, 1, 1, 1, 1};
  EXPECT_EQ(onair_text(all),
            "streaming+recording+virtual camera+replay buffer+Korvanel output+Korvanel projector+OBS output+output "
            "transition+reconnecting");
}

// The rows cover each branch: 75 ms at 60 fps is five frames (84), 1 ms still gets one frame (17),
// 620 is capped, a rate of 0/0 only rounds up to whole ms, 2000 fps has frames too short to count,
// and NaN gives 0. At 30000/1001 fps 40 ms is nearest to one frame of 33.4 ms, so 34.
TEST(RenderDelayRound, WholeFramesUpTo500) {
  struct Row {
    double ms;
    std::uint32_t num, den;
    int want;
  } rows[] = {
      {75, 60, 1, 84},         {620, 60, 1, 500},  {500, 60, 1, 500}, {0, 60, 1, 0},     {-5, 60, 1, 0},
      {1, 60, 1, 17},          {90, 60, 1, 84},    {75, 30, 1, 67},   {75, 0, 0, 75},    {620, 0, 0, 500},
      {499.2, 0, 0, 500},      {40, 30000, 1001, 34}, {75, 2000, 1, 75}, {500, 24, 1, 500}, {NAN, 60, 1, 0},
  };
  for (const Row& r : rows)
    EXPECT_EQ(render_delay_round(r.ms, r.num, r.den), r.want) << r.ms << " ms at " << r.num << "/" << r.den;
}

// Both limits are exclusive: 150 to 165 is exactly 15 up and not enough, 165.5 is; 200 to 170 is
// exactly 30 down and not enough, 169 is. A 0 on either side is no move at all.
TEST(DelayMovedEnough, MoreThan15UpOr30Down) {
  struct Row {
    double ref, now;
    bool want;
  } rows[] = {{150, 165, false}, {150, 165.5, true}, {200, 170, false}, {200, 169, true}, {0, 200, false}, {200, 0, false}};
  for (const Row& r : rows) EXPECT_EQ(delay_moved_enough(r.ref, r.now), r.want) << r.ref << " -> " << r.now;
}

// The sustained-change rule on its own: the sample on which a move is taken, or 0 for never.
TEST(SustainedChange, SettlesOnTheRightSample) {
  // A rise is expected on the 7th steady sample and a fall on the 11th. When the session changes
  // on sample 5 the count starts over, so 4 + 7 gives 11. The slow climb reaches 200 on sample 7,
  // and the seventh sample at 200 is number 13.
  struct Row {
    const char* what;
    double reference;
    std::vector<double> samples;
    std::vector<std::uint32_t> sessions;  // per sample; empty: all 77
    int taken_on;
    double mean;
  } rows[] = {
      {"150 to 200 up", 150, std::vector<double>(12, 200), {}, 7, 200},
      {"200 to 180 is too small a fall", 200, std::vector<double>(20, 180), {}, 0, 0},
      {"200 to 160 down", 200, std::vector<double>(14, 160), {}, 11, 160},
      {"jumpy", 150, {200, 230, 200, 230, 200, 230, 200, 230, 200, 230, 200, 230, 200, 230, 200, 230}, {}, 0, 0},
      {"a new receiver run restarts", 150, std::vector<double>(14, 200), {77, 77, 77, 77, 78, 78, 78, 78, 78, 78, 78, 78, 78, 78}, 11, 200},
      {"one outlier is trimmed", 150, {200, 200, 260, 200, 200, 200, 200}, {}, 7, 200},
      {"a slow climb is taken once it stops", 150, {170, 175, 180, 185, 190, 195, 200, 200, 200, 200, 200, 200, 200, 200}, {}, 13, 200},
  };
  for (const Row& r : rows) {
    ChangeHistory h;
    int taken = 0;
    double out = 0;
    // Stops at the first sample that is taken; its position counts from 1 so that 0 can mean
    // never.
    for (std::size_t i = 0; i < r.samples.size() && !taken; ++i) {
      // The last two fields are the same in each sample, so only the delay and the session can
      // restart the history.
      DelaySample s{r.samples[i], r.sessions.empty() ? 77u : r.sessions[i], 3, 9};
      if (sustained_change(h, true, r.reference, 110, s, &out)) taken = static_cast<int>(i) + 1;
    }
    EXPECT_EQ(taken, r.taken_on) << r.what;
    if (taken) EXPECT_NEAR(out, r.mean, 1e-9) << r.what;
  }
  // A sample that comes while the rule isn't armed, or that is NaN, must not enter the history;
  // the count of 0 at the end shows it for both.
  ChangeHistory h;
  double out = 0;
  EXPECT_FALSE(sustained_change(h, false, 150, 110, DelaySample{200, 1, 1, 1}, &out)) << "not armed";
  EXPECT_FALSE(sustained_change(h, true, 150, 110, DelaySample{NAN, 1, 1, 1}, &out));
  EXPECT_EQ(h.count, 0u);
}

// What the check's parts were asked, kept where the captureless hooks can reach it.
std::vector<int> sound_restores;

// Runs the real card mode against a manual clock, a receiver block of its own and hooks for the
// on-air state and the pause. card_mode() is one object for the whole process, so SetUp resets
// what an earlier test may have left and TearDown takes the hooks out again.
class CardSyncTest : public kvtest::ObsHostTest {
 protected:
  void SetUp() override {
    ObsHostTest::SetUp();
    // The base SetUp may skip the test, and then there is no host to work with.
    if (IsSkipped()) return;
    ASSERT_EQ(host_->load_obs_filters(), "");
    kvtest::register_card_kinds();
    kvtest::register_gaming_pc_sound_kinds();
    block_name_ = kvtest::unique_object_name("CardSync");
    // Each test has its own block name, so tests that run at the same time don't read each other's
    // delay.
    block_ = kvos::SharedMapping::create(block_name_, sizeof(kvbridge::RxBlock), kvos::SharedMapping::IfLive::take_over);
    ASSERT_TRUE(block_);
    rx_ = static_cast<kvbridge::RxBlock*>(block_.data());
    // Starts from zeros, then fills in the header and a running feed. Session 77 is also the
    // default in samples(), so the receiver run stays the same unless a test changes it.
    std::memset(rx_, 0, sizeof *rx_);
    rx_->magic = kvbridge::kRxMagic;
    rx_->version = kvbridge::kRxVersion;
    rx_->feed_state = 1;
    rx_->session_id = 77;
    rx_->pc_generation = 3;
    mode().reset();
    mode().closing.store(false);
    mode().paused_on_air.store(false);
    mode().paused_for_filter.clear();
    // A new CardEnv drops the hooks of the previous test before this test's are set one by one.
    mode().env = CardEnv{};
    mode().env.config_dir = dir_.path();
    local_delay().reset(dir_.path());
    mode().env.clock = &clock_;
    mode().env.rx_block_name = block_name_;
    // Reads air_ at each call, so a test goes on or off air by changing a flag, also in the middle
    // of a write.
    mode().env.on_air = [this] { return air_; };
    // Stands in for the pause between the two sound passes. No time passes; it adds up the ms
    // asked for and runs during_pause_, which lets a test look at or change things exactly between
    // the passes.
    mode().env.sleep_ms = [this](std::uint32_t ms) {
      slept_ms_ += ms;
      if (during_pause_) during_pause_();
    };
    sound_restores.clear();
    // This hook captures nothing, so what it is asked goes into the vector at namespace level.
    mode().check.sound_restore = [](CardMode&, int sound_mode) { sound_restores.push_back(sound_mode); };
  }
  void TearDown() override {
    // After a skipped SetUp there are no hooks or sources to take down.
    if (IsSkipped()) return;
    // The tasks this test queued run now, while its sources exist.
    host_->pump_until([] { return card_mode().follow_queued.load() == 0; }, 10000);
    // Only now, after the queued tasks have run: they work on these sources.
    made_.clear();
    // The hooks capture this and env.clock points into the fixture, so they must be gone before it
    // is destroyed.
    mode().env = CardEnv{};
    mode().check = CheckParts{};
    // Unmaps the block first and then removes its name.
    block_ = kvos::SharedMapping();
    kvos::remove_shared_object(block_name_);
  }
  static CardMode& mode() { return card_mode(); }
  std::string run(const char* kind, const std::string& request = "{}") { return mode().command(kind, request); }

  // The receiver publishes its Gaming PC sound delay now.
  void publish(std::int32_t delay_ms) {
    // Stamped with the manual clock, the one card mode reads as well. After moving the clock a
    // test publishes again to have a delay of the present time.
    kvbridge::rx_write_feed_delay(rx_, 9, delay_ms, static_cast<std::int64_t>(clock_.mono_ns()));
  }

  // A card chosen with card sync on and applied, and the Gaming PC's sources.
  obs_source_t* card_ready() {
    obs_source_t* card = made_.make("v4l2_input", "Card");
    // One source of each of the three sound kinds that collect looks for, so a sound write has to
    // reach all three.
    for (const char* id : {"korvanel_dorezo", "korvanel_dorezo_mic", "korvanel_dorezo_app"})
      sound_.push_back(made_.make(id, (std::string("Gaming PC ") + id).c_str()));
    camera_ = made_.make("korvanel_dorezo_camera", "Gaming PC camera");
    run("card.set", R"({"source":"Card"})");
    run("card.enable", R"({"on":1})");
    // card.set and card.enable go through the real commands; only applied is set by hand, in place
    // of a finished Check sync. card_async_convert, for one, does nothing without it.
    std::lock_guard<std::mutex> lock(mode().mutex);
    mode().state.applied = true;
    return card;
  }
  std::string key_of(obs_source_t* card) {
    std::string key;
    card_identity_key(card, &key);
    return key;
  }

  // The named filter's id, "delay_ms" and on/off state, "" when absent.
  struct FilterSeen {
    std::string id;
    // -1 tells "no filter" from a filter that stands at 0 ms.
    long long delay = -1;
    bool on = false;
    int index = -1;
  };
  static FilterSeen filter_of(obs_source_t* source, const char* name = kCardSyncFilterName) {
    FilterSeen seen;
    // The lookup returns a reference, which is released below once the fields are copied.
    obs_source_t* f = obs_source_get_filter_by_name(source, name);
    if (!f) return seen;
    seen.id = obs_source_get_unversioned_id(f);
    obs_data_t* s = obs_source_get_settings(f);
    seen.delay = obs_data_get_int(s, "delay_ms");
    obs_data_release(s);
    seen.on = obs_source_enabled(f);
    seen.index = kvcompat_index(source, f);
    obs_source_release(f);
    return seen;
  }
  // Only declared here; the body follows further down, after the include of obs_compat.h.
  static int kvcompat_index(obs_source_t* source, obs_source_t* filter);
  static obs_source_t* add_filter(obs_source_t* source, const char* id, const char* name, int delay, bool on = true) {
    return kvtest::add_delay_filter(source, id, name, delay, on);
  }
  // Counts from a mark taken earlier, so lines from a test's previous steps don't count. Each
  // search starts one line after the last hit.
  int log_count(const std::string& text, int from) const {
    int n = 0;
    for (int at = host_->find_log(text, from); at >= 0; at = host_->find_log(text, at + 1)) ++n;
    return n;
  }
  // The number of lines so far is also the index of the next one to be logged.
  int log_mark() const { return static_cast<int>(host_->log_lines().size()); }

  kvtest::TempDir dir_;
  kvtest::ManualClock clock_;
  kvplugin::OnAirSnapshot air_;
  kvtest::MadeSources made_;
  std::string block_name_;
  kvos::SharedMapping block_;
  kvbridge::RxBlock* rx_ = nullptr;
  // Plain pointers without references of their own; made_ keeps the sources alive until TearDown
  // clears it.
  std::vector<obs_source_t*> sound_;
  obs_source_t* camera_ = nullptr;
  std::uint32_t slept_ms_ = 0;
  std::function<void()> during_pause_;
};

}  // namespace
}  // namespace kvcard

#include "plugin/core/obs_compat.h"

namespace kvcard {
namespace {

int CardSyncTest::kvcompat_index(obs_source_t* source, obs_source_t* filter) {
  return kvcompat::source_filter_get_index(source, filter);
}

// The rows build on each other. 75 goes in as 67, the same wish again changes nothing because the
// rounded values are compared, 620 stops at 500, and 0 keeps the filter and sets it to 0 instead
// of taking it off.
TEST_F(CardSyncTest, PictureDelayGoesInAtWholeFramesAndStopsAt500) {
  obs_source_t* card = card_ready();
  struct Row {
    int target;
    int code;
    long long want;
  } rows[] = {
      {75, kWritten, render_delay_round(75, kHostFps, 1)},
      {75, kNoChange, render_delay_round(75, kHostFps, 1)},
      {620, kWritten, 500},
      {0, kWritten, 0},  // the filter stays, at 0: whether it is on belongs to the user
  };
  for (const Row& r : rows) {
    // Starts as false, so the check below shows that the write sets it, also when nothing had to
    // change.
    bool ok = false;
    EXPECT_EQ(card_picture_write(mode(), card, r.target, kCheckSyncWrite, "test", nullptr, &ok), r.code) << r.target;
    EXPECT_TRUE(ok);
    const FilterSeen f = filter_of(card);
    EXPECT_EQ(f.id, "gpu_delay") << r.target;
    EXPECT_EQ(f.delay, r.want) << r.target;
    EXPECT_TRUE(f.on);
  }
  // The first write finds no filter, which the gate logs as "0 (no filter)"; later ones show a
  // plain number.
  EXPECT_GE(host_->find_log("card sync write #1: picture 0 (no filter) -> 67 ms, sound 0 -> 0 ms (test; Check sync; OBS offline)"), 0);
  EXPECT_GE(host_->find_log("card sync: no change needed (picture 67 ms, sound 0 ms; test; Check sync)"), 0);
  EXPECT_EQ(card_delay_now(card).picture_ms, 0);
}

TEST_F(CardSyncTest, SoundOffsetGoesInTwoPassesAndTheCameraFollows) {
  obs_source_t* card = card_ready();
  std::vector<std::int64_t> during;
  // Runs inside the write, between pass 1 and pass 2, and notes what the sources hold at that
  // moment.
  during_pause_ = [&] {
    for (obs_source_t* s : sound_) during.push_back(obs_source_get_sync_offset(s));
  };
  bool ok = false;
  // With a picture target of 0 and no filter on the card, present and target are both 0, so the
  // sound alone makes this a change.
  EXPECT_EQ(card_sync_write(mode(), card, 0, 40, kCheckSyncWrite, "test", nullptr, &ok), kWritten);
  EXPECT_TRUE(ok);
  EXPECT_EQ(slept_ms_, kPassWaitMs);
  EXPECT_EQ(during, (std::vector<std::int64_t>{1, 1, 1})) << "1 ns first";
  for (obs_source_t* s : sound_) EXPECT_EQ(obs_source_get_sync_offset(s), 40'000'000);
  const FilterSeen cam = filter_of(camera_, kCameraSyncFilterName);
  EXPECT_EQ(cam.id, "gpu_delay");
  // 40, not a multiple of the 33.3 ms frame: only the card's own filter is rounded to whole
  // frames.
  EXPECT_EQ(cam.delay, 40);
  EXPECT_EQ(filter_of(card).id, "") << "no picture delay needed, none made";
  EXPECT_EQ(card_delay_now(card).sound_ms, 40.0);

  // Back to 0: the camera's filter goes.
  EXPECT_EQ(card_sync_write(mode(), card, 0, 0, kCheckSyncWrite, "test", nullptr, &ok), kWritten);
  // The camera's filter is removed at 0, while the card's own filter, once there, would stay and
  // be set to 0.
  EXPECT_EQ(filter_of(camera_, kCameraSyncFilterName).id, "");
  for (obs_source_t* s : sound_) EXPECT_EQ(obs_source_get_sync_offset(s), 0);
}

TEST_F(CardSyncTest, GoingOnAirBetweenThePassesKeepsTheSound) {
  obs_source_t* card = card_ready();
  // OBS goes on air after the gate said yes and after the picture was written, so only the second
  // look at the on-air state can stop the sound.
  during_pause_ = [&] { air_.recording = 1; };
  const int mark = log_mark();
  bool ok = false;
  EXPECT_EQ(card_sync_write(mode(), card, 75, 40, kCheckSyncWrite, "test", nullptr, &ok), kHeldOnAir);
  EXPECT_EQ(filter_of(card).delay, 67) << "the picture went in";
  EXPECT_EQ(card_delay_now(card).picture_ms, 67);
  // Up to 1 ns is allowed, because pass 1 has already moved a source at 0 off 0 and the hold
  // doesn't take that back.
  EXPECT_LE(std::llabs(obs_source_get_sync_offset(sound_[0])), 1) << "the sound stays where it was";
  EXPECT_EQ(filter_of(camera_, kCameraSyncFilterName).id, "");
  EXPECT_GE(host_->find_log("card sync write HELD: OBS went on air during the write, the final sound offset (40 ms) "
                            "waits until OBS is offline", mark), 0);
  std::lock_guard<std::mutex> lock(mode().write_gate.mutex);
  // The mark is what tells this half-way hold from one at the gate, where nothing was changed.
  EXPECT_TRUE(mode().write_gate.picture_changed);
}

// Our filter is placed between two others and switched off, so the test can see that both its
// position and its off state reach the new filter.
TEST_F(CardSyncTest, AnAsyncFilterBecomesRenderDelayInItsPlace) {
  obs_source_t* card = card_ready();
  add_filter(card, "color_filter", "Look", 0);
  add_filter(card, kAsyncDelayFilterKind, kCardSyncFilterName, 120, false);
  add_filter(card, "color_filter", "Look 2", 0);
  // The colour filters are no delay kinds and our own async filter isn't foreign, hence one async
  // filter and no foreign ones.
  const FilterAudit audit = card_filter_audit(card);
  EXPECT_EQ(audit.async_count, 1);
  EXPECT_TRUE(audit.legacy_ours);
  EXPECT_EQ(audit.foreign, 0);
  EXPECT_EQ(audit.text,
            "Found 1 old Async Delay filter on this capture card (\"Korvanel card sync\"). They can make the picture "
            "stutter. Korvanel never removes them: switch to Render Delay yourself.");
  {
    std::lock_guard<std::mutex> lock(mode().mutex);
    // Set beforehand, so the check at the end shows that the conversion clears it.
    mode().state.async_convert_pending = true;
  }
  EXPECT_TRUE(card_async_convert(mode()));
  const FilterSeen f = filter_of(card);
  EXPECT_EQ(f.id, "gpu_delay");
  // 120 ms at 30 fps is nearest to four frames, 133.3 ms, written as 134.
  EXPECT_EQ(f.delay, render_delay_round(120, kHostFps, 1));
  EXPECT_FALSE(f.on) << "its on/off state is the user's";
  EXPECT_EQ(f.index, 1) << "in the same place";
  EXPECT_GE(host_->find_log("(other filter type) -> 134 ms, sound 0 -> 0 ms (OBS start: convert Video Delay (Async) "
                            "to Render Delay; automatic; OBS offline)"), 0);
  EXPECT_EQ(card_filter_audit(card).text, "No old Async Delay filters on this capture card.");
  std::lock_guard<std::mutex> lock(mode().mutex);
  EXPECT_FALSE(mode().state.async_convert_pending);
}

// Walks the gate through its answers on one clock. Three tries on air are held, a first write
// passes, two more 30 s later are held by the limit, a Check sync write passes in spite of it, and
// an automatic one passes again a full 60 s after that.
TEST_F(CardSyncTest, TheGateHoldsOnAirAndKeepsAutomaticWritesApart) {
  obs_source_t* card = card_ready();
  bool ok = false;
  air_.streaming = 1;
  int mark = log_mark();
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(card_picture_write(mode(), card, 75, kAutomaticWrite, "test", nullptr, &ok), kHeldOnAir);
  // The line is logged at the first hold, so it says "1 held so far" although two more follow.
  EXPECT_EQ(log_count("card sync write HELD (OBS on air: streaming): picture 0 (no filter) -> 67 ms, sound 0 -> 0 ms "
                      "(test; automatic). Nothing changes until OBS is offline (1 held so far)", mark), 1);
  EXPECT_EQ(log_count("card sync write HELD", mark), 1) << "the same decision is logged once";
  EXPECT_EQ(filter_of(card).id, "");
  air_.streaming = 0;

  EXPECT_EQ(card_picture_write(mode(), card, 75, kAutomaticWrite, "first", nullptr, &ok), kWritten);
  // Halfway through the 60 s gap, which gives the "next in 30 s" below.
  clock_.advance_ns(30 * kSecond);
  mark = log_mark();
  EXPECT_EQ(card_picture_write(mode(), card, 150, kAutomaticWrite, "second", nullptr, &ok), kHeldByLimit);
  EXPECT_EQ(card_picture_write(mode(), card, 150, kAutomaticWrite, "second", nullptr, &ok), kHeldByLimit);
  EXPECT_EQ(log_count("card sync write HELD (at most one automatic change per 60 s; next in 30 s): picture 67 -> "
                      "167 ms", mark), 1);
  EXPECT_EQ(log_count("card sync write HELD", mark), 1);
  EXPECT_EQ(filter_of(card).delay, 67);
  // A Check sync write in between is not limited.
  EXPECT_EQ(card_picture_write(mode(), card, 150, kCheckSyncWrite, "check", nullptr, &ok), kWritten);
  // The gap counts from the Check sync write just before, not from the automatic one. Exactly 60 s
  // is enough, since the gate holds only what is less.
  clock_.advance_ns(60 * kSecond);
  EXPECT_EQ(card_picture_write(mode(), card, 75, kAutomaticWrite, "later", nullptr, &ok), kWritten);
  std::lock_guard<std::mutex> lock(mode().write_gate.mutex);
  // "first", "check" and "later" are the three writes; held tries go into counters of their own.
  EXPECT_EQ(mode().write_gate.counter, 3u);
  EXPECT_EQ(mode().write_gate.held_on_air, 3u);
  EXPECT_EQ(mode().write_gate.held_by_limit, 2u);
}

// --- Apply ---

class CardApplyTest : public CardSyncTest {
 protected:
  // The result a Check sync would leave: ticket 5, a picture plan of 75 ms.
  void pending(int kind, int picture, int sound, int short_ms = 0, std::int64_t age_ns = 0) {
    // Returns a reference and is called before the mutex is taken, the same order as in
    // card_async_convert.
    obs_source_t* card = mode().card_source_get();
    std::lock_guard<std::mutex> lock(mode().mutex);
    CardCheckResult& r = mode().state.pending;
    r = CardCheckResult{};
    r.verdict = 2;
    // Fits the 150 ms the tests publish, so a result is stale only where a row makes it so.
    r.sound_delay_ms = 150;
    r.card_uuid = kvcompat::source_uuid(card);
    card_identity_key(card, &r.identity_key);
    r.plan_kind = kind;
    r.plan_picture_ms = picture;
    r.plan_sound_ms = sound;
    r.plan_short_ms = short_ms;
    // One signed offset for both plans: 75 ms of picture delay is 75, 40 ms of sound delay is -40.
    r.raw_ms = picture > 0 ? picture : -sound;
    r.spread_ms = 2;
    // Makes a result look older by moving its time back rather than the clock forward, so the
    // published delay keeps its age.
    r.at_ns = static_cast<std::int64_t>(clock_.mono_ns()) - age_ns;
    mode().state.pending_ticket = 5;
    obs_source_release(card);
  }
  void set_enabled(bool on) {
    // Sets the flag directly; the card.enable command would also cancel a running check.
    std::lock_guard<std::mutex> lock(mode().mutex);
    mode().state.enabled = on;
  }
  std::string apply(int ticket = 5) { return run("card.apply", "{\"t\":\"card.apply\",\"ticket\":" + std::to_string(ticket) + "}"); }
  static std::string code_of(const std::string& reply) {
    obs_data_t* d = obs_data_create_from_json(reply.c_str());
    // A reply without "code", such as a successful one, gives an empty string, so "(not json)" is
    // left for replies that can't be parsed. The text is copied before the data is released.
    std::string out = d ? obs_data_get_string(d, "code") : "(not json)";
    obs_data_release(d);
    return out;
  }
};

TEST_F(CardApplyTest, RefusalsInLadderOrder) {
  // Asked before card_ready, so no card has been chosen yet.
  EXPECT_EQ(code_of(apply()), "nocard");
  obs_source_t* card = card_ready();
  publish(150);
  struct Row {
    const char* what;
    // The rows share one card, so each undo takes back what its setup changed and the next row
    // meets only its own obstacle.
    std::function<void()> setup, undo;
    const char* code;
  } rows[] = {
      {"on air", [&] { air_.virtualcam = 1; }, [&] { air_.virtualcam = 0; }, "onair"},
      {"card sync off", [&] { set_enabled(false); }, [&] { set_enabled(true); }, "off"},
      {"a foreign delay filter", [&] { add_filter(card, "gpu_delay", "Mine", 30); },
       [&] {
         // Taking the filter off the card does not give back the reference from the lookup; that
         // is released separately.
         obs_source_t* f = obs_source_get_filter_by_name(card, "Mine");
         obs_source_filter_remove(card, f);
         obs_source_release(f);
       },
       "foreign_delay"},
      {"sound plan while disconnected", [&] { pending(2, 0, 40); publish(0); }, [&] { publish(150); }, "disconnected"},
      {"601 s old", [&] { pending(1, 75, 0, 0, 601 * kSecond); }, [] {}, "stale"},
      {"another ticket", [&] { pending(1, 75, 0); }, [] {}, "stale"},
      {"the identity changed", [&] {
         // pending() locks the same mutex, which can't be taken twice by one thread, so it has to
         // finish before the lock here.
         pending(1, 75, 0);
         std::lock_guard<std::mutex> lock(mode().mutex);
         mode().state.pending.identity_key += "x";
       }, [] {}, "stale"},
      {"the sound delay moved by more than 8 ms", [&] { pending(1, 75, 0); publish(160); }, [&] { publish(150); }, "stale"},
      {"our filter is off", [&] { pending(1, 75, 0); add_filter(card, "gpu_delay", kCardSyncFilterName, 10, false); },
       [&] {
         obs_source_t* f = obs_source_get_filter_by_name(card, kCardSyncFilterName);
         obs_source_filter_remove(card, f);
         obs_source_release(f);
       },
       "filter_off"},
  };
  for (const Row& r : rows) {
    // Each row begins with a good result; a setup that needs another plan or age calls pending()
    // again and replaces it.
    pending(1, 75, 0);
    r.setup();
    // The stored ticket is always 5, so asking for 4 is the mismatch this row needs.
    const std::string reply = apply(std::strcmp(r.what, "another ticket") == 0 ? 4 : 5);
    EXPECT_EQ(code_of(reply), r.code) << r.what << ": " << reply;
    r.undo();
    std::lock_guard<std::mutex> lock(mode().mutex);
    EXPECT_EQ(mode().state.pending_ticket, 5) << r.what << ": the result stays after a refusal";
  }
  EXPECT_EQ(filter_of(card).id, "") << "nothing was written";
  // At 599 s it writes.
  pending(1, 75, 0, 0, 599 * kSecond);
  // The reply gives the planned 75 ms, while the filter holds the whole frames that come nearest,
  // 67.
  EXPECT_EQ(apply(), R"({"t":"card.applied","ok":true,"applied":true,"picture_ms":75,"sound_ms":0,"why":""})");
  EXPECT_EQ(filter_of(card).delay, 67);
}

TEST_F(CardApplyTest, APictureAndASoundPlanAreWrittenAndTheLagIsKept) {
  obs_source_t* card = card_ready();
  publish(150);
  pending(1, 75, 0);
  EXPECT_EQ(apply(), R"({"t":"card.applied","ok":true,"applied":true,"picture_ms":75,"sound_ms":0,"why":""})");
  EXPECT_EQ(filter_of(card).delay, render_delay_round(75, kHostFps, 1));
  {
    std::lock_guard<std::mutex> lock(mode().mutex);
    const CardModeState& s = mode().state;
    EXPECT_EQ(s.pending_ticket, 0);
    EXPECT_TRUE(s.synced);
    EXPECT_TRUE(s.applied);
    EXPECT_TRUE(s.lag_known);
    // The lag is the sound delay at the check minus the picture delay it needed: 150 - 75 = 75.
    // Automatic sync later subtracts it from a new sound delay to get the new correction.
    EXPECT_DOUBLE_EQ(s.lag, 150 - 75);
    EXPECT_EQ(s.calibrations[0].key, key_of(card));
    EXPECT_DOUBLE_EQ(s.calibrations[0].latency_ms, 75);
  }
  EXPECT_GE(host_->find_log("card sync: card lag 75 ms at " + key_of(card) +
                            " (Korvanel sound delay 150 ms): followed automatically from now on"), 0);
  // The successful apply has set the ticket to 0, so 5 no longer matches.
  EXPECT_EQ(code_of(apply()), "stale") << "a result is applied once";

  clock_.advance_ns(61 * kSecond);
  // The clock has moved on by 61 s, so the delay is published again with the present time.
  publish(150);
  pending(2, 0, 40);
  EXPECT_EQ(apply(), R"({"t":"card.applied","ok":true,"applied":true,"picture_ms":0,"sound_ms":40,"why":""})");
  // The card's filter exists from the first plan, so the 0 ms of the sound plan sets it to 0
  // rather than removing it.
  EXPECT_EQ(filter_of(card).delay, 0);
  for (obs_source_t* s : sound_) EXPECT_EQ(obs_source_get_sync_offset(s), 40'000'000);
  EXPECT_EQ(filter_of(camera_, kCameraSyncFilterName).delay, 40);
  const std::string state = run("card.state");
  // d_ms carries the sign of the plan: -40 for a sound plan of 40 ms.
  EXPECT_NE(state.find(R"("sync":{"done":true,"d_ms":-40.0,"picture_ms":0,"sound_ms":40,"spread_ms":2.0,)"),
            std::string::npos) << state;
}

// The plan holds the 500 ms that can be had and the 120 ms that are missing; the texts add them up
// to the 620 ms needed.
TEST_F(CardApplyTest, ACappedPlanSaysSoAndIsNotStoredAsSynced) {
  obs_source_t* card = card_ready();
  publish(150);
  pending(1, 500, 0, 120);
  EXPECT_EQ(apply(),
            R"({"t":"card.applied","ok":false,"applied":true,"picture_ms":500,"sound_ms":0,"why":"Your capture card )"
            R"(needed 620 ms of picture delay. OBS Render Delay stops at 500 ms, so 500 ms is on and 120 ms is still )"
            R"(off. Lower Korvanel's sound delay, then run Check sync again."})");
  EXPECT_EQ(filter_of(card).delay, 500);
  EXPECT_GE(host_->find_log("card sync: Check sync result capped: picture delay 620 ms needed, Render Delay maximum "
                            "500 ms applied, 120 ms uncorrected (not stored as synced)"), 0);
  std::lock_guard<std::mutex> lock(mode().mutex);
  // The 500 ms are on, but the card is not in step, so neither synced nor a lag is stored and
  // there is nothing for automatic sync to follow.
  EXPECT_FALSE(mode().state.synced);
  EXPECT_FALSE(mode().state.lag_known);
  EXPECT_EQ(mode().state.picture_ms, 500);
}

TEST_F(CardApplyTest, GoingOnAirInsideThePauseAnswersStaleWithThePresentValues) {
  obs_source_t* card = card_ready();
  publish(150);
  // A picture plan changes the picture only; a sound plan with a picture already in place is the
  // half-way case: the picture goes to 0 first, then OBS goes on air before the sound.
  add_filter(card, "gpu_delay", kCardSyncFilterName, 67);
  pending(2, 0, 40);
  // The pause comes after the picture has gone from 67 to 0 and after pass 1 has moved the sound
  // off 0.
  during_pause_ = [&] { air_.streaming = 1; };
  const std::string reply = apply();
  // sound_ms is the 1 ns from pass 1: 0.000001 in the JSON number, 1e-06 in the sentence.
  EXPECT_EQ(reply,
            R"({"t":"card.error","code":"stale","picture_ms":0,"sound_ms":0.000001,"why":"Only the picture delay was )"
            R"(changed to its target (0 ms). OBS went on air before the final sound adjustment. The current sound )"
            R"(offset is 1e-06 ms. Run Check sync again when you are off air."})");
  std::lock_guard<std::mutex> lock(mode().mutex);
  // Unlike a refusal before the write, this uses the ticket up: the picture has changed, so the
  // measured result no longer describes the card.
  EXPECT_EQ(mode().state.pending_ticket, 0);
  EXPECT_FALSE(mode().state.synced);
  (void)card;
}

// --- automatic card sync ---

class CardFollowTest : public CardSyncTest {
 protected:
  // The card lag after a Check sync: Gaming PC sound delay `delay` at the check, raw offset `raw`.
  obs_source_t* followed(double delay, double raw) {
    obs_source_t* card = card_ready();
    // Lag is the sound delay minus the raw offset, so followed(150, 40) gives 110.
    card_lag_record(mode(), key_of(card), raw, 0, 0, 1, delay, true);
    return card;
  }
  // One 2 s sample of the receiver's sound delay followed by the task; the sample on which the
  // card's picture delay changed (0: none in `n`).
  int samples(obs_source_t* card, std::int32_t delay, int n, std::uint32_t session = 77) {
    // -1 while there is no filter, so the first filter made counts as a change as well.
    const long long before = filter_of(card).delay;
    for (int i = 1; i <= n; ++i) {
      // The clock moves first, then the delay is published and the task runs, so each sample
      // carries the time at which it is read.
      clock_.advance_ns(2 * kSecond);
      rx_->session_id = session;
      publish(delay);
      card_sync_follow(mode());
      // The number of the sample shows how long the rule waited. The rest is left out, so later
      // samples don't add to the history.
      if (filter_of(card).delay != before) return i;
    }
    return 0;
  }
};

TEST_F(CardFollowTest, TheSequencesOfTheFollowRule) {
  obs_source_t* card = followed(150, 40);  // lag 110
  EXPECT_EQ(samples(card, 150, 5), 0) << "no move";
  // A rise of 50 ms is taken on the 7th sample. The new correction is 200 - 110 = 90 ms, three
  // frames, so the filter gets 100.
  EXPECT_EQ(samples(card, 200, 12), 7);
  EXPECT_EQ(filter_of(card).delay, render_delay_round(90, kHostFps, 1));
  EXPECT_GE(host_->find_log("(Korvanel's sound delay moved (sustained); automatic; OBS offline)"), 0);
  {
    std::lock_guard<std::mutex> lock(mode().mutex);
    EXPECT_TRUE(mode().state.synced);
    // The state keeps the exact 90, not the rounded value on the filter, and 200 becomes the
    // reference for the next move.
    EXPECT_DOUBLE_EQ(mode().state.d_ms, 90);
    EXPECT_DOUBLE_EQ(mode().state.reference_delay, 200);
  }
  // Lets the 60 s gap pass, so that only the follow rule decides about the next change.
  clock_.advance_ns(60 * kSecond);
  EXPECT_EQ(samples(card, 180, 20), 0) << "a fall of 20 ms is not followed";
  EXPECT_EQ(samples(card, 160, 14), 11) << "a fall of 40 ms after 9 samples and two still ones";
  // 160 - 110 = 50 ms, which rounds to two frames, 67 ms.
  EXPECT_EQ(filter_of(card).delay, render_delay_round(50, kHostFps, 1));
}

TEST_F(CardFollowTest, JumpyDelaysAndANewReceiverRun) {
  obs_source_t* card = followed(150, 40);
  // Sixteen samples would be more than enough for a steady rise; it is the 30 ms jump between
  // neighbours that keeps the rule from settling.
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(samples(card, 200, 1), 0);
    EXPECT_EQ(samples(card, 230, 1), 0);
  }
  EXPECT_EQ(filter_of(card).id, "") << "jumpy: nothing changed";
  card_lag_record(mode(), key_of(card), 40, 0, 0, 1, 150, true);  // a fresh history
  // Four samples of the first run and six of the second make ten at the same delay, yet nothing
  // may happen before the second run has seven of its own.
  EXPECT_EQ(samples(card, 200, 4, 77), 0);
  EXPECT_EQ(samples(card, 200, 6, 78), 0) << "a new receiver run starts over";
  EXPECT_EQ(samples(card, 200, 1, 78), 1);
}

TEST_F(CardFollowTest, OnAirAndAForeignFilterPauseWithOneLineEach) {
  obs_source_t* card = followed(150, 40);
  int mark = log_mark();
  air_.streaming = 1;
  // Ten samples on air would be enough for a move. They must not count later either, which the
  // full seven samples off air show.
  EXPECT_EQ(samples(card, 200, 10), 0);
  EXPECT_EQ(log_count("card sync: OBS on air (streaming): automatic card sync is paused; nothing changes until OBS is "
                      "offline", mark), 1);
  air_.streaming = 0;
  EXPECT_EQ(samples(card, 200, 7), 7) << "the history started again off air";
  EXPECT_EQ(log_count("card sync: OBS offline again: automatic card sync may resume (at most one change per 60 s)", mark), 1);

  mark = log_mark();
  add_filter(card, "gpu_delay", "Mine", 30);
  // With the 60 s gap over, the foreign filter is the only thing that can hold back the next move.
  clock_.advance_ns(60 * kSecond);
  EXPECT_EQ(samples(card, 260, 10), 0);
  EXPECT_EQ(log_count("card sync: automatic card sync is paused, nothing changes. This capture card already has a "
                      "delay filter (Mine). Remove it or let Korvanel manage the delay.", mark), 1);
  obs_source_t* f = obs_source_get_filter_by_name(card, "Mine");
  obs_source_filter_remove(card, f);
  obs_source_release(f);
  // Again seven samples from the start, so those taken while the foreign filter was there don't
  // count.
  EXPECT_EQ(samples(card, 260, 7), 7);
  EXPECT_EQ(log_count("card sync: the other delay filter is gone from the capture card: automatic card sync may resume", mark), 1);
}

TEST_F(CardFollowTest, AMeasuredModePickedAgainIsReappliedAtOnce) {
  obs_source_t* card = followed(150, 40);
  // A new delay while the saved lag is 110: 190 - 110 = 80 ms, which rounds to two frames, 67 ms.
  publish(190);
  // Clearing the card doesn't lose its lag. It is kept under the card's identity key and found
  // again when the same card is chosen in the same mode.
  run("card.clear");
  run("card.set", R"({"source":"Card"})");
  // card.set queued the follow task on OBS's UI thread.
  ASSERT_TRUE(host_->pump_until([] { return card_mode().follow_queued.load() == 0; }, 10000));
  // One run of the task is enough here, without the seven samples a move would need: a card picked
  // again starts from a known lag.
  EXPECT_EQ(filter_of(card).delay, render_delay_round(80, kHostFps, 1));
  EXPECT_GE(host_->find_log("(same card, same mode: saved card lag re-applied; automatic; OBS offline)"), 0);
}

TEST_F(CardFollowTest, SmallAndOutOfRangeCorrections) {
  obs_source_t* card = followed(150, 40);  // lag 110
  bool ok = false;
  // Puts a picture delay in place first, 84 ms rounded to 100, so that the change to 0 can be
  // seen.
  card_picture_write(mode(), card, 84, kCheckSyncWrite, "before", nullptr, &ok);
  clock_.advance_ns(60 * kSecond);
  // 150 to 117 is a fall of 33 ms, just over the limit of 30, so it is followed on the 11th
  // sample. The correction left is 117 - 110 = 7 ms. Written as a delay that would be a whole
  // frame of 34 ms; 0 is expected instead.
  EXPECT_EQ(samples(card, 117, 14), 11) << "N' of 7 ms";
  EXPECT_EQ(filter_of(card).delay, 0);
  EXPECT_EQ(obs_source_get_sync_offset(sound_[0]), 0);

  // 100 - 9000 gives a lag of -8900, so a sound delay of 1200 asks for 1200 + 8900 = 10100 ms, the
  // number in the log line.
  card_lag_record(mode(), key_of(card), 9000, 0, 0, 1, 100, true);  // lag -8900
  clock_.advance_ns(60 * kSecond);
  const int mark = log_mark();
  // More samples than a rise needs, so the refusal comes from the range and not from waiting.
  EXPECT_EQ(samples(card, 1200, 8), 0);
  EXPECT_GE(host_->find_log("card sync: the required 10100 ms correction exceeds this source's delay range", mark), 0);
}

TEST_F(CardFollowTest, TheLagTableKeepsSixteenKeys) {
  for (int i = 0; i < 17; ++i) {
    std::lock_guard<std::mutex> lock(mode().mutex);
    // The caller has to hold the card mutex for this method, hence the lock in each round.
    mode().lag_store_locked("key" + std::to_string(i), i);
  }
  std::lock_guard<std::mutex> lock(mode().mutex);
  // The table has 16 places, filled in order; the 17th new key goes back to place 0 and replaces
  // "key0".
  EXPECT_EQ(mode().state.calibrations[0].key, "key16") << "the 17th new key replaces the first";
  EXPECT_EQ(mode().state.calibrations[15].key, "key15");
  mode().lag_store_locked("key3", 99);
  // An update neither moves the key nor uses up a place, so "key1" is still where it was.
  EXPECT_EQ(mode().state.calibrations[3].latency_ms, 99) << "a known key is updated in place";
  EXPECT_EQ(mode().state.calibrations[1].key, "key1");
}

TEST_F(CardFollowTest, OBSEventsEndARunningCheck) {
  // sound_mode is what the restore hook has to be given: 2 while an output is starting, 1 once it
  // has started, 0 when no output is the cause. clears_ticket says whether the event drops a
  // waiting result even with no check running.
  struct Row {
    int event;
    const char* reason;  // null: no cancel
    int sound_mode;
    bool clears_ticket;
  } rows[] = {
      {OBS_FRONTEND_EVENT_STREAMING_STARTING, "OBS started an output", 2, true},
      {OBS_FRONTEND_EVENT_RECORDING_STARTING, "OBS started an output", 2, true},
      {OBS_FRONTEND_EVENT_REPLAY_BUFFER_STARTING, "OBS started an output", 2, true},
      {OBS_FRONTEND_EVENT_STREAMING_STARTED, "OBS started an output", 1, true},
      {OBS_FRONTEND_EVENT_RECORDING_STARTED, "OBS started an output", 1, true},
      {OBS_FRONTEND_EVENT_REPLAY_BUFFER_STARTED, "OBS started an output", 1, true},
      {OBS_FRONTEND_EVENT_VIRTUALCAM_STARTED, "OBS started an output", 1, true},
      {OBS_FRONTEND_EVENT_SCENE_COLLECTION_CHANGING, "the scene collection changed", 0, true},
      {OBS_FRONTEND_EVENT_STREAMING_STOPPED, nullptr, 0, false},
      {OBS_FRONTEND_EVENT_SCENE_CHANGED, nullptr, 0, false},
      {OBS_FRONTEND_EVENT_EXIT, "OBS is closing", 0, false},
  };
  for (const Row& r : rows) {
    // Each event comes once without and once with a running check, as it may drop the ticket
    // without having anything to cancel.
    for (bool running : {false, true}) {
      {
        std::lock_guard<std::mutex> lock(mode().mutex);
        mode().state.check_running = running;
        mode().state.pending_ticket = 5;
      }
      // The exit event sets this flag, so it is put back before each round; the last row leaves it
      // set for the check after the loop.
      mode().closing.store(false);
      sound_restores.clear();
      const int mark = log_mark();
      card_frontend_event(mode(), r.event);
      std::lock_guard<std::mutex> lock(mode().mutex);
      const bool cancels = running && r.reason;
      // After the event a check runs only if it ran before and this event doesn't cancel it.
      EXPECT_EQ(!mode().state.check_running, !running || cancels) << r.event;
      if (cancels) {
        EXPECT_GE(host_->find_log(std::string("card sync: check cancelled (") + r.reason + ")", mark), 0) << r.event;
        EXPECT_EQ(sound_restores, std::vector<int>{r.sound_mode}) << r.event;
      } else {
        EXPECT_TRUE(sound_restores.empty()) << r.event;
      }
      // A cancelled check takes the ticket with it. That is why the exit row, which doesn't clear
      // the ticket by itself, still ends at 0 when a check was running.
      EXPECT_EQ(mode().state.pending_ticket == 0, r.clears_ticket || cancels) << r.event;
    }
  }
  EXPECT_TRUE(mode().closing.load());
}

TEST_F(CardFollowTest, TheCancelTable) {
  // Each way to end a check has its own log reason. Only going on air passes 1 to the sound
  // restore; the dock commands and the time-out pass 0.
  struct Row {
    const char* what;
    std::function<bool()> call;
    const char* reason;
    int sound_mode;
  } rows[] = {
      {"card.cancel", [&] { return run("card.cancel").find("\"was_running\":true") != std::string::npos; },
       "cancelled from the dock", 0},
      {"card.set", [&] { run("card.set", R"({"source":"Card"})"); return true; }, "the card was changed", 0},
      {"card.clear", [&] { run("card.clear"); return true; }, "the card was changed", 0},
      {"card.enable", [&] { run("card.enable", R"({"on":1})"); return true; }, "Korvanel card sync was turned on or off", 0},
      {"on air", [&] { air_.recording = 1; card_onair_cancel(mode()); air_.recording = 0; return true; },
       "OBS went on air", 1},
      {"time-out", [&] {
         {
           // The deadline is set to the present time, so the check is over without moving the
           // clock. The inner block lets go of the mutex before the watchdog function is called.
           std::lock_guard<std::mutex> lock(mode().mutex);
           mode().state.check_deadline_ns = static_cast<std::int64_t>(clock_.mono_ns());
         }
         card_watchdog_timeout(mode());
         return true;
       }, "nobody finished it in time: the sound mix is back as it was", 0},
  };
  // card.set names this source, so it has to exist before the rows run.
  made_.make("v4l2_input", "Card");
  for (const Row& r : rows) {
    {
      std::lock_guard<std::mutex> lock(mode().mutex);
      // Marks a check as running without starting one; cancelling needs no more than this flag and
      // the restore hook.
      mode().state.check_running = true;
    }
    sound_restores.clear();
    const int mark = log_mark();
    EXPECT_TRUE(r.call()) << r.what;
    EXPECT_GE(host_->find_log(std::string("card sync: check cancelled (") + r.reason + ")", mark), 0) << r.what;
    // Exactly one entry: the sound is restored once per cancel, not once for each part that
    // notices it.
    EXPECT_EQ(sound_restores, std::vector<int>{r.sound_mode}) << r.what;
    std::lock_guard<std::mutex> lock(mode().mutex);
    EXPECT_FALSE(mode().state.check_running) << r.what;
  }
  // Off air the on-air task leaves a check alone.
  {
    std::lock_guard<std::mutex> lock(mode().mutex);
    mode().state.check_running = true;
  }
  card_onair_cancel(mode());
  std::lock_guard<std::mutex> lock(mode().mutex);
  EXPECT_TRUE(mode().state.check_running);
  // Ends the pretended check, so the next test doesn't find it running.
  mode().state.check_running = false;
}

// --- a picture delay a check left taken off ---

TEST_F(CardSyncTest, LostPictureDelaysArePutBackAtLoad) {
  obs_source_t* card = made_.make("v4l2_input", "Card");
  obs_source_t* other = made_.make("v4l2_input", "Other card");
  add_filter(card, "color_filter", "Look", 0);
  add_filter(card, "color_filter", "Look 2", 0);
  // The second card has its filter already, which the last row needs: a lost delay must not be
  // written over a filter that is there again.
  add_filter(other, "gpu_delay", kCardSyncFilterName, 34);
  // The records name a card by its uuid, so both are read here and built into the JSON of the
  // rows.
  const std::string uuid = kvcompat::source_uuid(card), other_uuid = kvcompat::source_uuid(other);
  struct Row {
    const char* what;
    std::string json;
    long long card_delay;  // -1: no filter on the card
    bool card_on;
    int card_index;
    std::string lost_uuid;  // the lost-picture record afterwards
  } rows[] = {
      {"a lost picture of this card", R"({"source":"Card","lost_pic_ms":75,"lost_pic_enabled":false,"lost_pic_index":1,)"
                                      R"("lost_pic_uuid":")" + uuid + R"("})",
       67, false, 1, ""},
      {"a check that did not end", R"({"source":"Card","source_uuid":")" + uuid + R"(","check_pic_ms":120})", 134, true, 2, ""},
      {"a card that is gone", R"({"lost_pic_ms":75,"lost_pic_uuid":"0e0e0e0e-0000-4000-8000-000000000000"})", -1, false, -1,
       "0e0e0e0e-0000-4000-8000-000000000000"},
      {"a filter that is back already", R"({"lost_pic_ms":75,"lost_pic_uuid":")" + other_uuid + R"("})", -1, false, -1, ""},
  };
  for (const Row& r : rows) {
    // Takes off what the row before put back, so each row starts with a card that has no filter of
    // ours.
    if (obs_source_t* f = obs_source_get_filter_by_name(card, kCardSyncFilterName)) {
      obs_source_filter_remove(card, f);
      obs_source_release(f);
    }
    // load() should find an empty state, as after a start of OBS, and not the records of the
    // previous row.
    mode().reset();
    {
      // The stream lives in a block of its own, so the file is written out and closed before
      // load() reads it.
      std::ofstream out(dir_.path() + "/card.json");
      out << r.json;
    }
    mode().load();
    const FilterSeen f = filter_of(card);
    // 75 ms comes back as 67 and 120 as 134, so restoring rounds to whole frames as a normal write
    // does.
    EXPECT_EQ(f.delay, r.card_delay) << r.what;
    if (r.card_delay >= 0) {
      EXPECT_EQ(f.on, r.card_on) << r.what;
      // The saved index 1 puts the filter between the two colour filters. The check that did not
      // end has no index in its record, and its filter comes last, at 2.
      EXPECT_EQ(f.index, r.card_index) << r.what;
    }
    std::lock_guard<std::mutex> lock(mode().mutex);
    // The record is dropped once the delay is back or turns out not to be needed. For a card that
    // isn't there it stays, so the delay can still be put back when the card returns.
    EXPECT_EQ(mode().state.lost_pic.uuid, r.lost_uuid) << r.what;
    EXPECT_EQ(mode().state.check_pic.ms, 0) << r.what;
  }
  EXPECT_EQ(filter_of(other).delay, 34) << "a filter put back by the user is left alone";
}

TEST_F(CardFollowTest, TheWatchdogQueuesTheFollowTaskOnceUntilItRan) {
  obs_source_t* card = followed(150, 40);
  // There is a lag and a present delay, so the watchdog has a reason to queue the task.
  publish(150);
  // The watchdog's thread, not OBS's UI thread (where a queued task would run at once).
  std::thread watcher([] {
    card_mode().watchdog_tick(0);
    // The first task hasn't run yet, as this thread isn't the one that runs it, so the second tick
    // must not queue another.
    card_mode().watchdog_tick(1);
  });
  watcher.join();
  // Read after the join, so both ticks are over, and before the pump below lets the task run and
  // the count go back to 0.
  EXPECT_EQ(mode().follow_queued.load(), 1u);
  ASSERT_TRUE(host_->pump_until([] { return card_mode().follow_queued.load() == 0; }, 10000));
  // Nothing to follow: no lag known, no task.
  run("card.clear");
  // Again from a thread of its own, so a task queued by mistake would still show in the count and
  // not have run already.
  std::thread again([] { card_mode().watchdog_tick(2); });
  again.join();
  EXPECT_EQ(mode().follow_queued.load(), 0u);
  (void)card;
}

}  // namespace
}  // namespace kvcard
