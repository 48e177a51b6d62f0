/*
 * Tests the self sync check first as a plain verdict function, then through its text commands
 * against sources in a libobs test host. The host fixture swaps the check's environment for values
 * the tests set, so being live, a virtual camera, a running card check or a later clock need no
 * real output or wait. Tests send start, finish and cancel, then read the JSON reply, the log and
 * the shared picture hold switch. The last test plants beeps at known distances from flashes and
 * compares the measured offset.
 */
#include "plugin/card/self_sync.h"
#include "plugin/card/self_sync_test_support.h"

#include <gtest/gtest.h>
#include <util/platform.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <string>
#include <vector>

#include "plugin/card/card_mode.h"
#include "plugin/card/card_module.h"
#include "plugin/card/check_verdict.h"
#include "plugin/core/command_dispatch.h"
#include "plugin/core/live_state.h"
#include "testing/obs/flash_source.h"
#include "testing/json_reply.h"
#include "testing/obs/obs_host.h"
#include "testing/obs/test_sources.h"
#include "testing/obs/tone_source.h"

namespace kvcard {
namespace {

// Nanoseconds in a millisecond, the unit of OBS's clock, the audio stamps and the skew.
constexpr std::int64_t kMs = 1'000'000;

using kvtest::reply_member;

// The limit is inclusive on both sides: 25.0 is in sync and 25.1 is not, although both print as 25
// ms. A positive figure means the picture comes first. Without a measurement the figure is
// ignored, so 300.0 gives "unclear" with the reason passed in.
TEST(SelfSyncVerdict, TheTwentyFiveMillisecondRule) {
  struct Case {
    bool ok;
    double d;
    const char* verdict;
    const char* line;
  } cases[] = {
      {true, 25.0, "in_sync", "Korvanel's picture and sound are in sync (+25 ms)."},
      {true, 25.1, "picture_early", "Korvanel's picture is 25 ms ahead of its sound."},
      {true, -25.0, "in_sync", "Korvanel's picture and sound are in sync (-25 ms)."},
      {true, -25.1, "picture_late", "Korvanel's picture is 25 ms behind its sound."},
      {true, 0.0, "in_sync", "Korvanel's picture and sound are in sync (+0 ms)."},
      {false, 300.0, "unclear", "Couldn't tell: no pairs"},
  };
  for (const Case& c : cases) {
    const SelfVerdict v = self_sync_verdict(c.ok, c.d, "no pairs");
    EXPECT_STREQ(v.verdict, c.verdict) << c.d;
    EXPECT_EQ(v.line, c.line) << c.d;
  }
}

// The check in the libobs host with a Gaming PC source stand-in that flashes (and plays the sound
// the test gives it), the environment the module's load gives it with OBS's states in the test's hands.
class SelfSyncHost : public kvtest::ObsHostTest {
 protected:
  // The environment is filled before the attach, so the check never runs on empty callbacks. Where
  // no test host is to be had, the test is skipped, not failed.
  void SetUp() override {
    host_ = kvtest::ObsHost::get(&why_not_);
    if (!host_) GTEST_SKIP() << "no libobs test host: " << why_not_;
    ASSERT_TRUE(kvtest::register_flash_source_as("korvanel_dorezo")) << "the Gaming PC stand-in must flash";
    ObsHostTest::SetUp();
    if (IsSkipped()) return;
    kvtest::register_tone_source();
    SelfSyncEnv& env = self_sync_env();
    env = SelfSyncEnv{};
    env.live = [this] { return live_.load(); };
    env.on_air = [this] {
      kvplugin::OnAirSnapshot s;
      s.virtualcam = vcam_.load();
      s.projector = projector_.load();
      return s;
    };
    env.card_check_running = [this] { return card_running_.load(); };
    // The skew is added to the real clock, so a test can jump past a deadline at once while time
    // keeps running.
    env.now_ns = [this] { return static_cast<std::int64_t>(os_gettime_ns()) + skew_ns_.load(); };
    self_sync_attach();
    // The switch outlives a single test, so a value left by an earlier one is cleared here.
    kvplugin::cue_guard().picture_hold_off.store(0);
  }
  void TearDown() override {
    if (IsSkipped()) return;
    // The callbacks capture this fixture. They are dropped after the detach and before the fixture
    // goes, or the environment would keep pointers to a dead object.
    self_sync_detach();
    self_sync_env() = SelfSyncEnv{};
    // The output channel holds a reference to the scene, so it is emptied before the sources are
    // cleared.
    obs_set_output_source(0, nullptr);
    made_.clear();
  }
  // Puts the source on output channel 0 and waits until OBS shows it. The quotes in its name make
  // the replies prove their JSON escaping.
  obs_source_t* add_gaming_pc() {
    kv_ = made_.make("korvanel_dorezo", "Gaming PC \"main\"");
    obs_scene_t* scene = made_.scene("Program");
    obs_scene_add(scene, kv_);
    obs_set_output_source(0, obs_scene_get_source(scene));
    EXPECT_TRUE(host_->pump_until([&] { return obs_source_showing(kv_); }, 10000));
    return kv_;
  }
  // Returns the answer for refusals too; pass `ok` to tell the two apart.
  std::string run(const std::string& text, bool* ok = nullptr) {
    std::string answer;
    const bool r = self_command(text, &answer);
    if (ok) *ok = r;
    return answer;
  }

  // Atomic, so a callback on another thread may read them while the test writes.
  std::atomic<bool> live_{false}, vcam_{false}, projector_{false}, card_running_{false};
  std::atomic<std::int64_t> skew_ns_{0};
  kvtest::MadeSources made_;
  obs_source_t* kv_ = nullptr;
};

// Some rows set several obstacles at once, so the code shows which one is looked at first: with a
// card check, live and virtual camera all on, the answer is "running"; with the last two it is
// "live". "force" gets past "vcam" but then meets "onair".
TEST_F(SelfSyncHost, RefusalsComeInTheirOrder) {
  if (IsSkipped()) return;
  struct Case {
    const char* name;
    bool gaming_pc, card_running, live, vcam, projector;
    const char* command;
    const char* code;
  } cases[] = {
      {"no Gaming PC", false, false, false, false, false, "check", "nokv"},
      {"a card check runs", true, true, true, true, false, "check", "running"},
      {"live", true, false, true, true, false, "start 10", "live"},
      {"vcam without force", true, false, false, true, false, "start 10", "vcam"},
      {"vcam with force", true, false, false, true, false, "start 10 force", "onair"},
      {"check is always forced", true, false, false, true, false, "check", "onair"},
      {"projector", true, false, false, false, true, "check", "onair"},
      {"unknown", true, false, false, false, false, "frobnicate", "cmd"},
      {"finish idle", true, false, false, false, false, "finish", "idle"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The source stays for the later rows, so the row that needs none has to come first.
    if (c.gaming_pc && !kv_) add_gaming_pc();
    card_running_ = c.card_running;
    live_ = c.live;
    vcam_ = c.vcam;
    projector_ = c.projector;
    bool ok = true;
    const std::string a = run(c.command, &ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(reply_member(a, "t"), "\"self.error\"") << a;
    EXPECT_EQ(reply_member(a, "code"), std::string("\"") + c.code + "\"") << a;
    EXPECT_FALSE(self_sync_recording());
  }
  EXPECT_NE(run("frobnicate").find("Unknown self sync command"), std::string::npos);
  card_running_ = live_ = vcam_ = projector_ = false;
  bool ok = true;
  // Cancelling with nothing to cancel succeeds and says so in "was".
  EXPECT_EQ(run("cancel", &ok), "{\"t\":\"self.cancelled\",\"was\":false}");
  EXPECT_TRUE(ok);
  EXPECT_EQ(run("check"), "{\"t\":\"self.ready\",\"showing\":true,\"unbuffered\":false,\"source\":\"Gaming PC \\\"main\\\"\"}");
}

// "self " commands reach the check through the receiver's text commands (kind 11) with the card
// hooks the module installs: the answer goes to the reply slot and a refusal's why is the failure.
TEST_F(SelfSyncHost, TheModulesCardHooksAnswerTheSelfCommands) {
  if (IsSkipped()) return;
  ASSERT_NE(card_hooks().self_command, nullptr);
  kvplugin::CommandDispatcher d(kvos::system_clock());
  // The dispatcher is built by hand, so the hook has to be put in before the first command.
  d.features().self_sync = card_hooks().self_command;
  std::string result;
  EXPECT_FALSE(d.dispatch("self start 10", 1, 2, &result));
  // The failure text is the readable sentence, not the short code "nokv".
  EXPECT_EQ(result, "Korvanel Gaming PC isn't in OBS yet: use Tools > Korvanel: Add Gaming PC to my scene.");
  add_gaming_pc();
  EXPECT_TRUE(d.dispatch("self start 10", 1, 3, &result));
  EXPECT_EQ(result, "ok");
  EXPECT_TRUE(d.dispatch("self cancel", 1, 4, &result));
  EXPECT_FALSE(d.dispatch("self frobnicate", 1, 5, &result));
  EXPECT_EQ(result, "Unknown self sync command");
}

// A length outside 5 to 30 is not clamped: 3 and 31 both give the default of 15, as does a missing
// or unreadable number.
TEST_F(SelfSyncHost, StartWordsAndThePictureHoldSwitch) {
  if (IsSkipped()) return;
  add_gaming_pc();
  std::atomic<std::uint32_t>& hold = kvplugin::cue_guard().picture_hold_off;
  struct Case {
    const char* command;
    const char* secs;
    const char* hold;
  } cases[] = {
      {"start x", "15", "true"},       {"start 3", "15", "true"},        {"start force", "15", "true"},
      {"start 5", "5", "true"},        {"start 30 nohold force", "30", "false"}, {"start 31", "15", "true"},
  };
  for (const Case& c : cases) {
    const std::string a = run(c.command);
    SCOPED_TRACE(a);
    EXPECT_EQ(reply_member(a, "t"), "\"self.started\"");
    EXPECT_EQ(reply_member(a, "secs"), c.secs);
    EXPECT_EQ(reply_member(a, "hold"), c.hold);
    // The switch is the inverse of the reply: "hold" false goes with 1.
    EXPECT_EQ(hold.load(), std::string(c.hold) == "false" ? 1u : 0u);
    EXPECT_TRUE(self_sync_recording());
    EXPECT_EQ(reply_member(run(c.command), "code"), "\"running\"") << "one check at a time";
    // Without this the next row would be refused as "running".
    run("cancel");
  }
  hold.store(1);
  run("start 10");
  EXPECT_EQ(hold.load(), 0u) << "a start without nohold clears the switch";
  run("cancel");
  EXPECT_GE(host_->find_log("self sync: game picture hold OFF for this A/B check"), 0);
  EXPECT_GE(host_->find_log("self sync: recording \"Gaming PC \"main\"\" (picture as OBS renders it) + its own sound for up to 15 s"), 0);

  // Every way out puts the hold back: finish, cancel, the lease's end.
  run("start 10 nohold");
  ASSERT_EQ(hold.load(), 1u);
  // The same log lines were written by earlier starts, so the search begins at the current end of
  // the log.
  int from = static_cast<int>(host_->log_lines().size());
  // The reply tells how the hold was during the recording, although the switch is already back at
  // 0 afterwards.
  EXPECT_EQ(reply_member(run("finish"), "hold"), "false");
  EXPECT_EQ(hold.load(), 0u);
  EXPECT_GE(host_->find_log("self sync: game picture hold back ON after the A/B check", from), 0);
  EXPECT_EQ(reply_member(run("finish"), "code"), "\"idle\"") << "a finish ends the check";

  run("start 10 nohold");
  from = static_cast<int>(host_->log_lines().size());
  EXPECT_EQ(run("cancel"), "{\"t\":\"self.cancelled\",\"was\":true}");
  EXPECT_EQ(hold.load(), 0u);
  EXPECT_GE(host_->find_log("self sync: game picture hold back ON after the A/B check", from), 0);
  EXPECT_GE(host_->find_log("self sync: check cancelled", from), 0);
  // A cancel drops the recording; the lease's end further down keeps it.
  EXPECT_FALSE(self_sync_holds_buffers());

  run("start 10 nohold");
  from = static_cast<int>(host_->log_lines().size());
  skew_ns_ = 21'000 * kMs;  // past start + (10 + 10) s
  EXPECT_TRUE(host_->pump_until_log("self sync: check ended without a finish (lease over)", 10000));
  EXPECT_EQ(hold.load(), 0u);
  EXPECT_GE(host_->find_log("self sync: game picture hold back ON after the A/B check", from), 0);
  EXPECT_FALSE(self_sync_recording());
  EXPECT_TRUE(self_sync_holds_buffers()) << "the lease's end keeps the recording for a finish";
  const std::string late = run("finish");
  EXPECT_EQ(reply_member(late, "t"), "\"self.result\"") << "a finish after the lease still analyses";
  // Nothing flashed or beeped in this test, so there are no pairs to measure.
  EXPECT_EQ(reply_member(late, "verdict"), "\"unclear\"");
  EXPECT_EQ(reply_member(late, "hold"), "true") << "the lease's end had put it back";
}

// One sound block stamped 3 s away from the plug-in's clock makes any result unclear.
TEST_F(SelfSyncHost, ABlockStampedFarFromTheClockGivesTheStampsText) {
  if (IsSkipped()) return;
  add_gaming_pc();
  run("start 10");
  std::vector<float> block(480, 0.0f);
  audio_data data{};
  data.data[0] = reinterpret_cast<std::uint8_t*>(block.data());
  data.frames = 480;
  data.timestamp = os_gettime_ns() - 3000 * static_cast<std::uint64_t>(kMs);
  // The capture callback is called directly, so the stamp is exactly the one chosen here.
  self_sync_beep_capture(nullptr, kv_, &data, false);
  // The second block carries a current stamp, so the count of 1 in "tap_indirect" shows that a
  // single bad block among good ones is enough.
  data.timestamp += 3000 * static_cast<std::uint64_t>(kMs);
  self_sync_beep_capture(nullptr, kv_, &data, false);
  const std::string r = run("finish");
  EXPECT_EQ(reply_member(r, "ok"), "false") << r;
  EXPECT_EQ(reply_member(r, "tap_indirect"), "1") << r;
  EXPECT_NE(r.find("\"why\":\"Korvanel's sound timing could not be read (its stamps are not near this PC's clock), so "
                   "it could not be lined up.\""),
            std::string::npos)
      << r;
  EXPECT_EQ(reply_member(r, "verdict"), "\"unclear\"");
}

// Module unload while recording: the render and sound callbacks go, the buffers and the source
// reference with them; the source can then be destroyed.
TEST_F(SelfSyncHost, UnloadWhileRecordingLetsEverythingGo) {
  if (IsSkipped()) return;
  add_gaming_pc();
  run("start 10 nohold");
  ASSERT_TRUE(self_sync_recording());
  host_->pump(200);
  self_sync_detach();
  EXPECT_FALSE(self_sync_recording());
  EXPECT_FALSE(self_sync_holds_buffers());
  EXPECT_EQ(kvplugin::cue_guard().picture_hold_off.load(), 0u);
  // A weak reference does not keep the source alive, so it expires once the last strong one is
  // gone.
  obs_weak_source_t* weak = obs_source_get_weak_source(kv_);
  // The channel and the test give up their own references first; whatever still kept the source
  // alive would then be the check's.
  obs_set_output_source(0, nullptr);
  made_.clear();
  EXPECT_TRUE(host_->pump_until([&] { return obs_weak_source_expired(weak); }, 10000)) << "no reference kept";
  obs_weak_source_release(weak);
  self_sync_attach();  // TearDown's detach, again
}

// Through OBS's real renderer and the source's own sound: beeps planted X ms after the flashes
// on the sync cue pattern.
TEST_F(SelfSyncHost, PlantedOffsetsAreMeasuredWithinAFrame) {
  if (IsSkipped()) return;
  add_gaming_pc();
  obs_source_t* beeps = made_.make(kvtest::kToneKind, "Beeps", R"({"amp":0.4,"lead_ms":150})");
  // An empty list keeps the tone source silent until beeps are planted.
  kvtest::tone_source_beeps(beeps, {});
  kvtest::play_through(beeps, kv_);
  obs_video_info ovi{};
  ASSERT_TRUE(obs_get_video_info(&ovi));
  // Frame length in nanoseconds: 60/1 fps gives 1,000,000,000 / 60 = 16,666,666.
  const std::int64_t frame = 1'000'000'000ll * ovi.fps_den / ovi.fps_num;
  for (double x : {-200.0, -60.0, 0.0, 25.0, 80.0, 300.0}) {
    SCOPED_TRACE(x);
    const std::string started = run("start 15");
    ASSERT_EQ(reply_member(started, "t"), "\"self.started\"") << started;
    // The 700 ms leave room for the beep that comes 200 ms before its flash: about 500 ms remain
    // to schedule it, before any cue offset is added.
    const auto base = static_cast<std::int64_t>(os_gettime_ns()) + 700 * kMs;
    ASSERT_TRUE(host_->pump_until([] { return obs_get_video_frame_time() != 0; }, 10000));
    // Reference for rounding up to a whole frame. With grid 0, a frame of 16,666,666 ns and t =
    // 20,000,000, the division gives 2, so the flash goes to 33,333,332 less 1 ms.
    const auto grid = static_cast<std::int64_t>(obs_get_video_frame_time());
    // A flash put 1 ms before a frame's time shows in that frame.
    auto on_grid = [&](std::int64_t t) { return grid + ((t - grid + frame - 1) / frame) * frame - kMs; };
    std::vector<std::pair<std::int64_t, std::int64_t>> flashes, tones;
    std::int64_t last = 0;
    for (int i = 0; i < 9; ++i) {
      // Three cues per period, with integer division on purpose: i = 4 is the second cue of the
      // second period.
      const double s = (i / 3) * kCuePeriodS + kCueOffsetsS[i % 3];
      const std::int64_t at = on_grid(base + std::llround(s * 1e9));
      flashes.push_back({at, at + 120 * kMs});
      // Counted from the rounded flash time, not the raw cue time, so rounding adds nothing to the
      // planted offset.
      const std::int64_t b = at + std::llround(x * kMs);
      tones.push_back({b, b + 80 * kMs});
      last = std::max(last, b + 80 * kMs);
    }
    kvtest::flash_source_set(kv_, flashes);
    kvtest::tone_source_beeps(beeps, tones);
    // Waits well past the last beep. With -200 ms the last flash ends 240 ms after its beep, which
    // the 1.5 s also cover.
    host_->pump_until([&] { return static_cast<std::int64_t>(os_gettime_ns()) > last + 1500 * kMs; }, 30000);
    const std::string r = run("finish");
    SCOPED_TRACE(r);
    // Ends the test before std::stod, which throws on text that is not a number.
    ASSERT_EQ(reply_member(r, "ok"), "true");
    const double d = std::stod(reply_member(r, "d_ms"));
    // One frame plus 2 ms, so about 18.7 ms at 60 fps.
    EXPECT_LE(std::fabs(d - x), frame / 1e6 + 2) << "planted " << x << " ms";
    // Judged by the measured figure, not the planted one: a beep planted at 25 ms may rightly be
    // measured on either side of the limit.
    EXPECT_TRUE(verdict_fits_rounded_d(reply_member(r, "verdict"), d)) << "planted " << x << " ms";
    EXPECT_EQ(reply_member(r, "beeps"), "9");
    EXPECT_NE(r.find("\"beep_ms\":["), std::string::npos);
  }
  kvtest::stop_play_through(beeps, kv_);
}

}  // namespace
}  // namespace kvcard
