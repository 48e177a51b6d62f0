/*
 * Drives the check's sound mix and the game-sound tick against real OBS sources and checks mutes,
 * mixers, owed mutes, card.json and log lines. The fixture resets the one shared CardMode, plugs
 * the tested functions in as its check hooks and lets each test set the on-air state through air_.
 * Sound is either written straight into the level envelopes or played through real audio taps.
 * Ticks queue work for OBS's UI thread, so tests pump the host until the result shows and take the
 * card mutex only to set up or read state.
 */
#include "plugin/card/check_mix.h"

#include <gtest/gtest.h>
#include <util/platform.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "plugin/card/card_check.h"
#include "plugin/card/card_follow.h"
#include "plugin/card/card_mode.h"
#include "plugin/card/game_sound.h"
#include "plugin/core/obs_compat.h"
#include "testing/obs/obs_host.h"
#include "testing/obs/test_sources.h"
#include "testing/obs/tone_source.h"
#include "testing/temp_dir.h"

namespace kvcard {
namespace {

constexpr std::int64_t kMs = 1'000'000;

// The check's sound mix on real OBS sources in the libobs host: a Gaming PC source and a card
// sound source ("Card"), card mode's own state, its mute handlers and card.json.
class CheckMix : public kvtest::ObsHostTest {
 protected:
  void SetUp() override {
    ObsHostTest::SetUp();
    if (IsSkipped()) return;
    // card_mode() is shared by the tests, so state left by the one before has to go first.
    mode().reset();
    mode().closing.store(false);
    mode().env = CardEnv{};
    mode().env.config_dir = dir_.path();
    // Asked anew at each call, so a test can go on or off air just by changing air_.
    mode().env.on_air = [this] { return air_; };
    mode().check.sound_restore = card_sound_restore;
    mode().check.lost_mix_restore = card_lost_mix_restore;
    mode().check.game_sound_tick = card_sound_tick;
    card_check_attach(mode());
    kv_ = made_.make("korvanel_dorezo", "Gaming PC");
    card_ = made_.make(kvtest::kTestAudioKind, "Card");
    {
      std::lock_guard<std::mutex> lock(mode().mutex);
      mode().state.source = "Card";
      mode().state.source_uuid = kvcompat::source_uuid(card_);
    }
    card_taps_renew(mode());
  }
  void TearDown() override {
    if (IsSkipped()) return;
    // Queued UI tasks may still use the sources and the state, so the counters must reach zero
    // before either is taken apart.
    host_->pump_until([] { return card_mode().mix_apply_queued.load() == 0 && card_mode().mix_task_queued.load() == 0 &&
                                  card_mode().taps_queued.load() == 0; },
                      10000);
    card_check_detach(mode());
    made_.clear();
    mode().check = CheckParts{};
    // Also drops the on_air callback, which holds a pointer to this fixture.
    mode().env = CardEnv{};
  }
  static CardMode& mode() { return card_mode(); }

  // The start of a check as card.start makes it: the recording marked running, then the mix.
  void begin_check() {
    {
      std::lock_guard<std::mutex> lock(mode().mutex);
      mode().state.check_running = true;
    }
    card_check_mix_begin(mode());
  }
  // `ms` of sound at `level` ending now in a source's envelope, as its audio callback sees it.
  void sound(int index, int ms, float level, bool muted = false, int lag_ms = 0) {
    const std::int64_t now = static_cast<std::int64_t>(os_gettime_ns()) / kMs * kMs;
    // 480 frames at 48,000 Hz are 10 ms, the step of the loop below.
    std::vector<float> block(480);
    for (int t = ms; t > 0; t -= 10) {
      // A level that changes every 10 ms in a fixed pattern: two sources fed alike correlate.
      const int step = (t + lag_ms) / 10;
      // The factor runs from 0.3 to just under 1. For step 1, 7919 % 97 is 62, which gives 0.3 +
      // 0.7 * 62 / 97, about 0.75; at level 0.2 the block is about 0.15.
      const float v = level * (0.3f + 0.7f * static_cast<float>((step * 7919) % 97) / 97.0f);
      std::fill(block.begin(), block.end(), v);
      audio_data data{};
      data.data[0] = reinterpret_cast<std::uint8_t*>(block.data());
      data.frames = 480;
      // The last block has t = 10, so it starts 10 ms before now and the sound ends at now, recent
      // enough to count as live.
      data.timestamp = static_cast<std::uint64_t>(now - t * kMs);
      card_envelope_capture(mode(), index, 48000, &data, muted);
    }
  }
  std::string owed_kv() {
    std::lock_guard<std::mutex> lock(mode().mutex);
    return mode().state.mix_kv_mute_owed_uuid;
  }
  std::string owed_card() {
    std::lock_guard<std::mutex> lock(mode().mutex);
    return mode().state.mix_card_mute_owed_uuid;
  }
  bool both_owed() {
    std::lock_guard<std::mutex> lock(mode().mutex);
    return mode().state.mix_both_mute_owed;
  }
  bool in_place() {
    std::lock_guard<std::mutex> lock(mode().mutex);
    return mode().state.mix_in_place;
  }

  kvtest::TempDir dir_;
  kvtest::MadeSources made_;
  obs_source_t* kv_ = nullptr;
  obs_source_t* card_ = nullptr;
  kvplugin::OnAirSnapshot air_;
};

TEST_F(CheckMix, TheCheckSwapsTheSoundsAndPutsThemBack) {
  if (IsSkipped()) return;
  obs_source_set_muted(kv_, true);
  // Tracks 2 and 3 without track 1, so the check has to add bit 0 and the restore has to take it
  // away again.
  obs_source_set_audio_mixers(kv_, 0x6);
  begin_check();
  EXPECT_FALSE(obs_source_muted(kv_)) << "the beeps come through the Gaming PC source";
  EXPECT_EQ(obs_source_get_audio_mixers(kv_), 0x7u) << "on track 1";
  EXPECT_TRUE(obs_source_muted(card_));
  EXPECT_TRUE(in_place());
  // card.json has the record before anything changed.
  obs_data_t* saved = obs_data_create_from_json_file(mode().json_path().c_str());
  ASSERT_NE(saved, nullptr);
  EXPECT_TRUE(obs_data_get_bool(saved, "check_mix_kv_muted"));
  EXPECT_EQ(obs_data_get_int(saved, "check_mix_kv_mixers"), 0x6);
  EXPECT_EQ(std::string(obs_data_get_string(saved, "check_mix_card_uuid")), kvcompat::source_uuid(card_));
  obs_data_release(saved);
  // Ends the check through the sound_restore hook, off air, so both mutes go back at once and none
  // is owed.
  EXPECT_TRUE(card_check_cancel(mode(), "test", true, 0));
  EXPECT_TRUE(obs_source_muted(kv_));
  EXPECT_FALSE(obs_source_muted(card_));
  EXPECT_EQ(obs_source_get_audio_mixers(kv_), 0x6u);
  EXPECT_FALSE(in_place());
  EXPECT_EQ(owed_kv(), "");
  EXPECT_EQ(owed_card(), "");
  card_sound_restore(mode(), 0);  // a second restore does nothing
  EXPECT_TRUE(obs_source_muted(kv_));
}

// How a check that the card's sound was muted before ends, by what ended it.
TEST_F(CheckMix, MutesThatWouldSilenceTheGameAreOwed) {
  if (IsSkipped()) return;
  // One row per way to end a check. The card is muted beforehand in all of them, so its mute is
  // what has to be done or owed; the fields after air tell what the restore should leave.
  struct Case {
    const char* what;
    int event;  // OBS's event that ends the check (-1: it finished)
    bool kv_muted_before, pc_live;
    kvplugin::OnAirSnapshot air;  // at the restore
    bool card_muted_after, kv_muted_after, card_owed, kv_owed, both;
    const char* log;
  } cases[] = {
      {"ended off air", -1, false, true, {}, true, false, false, false, false, nullptr},
      {"streaming started", OBS_FRONTEND_EVENT_STREAMING_STARTED, false, true, {1}, false, false, true, false, false,
       "the card's sound muted again once you are off air"},
      {"streaming starting, Gaming PC sounding", OBS_FRONTEND_EVENT_STREAMING_STARTING, false, true, {}, true, false,
       false, false, false, nullptr},
      {"streaming starting, Gaming PC silent", OBS_FRONTEND_EVENT_STREAMING_STARTING, false, false, {}, false, false,
       true, false, false, "as an output started: its sound was put back without muting what would leave no game sound"},
      {"both muted, an output starting", OBS_FRONTEND_EVENT_STREAMING_STARTING, true, false,
       {0, 0, 0, 0, 0, 0, 0, 1}, false, false, true, true, true, "Korvanel's sound and the card's sound"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Sound from the row before could still be under 3 s old and make a silent Gaming PC source
    // count as live.
    mode().envelopes[0].reset();
    obs_source_set_muted(card_, true);
    obs_source_set_muted(kv_, c.kv_muted_before);
    {
      std::lock_guard<std::mutex> lock(mode().mutex);
      // A mute owed from the row before would count as muted before the check in this one.
      mode().state.mix_kv_mute_owed_uuid.clear();
      mode().state.mix_card_mute_owed_uuid.clear();
      mode().state.mix_both_mute_owed = false;
    }
    air_ = {};
    begin_check();
    // Two seconds ending now were written within the last 3 s, so the source counts as live and a
    // starting output needn't leave the card sounding.
    if (c.pc_live) sound(0, 2000, 0.2f);
    air_ = c.air;
    // The log is searched from here on, so a line from an earlier row can't satisfy this one.
    const int from = static_cast<int>(host_->log_lines().size());
    // OBS numbers its frontend events from 0, with streaming starting first, so only a negative
    // value can mean that the check finished.
    if (c.event >= 0)
      card_frontend_event(mode(), c.event);
    else
      card_check_cancel(mode(), "test", true, 0);
    EXPECT_FALSE(in_place());
    EXPECT_EQ(obs_source_muted(card_), c.card_muted_after);
    EXPECT_EQ(obs_source_muted(kv_), c.kv_muted_after);
    EXPECT_EQ(owed_card(), c.card_owed ? kvcompat::source_uuid(card_) : "");
    EXPECT_EQ(owed_kv(), c.kv_owed ? kvcompat::source_uuid(kv_) : "");
    EXPECT_EQ(both_owed(), c.both);
    if (c.log) {
      EXPECT_GE(host_->find_log(c.log, from), 0);
    }
  }
}

TEST_F(CheckMix, AUsersUnmuteDuringTheCheckIsKept) {
  if (IsSkipped()) return;
  obs_source_set_muted(card_, true);
  // Records the card as muted, which it was, so without the change below the restore would mute it
  // again.
  begin_check();
  ASSERT_TRUE(obs_source_muted(card_));
  obs_source_set_muted(card_, false);  // by hand, through OBS's own mute signal
  card_check_cancel(mode(), "test", true, 0);
  EXPECT_FALSE(obs_source_muted(card_));
  // Locked only after the cancel, because the restore takes the same mutex and one thread can't
  // take it twice.
  std::lock_guard<std::mutex> lock(mode().mutex);
  EXPECT_TRUE(mode().state.card_unmuted_by_user);
}

TEST_F(CheckMix, AMuteOwedFromTheLastCheckCountsAsMutedBefore) {
  if (IsSkipped()) return;
  {
    std::lock_guard<std::mutex> lock(mode().mutex);
    // Neither source is muted in OBS, so only the owed uuid can make the record say that the card
    // was muted.
    mode().state.mix_card_mute_owed_uuid = kvcompat::source_uuid(card_);
  }
  begin_check();
  EXPECT_EQ(owed_card(), "");
  card_check_cancel(mode(), "test", true, 0);
  EXPECT_TRUE(obs_source_muted(card_)) << "off air the owed mute is done with the restore";
}

// OBS ended mid-check: only card.json survives; the next load puts the mix back and owes the mutes.
TEST_F(CheckMix, ALostMixComesBackAtTheNextLoad) {
  if (IsSkipped()) return;
  obs_source_set_muted(kv_, true);
  obs_source_set_muted(card_, true);
  // 0x2 is track 2 alone; the check makes it 0x3, so getting 0x2 back shows that the saved mixers
  // were used.
  obs_source_set_audio_mixers(kv_, 0x2);
  begin_check();
  mode().reset();  // the process ends here
  mode().load();
  EXPECT_EQ(obs_source_get_audio_mixers(kv_), 0x2u);
  EXPECT_EQ(owed_kv(), kvcompat::source_uuid(kv_)) << "unmuted by the check: its mute is owed";
  // The check muted the card already, yet its mute is owed too, because both were muted before.
  EXPECT_EQ(owed_card(), kvcompat::source_uuid(card_));
  EXPECT_TRUE(both_owed());
  EXPECT_GE(host_->find_log("the last Check sync did not end before OBS closed"), 0);
  std::lock_guard<std::mutex> lock(mode().mutex);
  EXPECT_FALSE(mode().state.lost_mix.set()) << "used up";
}

TEST_F(CheckMix, ALostMixOlderThan30DaysIsDropped) {
  if (IsSkipped()) return;
  obs_source_set_audio_mixers(kv_, 0x3);
  {
    std::lock_guard<std::mutex> lock(mode().mutex);
    MixRecord& m = mode().state.lost_mix;
    m.kv_uuid = kvcompat::source_uuid(kv_);
    m.kv_mixers = 0x20;
    m.kv_muted = true;
    // 31 days are 2,678,400 s, over the 2,592,000 s that a record is kept.
    m.at = mode().now_s() - 31 * 86400;
  }
  card_lost_mix_restore(mode());
  EXPECT_EQ(obs_source_get_audio_mixers(kv_), 0x3u) << "nothing put back";
  EXPECT_EQ(owed_kv(), "");
  std::lock_guard<std::mutex> lock(mode().mutex);
  EXPECT_FALSE(mode().state.lost_mix.set());
}

TEST_F(CheckMix, AUserSoundChangeAfterACrashKeepsTheOldMutesAway) {
  if (IsSkipped()) return;
  {
    std::lock_guard<std::mutex> lock(mode().mutex);
    MixRecord& m = mode().state.lost_mix;
    m.kv_uuid = kvcompat::source_uuid(kv_);
    // The record wants a mute and the source ends up sounding, which would normally make the mute
    // owed; only no_mutes prevents it.
    m.kv_muted = true;
    m.kv_mixers = 0x1;
    m.at = mode().now_s();
  }
  // Both calls run the real mute handler without the own-change mark, so the first one already
  // sets no_mutes.
  obs_source_set_muted(kv_, true);
  obs_source_set_muted(kv_, false);  // the user's change marks the record
  card_lost_mix_restore(mode());
  EXPECT_EQ(owed_kv(), "");
  EXPECT_FALSE(obs_source_muted(kv_));
}

// The 2 s tick on two sound stand-ins of set level and likeness, and OBS's UI tasks it queues.
TEST_F(CheckMix, TheGameSoundTickMutesTheDoubledCardOffAir) {
  if (IsSkipped()) return;
  {
    std::lock_guard<std::mutex> lock(mode().mutex);
    mode().state.enabled = true;
  }
  // Seven seconds each with the same lag, so the two envelopes carry the same pattern and look
  // like one game heard twice.
  sound(0, 7000, 0.2f);
  sound(1, 7000, 0.2f);
  card_sound_tick(mode(), 0);
  ASSERT_TRUE(host_->pump_until([&] { return obs_source_muted(card_); }, 10000));
  EXPECT_FALSE(obs_source_muted(kv_));
  std::lock_guard<std::mutex> lock(mode().mutex);
  EXPECT_TRUE(mode().state.game.doubled);
  EXPECT_STREQ(mode().state.game.line, "Game sound: from Korvanel · capture card sound muted (it was doubling the game)");
  EXPECT_TRUE(mode().state.use_applied);
}

TEST_F(CheckMix, OnAirAFreshCardPickUnmutesTheCardWhenTheGamingPCIsMuted) {
  if (IsSkipped()) return;
  obs_source_set_muted(kv_, true);
  obs_source_set_muted(card_, true);
  {
    std::lock_guard<std::mutex> lock(mode().mutex);
    mode().state.enabled = true;
  }
  air_.streaming = 1;
  // Picked while streaming and before the tick, so the pick is still fresh when the tick decides.
  mode().command("card.audio", R"({"use":"card"})");
  sound(0, 3000, 0.2f, true);
  sound(1, 3000, 0.2f, true);
  card_sound_tick(mode(), 1);
  ASSERT_TRUE(host_->pump_until([&] { return !obs_source_muted(card_); }, 10000));
  EXPECT_TRUE(obs_source_muted(kv_));
}

TEST_F(CheckMix, TheProjectorBlocksEveryChange) {
  if (IsSkipped()) return;
  {
    std::lock_guard<std::mutex> lock(mode().mutex);
    mode().state.enabled = true;
  }
  // The sound below is that of the doubled-card test, where the card gets muted; only the
  // projector differs.
  air_.projector = 1;
  sound(0, 7000, 0.2f);
  sound(1, 7000, 0.2f);
  card_sound_tick(mode(), 0);
  // Nothing is expected to change, so the test waits for the queue to empty rather than for a
  // mute.
  ASSERT_TRUE(host_->pump_until([&] { return mode().mix_apply_queued.load() == 0; }, 10000));
  EXPECT_FALSE(obs_source_muted(card_));
  EXPECT_FALSE(obs_source_muted(kv_));
}

TEST_F(CheckMix, OwedMutesAreDoneOffAirOrDroppedWithTheirLine) {
  if (IsSkipped()) return;
  sound(0, 3000, 0.2f);
  {
    std::lock_guard<std::mutex> lock(mode().mutex);
    mode().state.mix_card_mute_owed_uuid = kvcompat::source_uuid(card_);
  }
  air_.streaming = 1;
  card_sound_tick(mode(), 1);
  ASSERT_TRUE(host_->pump_until([&] { return mode().mix_task_queued.load() == 0; }, 10000));
  EXPECT_FALSE(obs_source_muted(card_)) << "still on air";
  EXPECT_NE(owed_card(), "");
  air_ = {};
  // Fed again so that the Gaming PC sound ends now, however long the wait above took.
  sound(0, 2000, 0.2f);
  card_sound_tick(mode(), 2);
  ASSERT_TRUE(host_->pump_until([&] { return obs_source_muted(card_); }, 10000));
  EXPECT_EQ(owed_card(), "");
  EXPECT_GE(host_->find_log("the check's sound mix is fully back (the card's sound muted again)"), 0);
  // A mute owed for a source that is not the card any more is dropped.
  obs_source_set_muted(card_, false);
  {
    std::lock_guard<std::mutex> lock(mode().mutex);
    // Set after the unmute above, whose handler clears owed mutes. No source has this uuid.
    mode().state.mix_card_mute_owed_uuid = "another-source";
  }
  card_sound_tick(mode(), 3);
  ASSERT_TRUE(host_->pump_until_log("a mute owed from a check was dropped", 10000));
  EXPECT_FALSE(obs_source_muted(card_));
  EXPECT_EQ(owed_card(), "");
}


// The same game sound through both taps of real OBS sources: a beeping tone as the card's sound,
// played again by the Gaming PC stand-in. The tick finds it doubled and mutes the card.
TEST_F(CheckMix, TheTapsHearTheDoubledGameSoundThroughOBS) {
  if (IsSkipped()) return;
  kvtest::register_tone_source();
  obs_source_t* tone = made_.make(kvtest::kToneKind, "Card Sound", R"({"amp":0.4,"lead_ms":50})");
  std::vector<std::pair<std::int64_t, std::int64_t>> windows;
  std::int64_t at = static_cast<std::int64_t>(os_gettime_ns()) + 100 * kMs;
  for (int i = 0; i < 120; ++i) {  // irregular beeps over about 12 s
    // The lengths vary so the pattern doesn't repeat soon and match itself at a wrong offset. For
    // i = 1 the beep is 40 + 37 = 77 ms and the gap 30 + 53 = 83 ms.
    const std::int64_t on = (40 + (i * 37) % 90) * kMs, off = (30 + (i * 53) % 110) * kMs;
    windows.push_back({at, at + on});
    at += on + off;
  }
  kvtest::tone_source_beeps(tone, windows);
  kvtest::play_through(tone, kv_);
  {
    std::lock_guard<std::mutex> lock(mode().mutex);
    mode().state.enabled = true;
    // The card's sound now comes from another source than card_, so the taps have to be renewed to
    // follow it.
    mode().state.audio_source = "Card Sound";
  }
  card_taps_renew(mode());
  // Milliseconds of sound an envelope holds, 0 until it starts filling; locked because the audio
  // callbacks write to it.
  auto span = [&](int i) {
    std::lock_guard<std::mutex> lock(mode().mutex);
    const LevelEnvelope& e = mode().envelopes[i];
    return e.filling ? e.last_ms - e.first_ms : 0;
  };
  ASSERT_TRUE(host_->pump_until([&] { return span(0) > 6500 && span(1) > 6500; }, 30000))
      << "both taps fill their envelopes";
  card_sound_tick(mode(), 0);
  ASSERT_TRUE(host_->pump_until([&] { return obs_source_muted(tone); }, 10000));
  EXPECT_FALSE(obs_source_muted(kv_));
  kvtest::stop_play_through(tone, kv_);
  std::lock_guard<std::mutex> lock(mode().mutex);
  EXPECT_GT(mode().state.game.kv_db, -50);
  EXPECT_GT(mode().state.game.card_db, -50);
  EXPECT_TRUE(mode().state.game.found);
  // Both taps hear the tone at the same time, so the estimated offset should be near 0, with 20 ms
  // allowed.
  EXPECT_NEAR(mode().state.game.est_ms, 0, 20);
  EXPECT_TRUE(mode().state.game.doubled);
}

// Card mode turned off while on air left the Gaming PC source muted: it comes back once off air.
TEST_F(CheckMix, AfterCardModeIsOffTheGamingPCSoundComesBackOffAir) {
  if (IsSkipped()) return;
  obs_source_set_muted(kv_, true);
  {
    std::lock_guard<std::mutex> lock(mode().mutex);
    // No card is set any more; only unmute_owed says that the Gaming PC source is to sound again.
    mode().state.source.clear();
    mode().state.source_uuid.clear();
    mode().state.unmute_owed = true;
  }
  air_.recording = 1;
  card_sound_tick(mode(), 1);
  ASSERT_TRUE(host_->pump_until([&] { return mode().mix_task_queued.load() == 0; }, 10000));
  EXPECT_TRUE(obs_source_muted(kv_)) << "still on air";
  air_ = {};
  card_sound_tick(mode(), 2);
  ASSERT_TRUE(host_->pump_until_log("card mode: off-air now, Korvanel sound unmuted (Other PC)", 10000));
  EXPECT_FALSE(obs_source_muted(kv_));
  std::lock_guard<std::mutex> lock(mode().mutex);
  EXPECT_FALSE(mode().state.unmute_owed);
}

// Monitored Gaming PC sound played on the default device comes back through a desktop capture of
// that device: an echo. A monitoring device of its own has none.
TEST_F(CheckMix, TheEchoFixTurnsMonitoringOffOnlyOnTheDefaultDevice) {
  if (IsSkipped()) return;
  static bool registered = false;
  if (!registered && !obs_source_get_display_name("wasapi_output_capture")) {
    obs_source_info info{};
    info.id = "wasapi_output_capture";
    info.type = OBS_SOURCE_TYPE_INPUT;
    info.output_flags = OBS_SOURCE_AUDIO;
    info.get_name = [](void*) { return "desktop sound stand-in"; };
    // OBS takes a null from create as failure, so the source itself serves as the data.
    info.create = [](obs_data_t*, obs_source_t* s) -> void* { return s; };
    info.destroy = [](void*) {};
    obs_register_source(&info);
  }
  registered = true;
  obs_source_t* desktop = made_.make("wasapi_output_capture", "Desktop Audio", R"({"device_id":"default"})");
  obs_scene_t* scene = made_.scene("Program");
  obs_scene_add(scene, desktop);
  obs_scene_add(scene, kv_);
  // Only a source shown in an output is active, and the echo test ignores a desktop capture that
  // is not.
  obs_set_output_source(0, obs_scene_get_source(scene));
  ASSERT_TRUE(host_->pump_until([&] { return obs_source_active(desktop); }, 10000));
  const char* name = nullptr;
  const char* id = nullptr;
  obs_get_audio_monitoring_device(&name, &id);
  // Copied, because the pointers belong to OBS and need not outlast the device change; both are
  // put back at the end.
  const std::string old_name = name ? name : "", old_id = id ? id : "";
  ASSERT_TRUE(obs_set_audio_monitoring_device("Headphones", "headphones-1"));
  obs_source_set_monitoring_type(kv_, OBS_MONITORING_TYPE_MONITOR_AND_OUTPUT);
  // Starts true so that the false expected below proves it was written.
  bool mics = true;
  EXPECT_FALSE(card_echo_fix(true, &mics)) << "a monitoring device of its own";
  EXPECT_FALSE(mics);
  EXPECT_EQ(obs_source_get_monitoring_type(kv_), OBS_MONITORING_TYPE_MONITOR_AND_OUTPUT);
  ASSERT_TRUE(obs_set_audio_monitoring_device("Default", "default"));
  EXPECT_TRUE(card_echo_fix(false, nullptr));
  EXPECT_EQ(obs_source_get_monitoring_type(kv_), OBS_MONITORING_TYPE_MONITOR_AND_OUTPUT) << "only told";
  const std::string state = mode().command("card.fix_echo", "{}");
  EXPECT_NE(state.find("\"echo\":false"), std::string::npos) << state;
  EXPECT_EQ(obs_source_get_monitoring_type(kv_), OBS_MONITORING_TYPE_NONE);
  EXPECT_GE(host_->find_log("card mode: echo fixed (Korvanel monitoring set to off)"), 0);
  // The output channel and the monitoring device belong to OBS as a whole and would carry over
  // into later tests.
  obs_set_output_source(0, nullptr);
  obs_set_audio_monitoring_device(old_name.c_str(), old_id.c_str());
}

}  // namespace
}  // namespace kvcard
