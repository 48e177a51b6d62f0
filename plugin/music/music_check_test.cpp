// A whole music check in a real libobs with a fake frontend, driven by the receiver's kind-14
// requests as the request handler takes them: a noise-burst "music" source labelled as the Gaming
// PC's Music app sound, a game sound that always plays, the profile's tracks from a basic.ini
// (live 1, VOD 2 on Twitch), the phases 0 to 4 played in real time, the report in the card
// block's reply slot, and the fix and its undo through the "mc " commands.
#include "plugin/music/music_check.h"

#include "plugin/music/envelope.h"

#include <gtest/gtest.h>
#include <util/platform.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "plugin/core/module_entry.h"
#include "plugin/core/obs_compat.h"
#include "plugin/core/output_events.h"
#include "plugin/core/request_handler.h"
#include "plugin/audio/default_output_watch.h"
#include "testing/child.h"
#include "testing/obs/fake_frontend.h"
#include "testing/obs/noise_source.h"
#include "testing/pulse_server.h"
#include "testing/obs/obs_host.h"
#include "testing/obs/test_sources.h"
#include "testing/temp_dir.h"

namespace {

using kvplugin::RxRequestRecord;

// `TrackIndex` and `VodTrackIndex` give the live track 1 and VOD track 2 that the reports name.
// `RecTracks` is a bit mask, so 1 records track 1 only, and what the tests find on track 2 comes
// from the VOD setting.
constexpr char kBasicIni[] =
    "[Output]\nMode=Advanced\n[AdvOut]\nTrackIndex=1\nVodTrackEnabled=true\nVodTrackIndex=2\nRecFormat2=mkv\n"
    "RecTracks=1\nRecType=Standard\n";

// Loads the real module against a fake frontend and plays the receiver's part: the test owns the
// receiver's block, stamps its heartbeat and passes requests straight to the handler. The tests
// run in real time, because the check listens to sound that OBS is mixing.
class MusicCheckInObs : public kvtest::ObsHostTest {
 protected:
  void SetUp() override {
    ObsHostTest::SetUp();
    // A skip in the base set-up returns only from that function, so it has to be asked for here
    // before OBS is used.
    if (IsSkipped()) return;
    // The check counts changes of the default output through a sound server of the test's own.
    pulse_ = std::make_unique<kvtest::PulseServer>();
    if (!pulse_->ready()) GTEST_SKIP() << "no PulseAudio server: " << pulse_->why();
    ASSERT_TRUE(pulse_->add_null_sink("kv_one", "s16le", 2, 48000));
    ASSERT_TRUE(pulse_->add_null_sink("kv_two", "s16le", 2, 48000));
    // Set before the module loads, so that PulseAudio clients started from here on, `pactl`
    // included, reach the test's server and not the desktop's.
    pulse_env_ = std::make_unique<kvtest::ScopedEnv>("PULSE_SERVER", pulse_->address());
    kvtest::register_noise_kinds({"korvanel_dorezo_app", "pulse_input_capture", "pulse_output_capture"});
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the module can read it.
    std::ofstream(profile_.path() + "/basic.ini") << kBasicIni;
    frontend_.profile_path = profile_.path();
    obs_data_t* settings = obs_data_create();
    obs_data_set_string(settings, "service", "Twitch");
    service_ = obs_service_create("rtmp_common", "kv-twitch", settings, nullptr);
    obs_data_release(settings);
    frontend_.service = service_;
    options_.obs_block_name = kvtest::unique_object_name("Obs");
    options_.rx_block_name = kvtest::unique_object_name("Rx");
    rx_ = kvos::SharedMapping::create(options_.rx_block_name, kvbridge::kRxPictureOffset,
                                      kvos::SharedMapping::IfLive::refuse);
    ASSERT_TRUE(rx_);
    auto* h = static_cast<kvbridge::RxBlock*>(rx_.data());
    // Filled in before the module loads, with the same ids that `send` and `start` put in their
    // requests.
    h->magic = kvbridge::kRxMagic;
    h->session_id = kSession;
    h->pc_generation = kPc;
    h->feed_id = kFeed;
    h->feed_state = 1;
    heartbeat();
    // The hooks go in before the load and come out after the unload, so the module has them for
    // its whole life.
    kvplugin::module().music.store(&kvmusic::music_hooks());
    ASSERT_TRUE(kvplugin::module_load(frontend_, options_));
    m().eligible = true;
    scene_ = made_.scene("Music check scene");
    frontend_.set_scene(obs_scene_get_source(scene_));
    // Channel 0 is the program output: only what is active there reaches the mix the check listens
    // to.
    obs_set_output_source(0, obs_scene_get_source(scene_));
    // Mixers 0x3 are bits 0 and 1, so both sounds feed tracks 1 and 2: the live track and the VOD
    // track.
    music_ = add("korvanel_dorezo_app", "Gaming PC Music", R"({"app":"Music","seed":7,"music":true})", 0x3);
    game_ = add("pulse_input_capture", "Game mic", R"({"seed":99,"level":0.15})", 0x3);
  }
  // Also runs after a set-up that stopped half way, hence the tests of `host_` and of the module's
  // frontend. The scene leaves the output and the frontend before the sources are dropped, and the
  // service is released only when the frontend no longer points at it.
  void TearDown() override {
    if (!host_) return;
    kvtest::noise_music_on = false;
    obs_set_output_source(0, nullptr);
    frontend_.set_scene(nullptr);
    made_.clear();
    if (m().frontend) kvplugin::module_unload();
    kvplugin::module().music.store(nullptr);
    kvaudio::default_output_watch_stop();
    kvmusic::music_force_untapped(false);
    frontend_.service = nullptr;
    obs_service_release(service_);
  }
  static kvplugin::Module& m() { return kvplugin::module(); }

  // `made_` keeps the source, and the scene takes a reference of its own. The returned pointer
  // adds none, so it must not be released by the caller or used after `made_.clear()`.
  obs_source_t* add(const char* id, const char* name, const char* json, std::uint32_t mixers) {
    obs_source_t* s = made_.make(id, name, json);
    obs_source_set_audio_mixers(s, mixers);
    obs_scene_add(scene_, s);
    return s;
  }
  // No receiver runs beside the test to keep this fresh, so it is stamped by hand before every
  // request, with the same clock as the request's `time_ns`.
  void heartbeat() {
    kvbridge::rx_store(static_cast<kvbridge::RxBlock*>(rx_.data())->heartbeat_ns,
                       static_cast<std::int64_t>(kvos::system_clock().mono_ns()));
  }
  // Publishes first, so the generation covers sources added or removed just before. A start
  // request carries this number; some tests call this only for its publish.
  std::uint32_t context() {
    heartbeat();
    m().live->publish();
    return kvbridge::rx_load(m().live->block()->binding_generation);
  }
  struct Answer {
    std::int32_t code;
    std::string text, slot_b;
    std::uint64_t value;
  };
  // The handler runs on this thread, so the answer is in the block as soon as it returns. Each
  // call takes a new request id, and `slot_b` is copied only when the slot bears that id; a report
  // left by an earlier request therefore reads as empty.
  Answer send(std::uint32_t kind, const std::string& argument) {
    heartbeat();
    RxRequestRecord r;
    r.kind = kind;
    r.time_ns = static_cast<std::int64_t>(kvos::system_clock().mono_ns());
    r.session_id = kSession;
    r.request_id = ++request_id_;
    r.pc_generation = kPc;
    std::snprintf(r.argument, sizeof r.argument, "%s", argument.c_str());
    kvplugin::rx_request_handler(m(), r);
    const auto* b = m().live->block();
    Answer a{b->result_code, b->result_text, {}, b->result_value};
    EXPECT_EQ(b->result_request_id, r.request_id);
    const kvbridge::TextSlot& slot = kvplugin::request_services()->card.block()->slot_b;
    // The copy ends at the slot's length or at the first zero byte, whichever comes first.
    if (slot.request_id == static_cast<std::int32_t>(r.request_id)) a.slot_b.assign(slot.text, strnlen(slot.text, slot.length));
    return a;
  }
  // One letter and three fields of eight hex digits, then the UUID if a source is named. Run 1 in
  // context 5 gives "M000000010000000500000077": 25 characters, which fit the buffer; the UUID is
  // added outside it.
  static std::string start(char kind, std::uint32_t run, std::uint32_t context, const std::string& uuid = "") {
    char text[40];
    std::snprintf(text, sizeof text, "%c%08x%08x%08x", kind, run, context, kFeed);
    return text + uuid;
  }
  // The run, one digit for the phase, then three hex fields. Phase 2 of run 4 gives
  // "P000000042000000a1000000b200000005". The tests vary only the last field, `w`.
  static std::string phase(std::uint32_t run, int phase, std::uint32_t w = 0x005) {
    char text[40];
    std::snprintf(text, sizeof text, "P%08x%d%08x%08x%08x", run, phase, 0xa1u, 0xb2u, w);
    return text;
  }
  // Plays phases 0 to 4 of run `run` in real time; the last report.
  std::string play_phases(std::uint32_t run) {
    std::string report;
    for (int p = 0; p <= 4; ++p) {
      // Phase 0 is sent at once. After it the music is on before phases 1 and 3 and off before 2
      // and 4, and it is switched ahead of the wait, so the 1,800 ms before a request hold one
      // state. A much shorter wait gets code 16, as `RefusedPhasesAndSources` shows.
      if (p > 0) {
        kvtest::noise_music_on = p % 2 == 1;
        host_->pump(1800);
      }
      const Answer a = send(14, phase(run, p));
      EXPECT_EQ(a.code, 1) << "phase " << p << ": " << a.text;
      EXPECT_EQ(a.text, "music.diagnosis") << p;
      report = a.slot_b;
    }
    // Silent again, so that a repeated check begins its phase 0 without music.
    kvtest::noise_music_on = false;
    return report;
  }
  // A whole check from its start; run again (up to three times, with the next run id) when the
  // check asks for a retry, as a user would: when OBS adds audio buffering while it listens, the
  // mix moves against the sources by a block, and a starved machine delivers the mix too late.
  std::string whole_check(std::uint32_t* run) {
    std::string report;
    for (int attempt = 0; attempt < 3; ++attempt, ++*run) {
      // Taken before the start, so that a buffering message from an earlier attempt is not counted
      // against this one.
      const int from = static_cast<int>(host_->log_lines().size());
      const Answer a = send(14, start('M', *run, context()));
      EXPECT_EQ(a.code, 1) << a.text;
      report = play_phases(*run);
      // A machine too busy to keep OBS's mix in time shows as a finding that asks for a retry.
      const bool buffering = host_->find_log("milliseconds of audio buffering", from) >= 0;
      // Added buffering spoils the attempt even if the report does not ask for a retry. On a good
      // attempt the break skips the increment, so `*run` still names the run behind the report.
      // After a third bad attempt the last report is returned as it is, and the caller's
      // expectations judge it.
      if (!buffering && report.find("\"finding\":\"retry\"") == std::string::npos) break;
      std::fprintf(stderr, "note: the check asked for a retry%s; checking again\n",
                   buffering ? " (OBS added audio buffering while it listened)" : "");
      char cancel[16];
      std::snprintf(cancel, sizeof cancel, "C%08x", *run);
      // A cancel is answered with 15, the code of the ended run, not with 1.
      EXPECT_EQ(send(14, cancel).code, 15);
    }
    return report;
  }
  // The measurements behind a report, for a failure's message.
  static std::string measured() {
    const kvmusic::MusicCheckState& st = kvmusic::music_state_now();
    std::string out = "quiet2 " + std::to_string(st.phase2_quiet) + " too_quiet " + std::to_string(st.too_quiet);
    for (int i : {0, 1, 6, 7, 13, 19}) {
      char line[128];
      std::snprintf(line, sizeof line, "; record %d measured %d heard %d lag %.1f gain %.3f", i, st.records[i].measured,
                    st.records[i].heard, st.records[i].lag_ms, st.records[i].gain);
      out += line;
    }
    return out;
  }
  // Cuts out one track's entry, up to the first closing brace, which works as long as an entry
  // holds no nested object. A missing track gives an empty string, so the caller's search in it
  // fails with a message.
  static std::string track(const std::string& report, int n) {
    const std::string key = "{\"track\":" + std::to_string(n) + ",";
    const std::size_t at = report.find(key);
    return at == std::string::npos ? std::string() : report.substr(at, report.find('}', at) - at + 1);
  }
  // The key is 12 characters long, so the number starts at `at + 12` and `strtoul` stops at the
  // comma behind it. No fix in the report gives 0, the id that `MusicFix` uses for no offer.
  static std::uint32_t fix_id(const std::string& report) {
    const std::size_t at = report.find("\"fix\":{\"id\":");
    return at == std::string::npos ? 0 : static_cast<std::uint32_t>(std::strtoul(report.c_str() + at + 12, nullptr, 10));
  }

  std::unique_ptr<kvtest::PulseServer> pulse_;
  // Declared after `pulse_` and so destroyed before it: the environment is put back while the
  // server still exists.
  std::unique_ptr<kvtest::ScopedEnv> pulse_env_;
  static constexpr std::uint32_t kSession = 0x51, kPc = 4, kFeed = 0x77;
  kvtest::TempDir profile_;
  kvtest::FakeFrontend frontend_;
  kvplugin::ModuleOptions options_;
  kvos::SharedMapping rx_;
  kvtest::MadeSources made_;
  obs_scene_t* scene_ = nullptr;
  obs_service_t* service_ = nullptr;
  obs_source_t* music_ = nullptr;
  obs_source_t* game_ = nullptr;
  std::uint32_t request_id_ = 10;
};

// Goes from the start of a run to the undo. Run 1 only shows the refusals while a check is on and
// is then cancelled; run 2, or a later one after retries, supplies the report and the offer that
// the commands below work on.
TEST_F(MusicCheckInObs, FindsTheMusicOnTheVodTrackAndTakesItOffAndBack) {
  Answer a = send(14, start('M', 1, context()));
  ASSERT_EQ(a.code, 1) << a.text;
  EXPECT_EQ(a.text, "");
  EXPECT_GT(a.value, 0u);  // the run's deadline
  // The same start sent again while its run is on is refused with 13.
  EXPECT_EQ(send(14, start('M', 1, context())).code, 13);
  // A fix or an undo while the check runs is refused.
  EXPECT_EQ(send(11, "mc fix 1").text, "Music check (Preview) is running. Try again when it has finished.");
  EXPECT_EQ(send(14, "C00000001").code, 15);
  std::uint32_t run = 2;
  const std::string report = whole_check(&run);
  EXPECT_NE(report.find("\"phase\":4,"), std::string::npos) << report;
  EXPECT_NE(report.find("\"capture_state\":\"ready\",\"source\":\"present\""), std::string::npos) << report;
  EXPECT_NE(report.find("\"live_track\":1,\"service\":\"twitch\",\"vod\":\"on\",\"vod_track\":2"), std::string::npos);
  EXPECT_NE(track(report, 1).find("\"finding\":\"heard\""), std::string::npos) << report << measured();
  EXPECT_NE(track(report, 2).find("\"finding\":\"music_on_protected\""), std::string::npos) << report;
  const std::uint32_t id = fix_id(report);
  ASSERT_NE(id, 0u) << report;
  // `tracks` is a mask, so 2 means track 2. `other` is false because no second source carries the
  // music.
  EXPECT_NE(report.find("\"fix\":{\"id\":" + std::to_string(id) + ",\"tracks\":2,\"other\":false}"), std::string::npos);

  // The rows run in order on one state. The refusals leave the mixers at 3, the fix takes bit 1
  // away (3 becomes 1), its repeat is out of date because the offer is used up, and the undo
  // brings back 3. 4294967296 is one past the largest 32-bit id and must not wrap round to a small
  // one. An empty `reply` means the JSON is not compared.
  struct Case {
    std::string command;
    std::string text, reply;
    std::uint32_t mixers;
  } cases[] = {
      {"mc fix " + std::to_string(id + 1), "That result is out of date. Run the check again on your Gaming PC.",
       "{\"t\":\"mc.error\",\"why\":\"That result is out of date. Run the check again on your Gaming PC.\",\"undo\":0}", 3},
      {"mc fix 4294967296", "That result is out of date. Run the check again on your Gaming PC.", "", 3},
      {"mc fix", "Unknown music command.", "{\"t\":\"mc.error\",\"why\":\"Unknown music command.\",\"undo\":0}", 3},
      {"mc foo", "Unknown music command.", "", 3},
      {"mc fix " + std::to_string(id), "ok", "{\"t\":\"mc.ok\",\"did\":\"fix\",\"tracks\":2,\"undo\":2,\"on_air\":false}", 1},
      {"mc fix " + std::to_string(id), "That result is out of date. Run the check again on your Gaming PC.", "", 1},
      {"mc undo", "ok", "{\"t\":\"mc.ok\",\"did\":\"undo\",\"tracks\":2,\"undo\":0,\"on_air\":false}", 3},
      {"mc undo", "There is nothing to undo.", "", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    const Answer got = send(11, c.command);
    EXPECT_EQ(got.text, c.text);
    if (!c.reply.empty()) {
      EXPECT_EQ(got.slot_b, c.reply);
    }
    EXPECT_EQ(obs_source_get_audio_mixers(music_) & 0x3f, c.mixers);  // read back from OBS
  }
}

// The desktop sound has the music's seed and follows the same switch, so it is the same noise at a
// lower level on the same two tracks. Taking the music source off track 2 would leave this copy
// there, so the finding is `doubled` and the offer says `other`.
TEST_F(MusicCheckInObs, ADesktopCaptureCarryingTheMusicIsNamedAsTheContributor) {
  obs_source_t* desktop = add("pulse_output_capture", "Desktop Audio", R"({"seed":7,"music":true,"level":0.4})", 0x3);
  std::uint32_t run = 2;
  const std::string report = whole_check(&run);
  const std::string uuid = kvcompat::source_uuid(desktop);
  EXPECT_NE(track(report, 2).find("\"finding\":\"doubled\""), std::string::npos) << report << measured();
  EXPECT_NE(track(report, 2).find("\"contributor_uuid\":\"" + uuid + "\""), std::string::npos) << report;
  EXPECT_NE(report.find("\"other\":true"), std::string::npos) << report;
}

TEST_F(MusicCheckInObs, RefusedPhasesAndSources) {
  // Two Music app sounds of the gaming PC: naming one of them is ambiguous.
  obs_source_t* second = add("korvanel_dorezo_app", "Second Music", R"({"app":"Music","seed":3})", 0x1);
  EXPECT_EQ(send(14, start('M', 3, context(), kvcompat::source_uuid(second))).code, 12);
  // With the second sound out of the scene the first can be named without doubt; the short pump
  // lets OBS take the change in.
  obs_sceneitem_remove(obs_scene_find_source(scene_, "Second Music"));
  host_->pump(100);
  ASSERT_EQ(send(14, start('M', 4, context(), kvcompat::source_uuid(music_))).code, 1);
  EXPECT_EQ(send(14, phase(4, 0)).code, 1);
  EXPECT_EQ(send(14, phase(4, 2)).code, 16);  // phase 2 right after phase 0
  host_->pump(1750);
  // A refused phase does not end the run: phase 1 is still accepted once the wait is long enough.
  EXPECT_EQ(send(14, phase(4, 1)).code, 1);
  const std::uint64_t phase1 = os_gettime_ns();
  EXPECT_EQ(send(14, phase(4, 3)).code, 16);  // phase 3 right after phase 1
  host_->pump(1300);
  // Phase 2 about 1,300 ms after phase 1; a machine that stalled this thread past 1,650 ms cannot
  // show the rule.
  if (os_gettime_ns() - phase1 < 1'650'000'000ull) {
    EXPECT_EQ(send(14, phase(4, 2)).code, 16);
  } else {
    std::fprintf(stderr, "note: this thread was held past the phase gap; the early phase 2 is not sent\n");
  }
  // Each of these three values adds one bit to the accepted 0x005: bit 14, bit 1 and bit 4.
  EXPECT_EQ(send(14, phase(4, 2, 0x4005)).code, 16);
  EXPECT_EQ(send(14, phase(4, 2, 0x0007)).code, 16);
  EXPECT_EQ(send(14, phase(4, 2, 0x0015)).code, 16);
  EXPECT_EQ(send(14, "P00000004").code, 16);  // a music run is polled with its phases
  EXPECT_EQ(send(14, "S0000000A0000000100000077").code, 16);
  EXPECT_EQ(send(14, "C00000004").code, 15);
  // The cancel also clears the check's own state, where run id 0 means that no check is held.
  EXPECT_EQ(kvmusic::music_state_now().run_id, 0u);
}

TEST_F(MusicCheckInObs, ADefaultOutputChangeEndsTheCheck) {
  ASSERT_EQ(send(14, start('M', 5, context())).code, 1);
  ASSERT_EQ(send(14, phase(5, 0)).code, 1);
  // Counted before the switch, because the watch reports a running total and only a rise shows
  // that it noticed this change.
  const std::uint32_t before = kvaudio::default_output_changes();
  ASSERT_EQ(kvtest::run_program({"/usr/bin/pactl", "set-default-sink", "kv_two"}), 0);
  ASSERT_TRUE(host_->pump_until([&] { return kvaudio::default_output_changes() > before; }, 20000));
  // The wait above may have taken seconds. A fresh heartbeat keeps a silent receiver from being
  // the reason the run ends.
  heartbeat();
  m().live->publish();
  kvmusic::music_pass(m());  // the live-state task's next pass
  EXPECT_EQ(kvmusic::music_run_now().status, 10);
  EXPECT_EQ(kvmusic::music_state_now().run_id, 0u);
  // The ended run keeps its reason, so the receiver's next phase request is told 10.
  EXPECT_EQ(send(14, phase(5, 1)).code, 10);
}

// The start stops the replay buffer once, and the buffer is running again, after a single restart,
// when the last phase has been answered.
TEST_F(MusicCheckInObs, TheReplayBufferRestsWhileTheCheckListens) {
  frontend_.replay_buffer = true;
  ASSERT_EQ(send(14, start('M', 6, context())).code, 1);
  EXPECT_EQ(frontend_.replay_stops, 1);
  EXPECT_FALSE(frontend_.replay_buffer);
  // There is nothing to undo here, yet the answer is about the running check, because `MusicFix`
  // tests for a busy state before it looks at the undo mask.
  EXPECT_EQ(send(11, "mc undo").text, "Music check (Preview) is running. Try again when it has finished.");
  play_phases(6);
  EXPECT_EQ(frontend_.replay_starts, 1);
  EXPECT_TRUE(frontend_.replay_buffer);
}

TEST_F(MusicCheckInObs, SoundOtherThanFloatPlanarRunsUntapped) {
  // A process-wide switch, which `TearDown` turns off again for the tests that follow.
  kvmusic::music_force_untapped(true);
  ASSERT_EQ(send(14, start('M', 7, context())).code, 1);
  const Answer a = send(14, phase(7, 0));
  EXPECT_EQ(a.code, 1) << a.text;
  // The check still starts and answers, but leaves the track unverified; 24 is 16 + 8, so bits 3
  // and 4 of the mask are pending.
  EXPECT_NE(track(a.slot_b, 1).find("\"finding\":\"unverified\",\"pending_mask\":24"), std::string::npos) << a.slot_b;
  EXPECT_NE(a.slot_b.find("\"capture_tap\",\"bus_tap\""), std::string::npos) << a.slot_b;
}

TEST_F(MusicCheckInObs, MusicOnTheStreamingPcThatLeavesTheLiveTrackOutIsMissing) {
  obs_sceneitem_remove(obs_scene_find_source(scene_, "Gaming PC Music"));
  // With the gaming PC's sound gone, this source is picked by its name. Mixers 0x2 feed only track
  // 2, so the same music is missing from live track 1 and unwanted on VOD track 2.
  add("pulse_output_capture", "BGM stream", R"({"seed":7,"music":true})", 0x2);
  std::uint32_t run = 20;
  const std::string report = whole_check(&run);
  EXPECT_NE(report.find("\"selected_reason\":\"source_name\",\"source_pc\":\"Streaming PC\",\"effective_mixers\":2"),
            std::string::npos)
      << report;
  EXPECT_NE(track(report, 1).find("\"finding\":\"missing\""), std::string::npos) << report << measured();
  EXPECT_NE(track(report, 2).find("\"finding\":\"music_on_protected\""), std::string::npos) << report;
}

TEST_F(MusicCheckInObs, OutputsAndObsExitEndThePendingRun) {
  ASSERT_EQ(send(14, start('M', 30, context())).code, 1);
  kvplugin::output_event_tracker(m(), OBS_FRONTEND_EVENT_RECORDING_STARTING);
  EXPECT_EQ(kvmusic::music_run_now().status, 6);
  EXPECT_EQ(kvmusic::music_state_now().run_id, 0u);  // the check ended with its run
  // The recording is over before the next start, so the second half begins with no output
  // starting.
  kvplugin::output_event_tracker(m(), OBS_FRONTEND_EVENT_RECORDING_STOPPED);
  m().live->publish();
  ASSERT_EQ(send(14, start('S', 31, context())).code, 1);
  kvplugin::output_event_tracker(m(), OBS_FRONTEND_EVENT_EXIT);
  EXPECT_EQ(kvmusic::music_run_now().status, 4);
  // 0x1f is run 31. A stream run is polled without a phase, and this poll still learns why the run
  // ended.
  EXPECT_EQ(send(14, "P0000001f").code, 4);
}

// Slots 0 and 1 name one source and slot 2 holds no valid UUID. The source is tapped for slot 0
// alone, so `tapped_slots` is 1 (bit 0), and the two tracks in mask 0x3 bring the count to 3.
TEST_F(MusicCheckInObs, OneSourceInTwoSlotsIsTappedOnce) {
  const std::string uuid = kvcompat::source_uuid(music_);
  const std::string slots[3] = {uuid, uuid, "not-a-uuid!"};
  kvmusic::MusicCapture& capture = kvmusic::music_capture();
  EXPECT_EQ(capture.start(slots, 3, 0x3, 5), 3);  // one source tap and two track taps
  EXPECT_EQ(capture.tapped_slots(), 1u);
  EXPECT_EQ(capture.tapped_tracks(), 3u);
  float window[kvmusic::kWindowMs];
  // Asks for windows 150 ms behind the clock, which gives the mix time to arrive. The source's and
  // the track's window must both be there in the same try.
  EXPECT_TRUE(host_->pump_until([&] {
    return capture.recent_window(0, static_cast<std::int64_t>(os_gettime_ns() / 1'000'000) - 150, window) &&
           capture.recent_window(6, static_cast<std::int64_t>(os_gettime_ns() / 1'000'000) - 150, window);
  }, 20000));
  capture.stop();
  EXPECT_FALSE(capture.running());
}

TEST_F(MusicCheckInObs, StreamCheckPollWritesTheProgramInformation) {
  ASSERT_EQ(send(14, start('S', 8, context())).code, 1);
  const Answer a = send(14, "P00000008");
  EXPECT_EQ(a.code, 1) << a.text;
  EXPECT_EQ(a.text, "stream.inventory");
  // Searching backwards from position 0 can only match at the start, so this says that the report
  // begins with the key.
  EXPECT_EQ(a.slot_b.rfind("{\"program_id\":", 0), 0u) << a.slot_b;
  EXPECT_NE(a.slot_b.find(kvcompat::source_uuid(music_)), std::string::npos);
  // A recording started meanwhile: the next poll says why the run ended.
  frontend_.recording = true;
  context();  // the live-state task's next pass
  EXPECT_EQ(send(14, "P00000008").code, 5);
  frontend_.recording = false;
}

}  // namespace
