/*
 * Tests the lip-sync handlers inside a real libobs host, with a flashing source standing in for
 * the webcam. One fixture calls the handlers directly, with OBS's output states under the test's
 * control and beeps made up as stamped sound blocks. The other loads the whole module and talks to
 * it through a separate client process. Flashes happen in real time because the picture has to be
 * rendered, whereas sound can be handed over ahead of its stamps.
 */
#include "plugin/card/lip_sync.h"

#include <cstring>

#include <gtest/gtest.h>
#include <util/platform.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/net.h"
#include "plugin/card/card_module.h"
#include "plugin/core/ctl_pairing.h"
#include "plugin/core/module_entry.h"
#include "plugin/core/srt_shared.h"
#include "plugin/sources/srt_source.h"
#include "testing/child.h"
#include "testing/free_ports.h"
#include "testing/live_receiver.h"
#include "testing/obs/fake_frontend.h"
#include "testing/obs/flash_source.h"
#include "testing/json_reply.h"
#include "testing/obs/obs_host.h"
#include "testing/obs/test_sources.h"
#include "testing/temp_dir.h"

namespace kvcard {
namespace {

constexpr std::int64_t kMs = 1'000'000;
const std::string kKeyHex = "00112233445566778899aabbccddeeff0123456789abcdef0011223344556677";
using Lines = std::vector<std::string>;

using kvtest::reply_member;

// The filter "Korvanel lip-sync" on a source: its kind and delay ("" and -1 without one).
struct LipFilter {
  std::string kind;
  long long delay = -1;
};
// Each getter here returns a reference, so both the settings and the filter are released before
// returning.
LipFilter lip_filter(obs_source_t* camera) {
  LipFilter seen;
  obs_source_t* f = obs_source_get_filter_by_name(camera, kLipFilterName);
  if (!f) return seen;
  seen.kind = obs_source_get_unversioned_id(f);
  obs_data_t* s = obs_source_get_settings(f);
  seen.delay = obs_data_get_int(s, "delay_ms");
  obs_data_release(s);
  obs_source_release(f);
  return seen;
}

// The webcam is a stand-in under the platform's webcam id whose picture flashes on OBS's clock.
class LipHost : public kvtest::ObsHostTest {
 protected:
  void SetUp() override {
    host_ = kvtest::ObsHost::get(&why_not_);
    if (!host_) GTEST_SKIP() << "no libobs test host: " << why_not_;
    ASSERT_TRUE(kvtest::register_flash_source_as(lip_webcam_kind())) << "the webcam stand-in must flash";
    ObsHostTest::SetUp();
    // A skip ends only the function it is raised in, so each SetUp and TearDown in the chain has
    // to ask again.
    if (IsSkipped()) return;
    ASSERT_EQ(host_->load_obs_filters(), "");
    kvtest::register_card_kinds();
  }
  void TearDown() override {
    if (IsSkipped()) return;
    // The output channel holds the scene and through it the webcam; emptying it first lets
    // made_.clear() drop the last references.
    obs_set_output_source(0, nullptr);
    made_.clear();
  }
  obs_source_t* add_webcam(const char* name = "Webcam") {
    cam_ = made_.make(lip_webcam_kind(), name);
    obs_scene_t* scene = made_.scene("Program");
    obs_scene_add(scene, cam_);
    obs_set_output_source(0, obs_scene_get_source(scene));
    // Waits until OBS shows the webcam, since webcam_find prefers a showing one and a cams answer
    // reports that state.
    EXPECT_TRUE(host_->pump_until([&] { return obs_source_showing(cam_); }, 10000));
    return cam_;
  }
  kvtest::MadeSources made_;
  obs_source_t* cam_ = nullptr;
};

// In-process: the handlers with the environment the module's load gives them, OBS's output states
// in the test's hands.
class LipSyncHost : public LipHost {
 protected:
  void SetUp() override {
    LipHost::SetUp();
    if (IsSkipped()) return;
    // These functions capture the fixture, so TearDown replaces them before the fixture is gone.
    LipSyncEnv& env = lip_sync_env();
    env.streaming = [this] { return streaming_.load(); };
    env.recording = [this] { return recording_.load(); };
    env.virtualcam = [this] { return vcam_.load(); };
    lip_sync_attach();
  }
  void TearDown() override {
    if (IsSkipped()) return;
    // Detaching first ends any capture a test left running, before its webcam is cleared away.
    lip_sync_detach();
    lip_sync_env() = LipSyncEnv{};
    LipHost::TearDown();
  }
  // 1 kHz beeps of 80 ms at `starts` on track `track`, in 10 ms blocks from `from` to `until`.
  static void feed(int track, std::int64_t from, std::int64_t until, const std::vector<std::int64_t>& starts) {
    constexpr int kFrames = 480;
    std::vector<float> block(kFrames);
    for (std::int64_t t = from; t < until; t += 10 * kMs) {
      for (int i = 0; i < kFrames; ++i) {
        // Each sample gets its own time, so a beep may start in the middle of a block.
        const std::int64_t at = t + static_cast<std::int64_t>(i) * 1'000'000'000ll / kLipRate;
        float v = 0;
        for (std::int64_t s : starts)
          if (at >= s && at < s + 80 * kMs) v = 0.4f * static_cast<float>(std::sin(2 * M_PI * 1000.0 * (at - s) / 1e9));
        block[i] = v;
      }
      // Both channels are the same; lip_record_audio reads only the first.
      const float* planes[2] = {block.data(), block.data()};
      lip_record_audio(track, planes, kFrames, kLipRate, t);
    }
  }
  // One test with the beeps X ms after five flashes 2 s apart; the lip.result.
  std::string test_with(double x_ms, const std::string& finish = "{\"t\":\"lip.finish\"}") {
    EXPECT_EQ(reply_member(lip_start("{\"t\":\"lip.start\",\"track\":2}"), "t"), "\"lip.started\"");
    if (after_start_) after_start_();
    obs_video_info ovi{};
    obs_get_video_info(&ovi);
    const std::int64_t frame = 1'000'000'000ll * ovi.fps_den / ovi.fps_num;
    // The frame time is the origin of the grid below, so it must have been set once.
    EXPECT_TRUE(host_->pump_until([] { return obs_get_video_frame_time() != 0; }, 10000));
    const auto grid = static_cast<std::int64_t>(obs_get_video_frame_time());
    // The 700 ms lead leaves time to plan the flashes and feed the sound before the first flash is
    // due.
    const auto base = static_cast<std::int64_t>(os_gettime_ns()) + 700 * kMs;
    // A flash put 1 ms before a frame's time shows in that frame.
    auto on_grid = [&](std::int64_t t) { return grid + ((t - grid + frame - 1) / frame) * frame - kMs; };
    std::vector<std::pair<std::int64_t, std::int64_t>> flashes;
    std::vector<std::int64_t> beeps, other;
    for (int i = 0; i < 5; ++i) {
      const std::int64_t at = on_grid(base + i * 2000 * kMs);
      flashes.push_back({at, at + 300 * kMs});
      beeps.push_back(at + std::llround(x_ms * kMs));
      // These beeps lie 250 ms later than the real ones, so hearing track 0 would change the
      // number of beeps or the measured offset.
      other.push_back(at + std::llround((x_ms + 250) * kMs));
    }
    kvtest::flash_source_set(cam_, flashes);
    const std::int64_t last = flashes.back().second;
    feed(0, base - 500 * kMs, last + 1000 * kMs, other);  // another track's beeps are not heard
    feed(2, base - 500 * kMs, last + 1000 * kMs, beeps);
    // The camera frames are recorded as they are rendered, so the finish has to wait until the
    // last flash is over.
    host_->pump_until([&] { return static_cast<std::int64_t>(os_gettime_ns()) > last + 300 * kMs; }, 30000);
    return lip_finish(finish);
  }
  std::atomic<bool> streaming_{false}, recording_{false}, vcam_{false};
  // Runs between the start and the first flash, for tests that change OBS's state midway.
  std::function<void()> after_start_;
};

TEST_F(LipSyncHost, StartRefusalsAndTheRecordingsLength) {
  if (IsSkipped()) return;
  // No webcam exists yet, and the track is valid, so the webcam is the only thing missing.
  EXPECT_EQ(lip_start(R"({"t":"lip.start","track":1})"),
            "{\"t\":\"lip.error\",\"code\":\"nocam\",\"why\":\"No camera in OBS on the streaming PC. Add your webcam "
            "(Video Capture Device) to the scene.\"}");
  // The quotes in the name check that the reply escapes it.
  add_webcam("Cam \"1\"");
  // Covers both sides of each limit: tracks 0 and 5 start while -1 and 6 are refused; 3 and 30
  // seconds are kept while 2 and 31 give the default 15.
  struct Case {
    const char* message;
    bool streaming, recording, vcam;
    const char* code;  // "" when it starts
    int secs;
  } cases[] = {
      {R"({"t":"lip.start","track":1})", true, false, false, "live", 0},
      {R"({"t":"lip.start","track":1})", false, true, false, "live", 0},
      {R"({"t":"lip.start","track":1})", false, false, true, "vcam", 0},
      {R"({"t":"lip.start","track":1,"force":1})", false, false, true, "", 15},
      {R"({"t":"lip.start"})", false, false, false, "track", 0},
      {R"({"t":"lip.start","track":6})", false, false, false, "track", 0},
      {R"({"t":"lip.start","track":-1})", false, false, false, "track", 0},
      {R"({"t":"lip.start","track":"2"})", false, false, false, "track", 0},
      {R"({"t":"lip.start","track":0,"secs":2})", false, false, false, "", 15},
      {R"({"t":"lip.start","track":5,"secs":3})", false, false, false, "", 3},
      {R"({"t":"lip.start","track":1,"secs":30})", false, false, false, "", 30},
      {R"({"t":"lip.start","track":1,"secs":31})", false, false, false, "", 15},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    streaming_ = c.streaming;
    recording_ = c.recording;
    vcam_ = c.vcam;
    const std::string a = lip_start(c.message);
    if (*c.code) {
      EXPECT_EQ(reply_member(a, "code"), std::string("\"") + c.code + "\"") << a;
      continue;
    }
    EXPECT_EQ(a, "{\"t\":\"lip.started\",\"camera\":\"Cam \\\"1\\\"\"}");
    // No finish comes between the cases, so each accepted start replaces the test before it, and
    // the length read is the newest one's.
    EXPECT_EQ(lip_sync_capacity_s(), c.secs);
  }
  streaming_ = recording_ = vcam_ = false;
  // A refusal leaves the running test alone.
  EXPECT_TRUE(lip_sync_recording());
  // The last case asked for 31 s and so got the default.
  EXPECT_EQ(lip_sync_capacity_s(), 15);
}

TEST_F(LipSyncHost, SoundBlocksLandByTheirTimeInsideTheBuffer) {
  if (IsSkipped()) return;
  add_webcam();
  // The message has no "t": lip_start reads only its options, as lip_command has already chosen
  // the handler.
  ASSERT_EQ(reply_member(lip_start(R"({"track":3,"secs":3})"), "t"), "\"lip.started\"");
  std::vector<float> block(480, 0.0f), beep(480);
  for (int i = 0; i < 480; ++i) beep[i] = 0.4f * static_cast<float>(std::sin(2 * M_PI * 1000.0 * i / 48000));
  const float* planes[1] = {block.data()};
  const float* beeping[1] = {beep.data()};
  // Any stamp but 0 will do, since a first_ns of 0 means that no block has come.
  const std::int64_t t0 = 1'000'000 * kMs;
  // Were this block taken, its earlier stamp would become time zero and shift everything after it.
  lip_record_audio(2, planes, 480, 48000, t0 - 5000 * kMs);  // another track: not recorded
  EXPECT_EQ(lip_sync_end(), 0);
  lip_record_audio(3, planes, 480, 48000, t0);
  EXPECT_EQ(lip_sync_end(), 480);
  // Its position is -48000, so no sample fits and the end stays where it was.
  lip_record_audio(3, planes, 480, 48000, t0 - 1000 * kMs);  // before the first block: dropped
  EXPECT_EQ(lip_sync_end(), 480);
  // 2990 ms is position 143520, and 480 samples more reach 144000, exactly the buffer's size.
  lip_record_audio(3, planes, 480, 48000, t0 + 2990 * kMs);  // the last 10 ms of the buffer
  EXPECT_EQ(lip_sync_end(), 3 * 48000);
  lip_record_audio(3, beeping, 480, 48000, t0 + 1000 * kMs);
  // These blocks push `end` to 153600 without storing a sample, so the finish below also checks
  // that the count is cut back to 144000.
  for (int i = 0; i < 20; ++i) lip_record_audio(3, beeping, 480, 48000, t0 + 3000 * kMs + i * 10 * kMs);  // past the end
  lip_record_audio(3, nullptr, 480, 48000, t0);
  const std::string r = lip_finish("{}");
  // One beep is short of the default minimum of 3 pairs, so the test fails although its sound was
  // heard.
  EXPECT_EQ(reply_member(r, "ok"), "false") << r;
  EXPECT_EQ(reply_member(r, "beeps"), "1") << "only the beep inside the buffer is heard";
  EXPECT_EQ(lip_finish("{}"), "{\"t\":\"lip.error\",\"code\":\"idle\",\"why\":\"No test running.\"}");
  EXPECT_FALSE(lip_sync_holds_buffers());
}

TEST_F(LipSyncHost, PlantedOffsetsSetTheCameraDelay) {
  if (IsSkipped()) return;
  add_webcam();
  obs_video_info ovi{};
  ASSERT_TRUE(obs_get_video_info(&ovi));
  const double frame_ms = 1000.0 * ovi.fps_den / ovi.fps_num;
  // With the default 55 ms added, these should give 0, 55, 155 and 620 ms: the first is held at
  // zero, and the last is above what the filter accepts.
  for (double x : {-100.0, 0.0, 100.0, 565.0}) {
    SCOPED_TRACE(x);
    const std::string r = test_with(x);
    SCOPED_TRACE(r);
    ASSERT_EQ(reply_member(r, "t"), "\"lip.result\"");
    ASSERT_EQ(reply_member(r, "ok"), "true");
    EXPECT_EQ(reply_member(r, "applied"), "true");
    EXPECT_EQ(reply_member(r, "beeps"), "5");
    EXPECT_EQ(reply_member(r, "camera"), "\"Webcam\"");
    const double want = std::max(0.0, x + 55);
    const double got = std::stod(reply_member(r, "delay_ms"));
    // A flash is seen only at a rendered frame, so the result may be off by about a frame.
    EXPECT_LE(std::fabs(got - want), frame_ms + 2);
    const LipFilter f = lip_filter(cam_);
    EXPECT_EQ(f.kind, "gpu_delay") << "the stand-in webcam draws its own picture";
    // The reply keeps the measured delay while the filter gets the capped one, so 620 is reported
    // and 500 set.
    EXPECT_EQ(f.delay, std::min<long long>(500, std::llround(got))) << "Render Delay goes to 500 ms at most";
    // The probe sees the webcam through its filters: the next run starts without the delay.
    if (obs_source_t* filter = obs_source_get_filter_by_name(cam_, kLipFilterName)) {
      obs_source_filter_remove(cam_, filter);
      obs_source_release(filter);
    }
  }
}

TEST_F(LipSyncHost, TheFilterKindFollowsTheWebcamAndAnExistingOneIsUpdated) {
  if (IsSkipped()) return;
  obs_source_t* async_cam = made_.make("dshow_input", "Async webcam");
  ASSERT_TRUE(obs_source_get_output_flags(async_cam) & OBS_SOURCE_ASYNC);
  add_webcam();
  // 620.4 rounds to 620 and stays, because the 500 ms cap is for webcams that are not
  // asynchronous.
  EXPECT_TRUE(lip_delay_apply(async_cam, 620.4, "Async webcam"));
  EXPECT_EQ(lip_filter(async_cam).kind, "async_delay_filter");
  EXPECT_EQ(lip_filter(async_cam).delay, 620);
  EXPECT_GE(host_->find_log("lip sync: \"Async webcam\" camera delay set to 620 ms (Video Delay (Async))"), 0);
  // 620.5 rounds up to 621 and is then cut to 500.
  EXPECT_TRUE(lip_delay_apply(cam_, 620.5, "Webcam"));
  EXPECT_EQ(lip_filter(cam_).kind, "gpu_delay");
  EXPECT_EQ(lip_filter(cam_).delay, 500);
  EXPECT_GE(host_->find_log("lip sync: \"Webcam\" camera delay set to 500 ms (Render Delay)"), 0);
  // The other kind already there is updated in place.
  obs_source_t* other = made_.make("dshow_input", "Second webcam");
  // A new filter on this asynchronous source would be the other kind, so finding gpu_delay
  // afterwards shows that the old one was kept.
  kvtest::add_delay_filter(other, "gpu_delay", kLipFilterName, 100);
  EXPECT_TRUE(lip_delay_apply(other, 300, "Second webcam"));
  EXPECT_EQ(lip_filter(other).kind, "gpu_delay");
  EXPECT_EQ(lip_filter(other).delay, 300);
  std::size_t count = 0;
  obs_source_enum_filters(other, [](obs_source_t*, obs_source_t*, void* n) { ++*static_cast<std::size_t*>(n); }, &count);
  // One filter in all: the update did not add a second beside it.
  EXPECT_EQ(count, 1u);
  // Three webcam-like sources exist, but only cam_ is in the scene, and it carries the 500 ms set
  // above.
  const std::string cams = lip_cams_reply("{}");
  EXPECT_EQ(cams, "{\"t\":\"cams\",\"camera\":\"Webcam\",\"showing\":true,\"delay_ms\":500,\"streaming\":false,"
                  "\"recording\":false,\"vcam\":false}");
}

// On Linux the capture card and the webcam are devices of one kind: the card chosen in card mode is
// never the webcam the test measures, in whichever order OBS lists the two.
TEST_F(LipSyncHost, TheCaptureCardOfCardModeIsNeverTheWebcam) {
  if (IsSkipped()) return;
  obs_source_t* card = nullptr;
  // Hands out a new reference each time, as webcam_find releases what it gets.
  lip_sync_env().card_source = [&card] { return card ? obs_source_get_ref(card) : nullptr; };
  // Released sources leave OBS's list a little later, on OBS's own thread.
  const auto cameras = [] {
    int n = 0;
    obs_enum_sources(
        [](void* count, obs_source_t* s) {
          *static_cast<int*>(count) += std::strcmp(obs_source_get_unversioned_id(s), lip_webcam_kind()) == 0;
          return true;
        },
        &n);
    return n;
  };
  const auto clear = [&] {
    made_.clear();
    card = nullptr;
    // Waits for the list to empty, or a card from the round before would count as a webcam in this
    // one.
    ASSERT_TRUE(host_->pump_until([&] { return cameras() == 0; }, 30000));
  };
  for (const bool card_first : {true, false}) {
    SCOPED_TRACE(card_first ? "the card made first" : "the card made last");
    clear();
    obs_scene_t* scene = made_.scene("Program");
    if (card_first) card = made_.make(lip_webcam_kind(), "Card");
    obs_source_t* webcam = made_.make(lip_webcam_kind(), "Webcam");
    if (!card_first) card = made_.make(lip_webcam_kind(), "Card");
    obs_scene_add(scene, card);
    obs_scene_add(scene, webcam);
    obs_set_output_source(0, obs_scene_get_source(scene));
    // Both must be showing, so that the preference for a showing webcam cannot be what rules out
    // the card.
    ASSERT_TRUE(host_->pump_until([&] { return obs_source_showing(card) && obs_source_showing(webcam); }, 10000));
    EXPECT_EQ(reply_member(lip_cams_reply("{}"), "camera"), "\"Webcam\"");
    EXPECT_EQ(lip_start(R"({"t":"lip.start","track":1})"), "{\"t\":\"lip.started\",\"camera\":\"Webcam\"}");
    // The finish also drops the capture's reference to the webcam; with it still held, the next
    // clear() would wait in vain for the list to empty. "apply":0 keeps the filter out of it.
    EXPECT_EQ(reply_member(lip_finish(R"({"apply":0})"), "t"), "\"lip.result\"");
    EXPECT_EQ(lip_filter(card).kind, "") << "nothing put on the card";
    // The channel holds the scene with both devices, so it is emptied before they are cleared.
    obs_set_output_source(0, nullptr);
  }
  // With only the card there is no webcam.
  clear();
  card = made_.make(lip_webcam_kind(), "Card");
  EXPECT_EQ(reply_member(lip_start(R"({"t":"lip.start","track":1})"), "code"), "\"nocam\"");
  EXPECT_EQ(lip_cams_reply("{}").find("camera"), std::string::npos);
  // The function refers to the local `card`, which ends with this test body, before TearDown
  // resets the environment.
  lip_sync_env().card_source = nullptr;
}

TEST_F(LipSyncHost, GoingLiveDuringTheTestChangesNothing) {
  if (IsSkipped()) return;
  add_webcam();
  // The start has already passed its own check by then, so only the second check in lip_finish can
  // refuse.
  after_start_ = [this] { streaming_ = true; };
  const std::string r = test_with(100);
  after_start_ = nullptr;
  EXPECT_EQ(reply_member(r, "t"), "\"lip.result\"") << r;
  EXPECT_EQ(reply_member(r, "ok"), "false") << r;
  EXPECT_EQ(reply_member(r, "applied"), "false");
  EXPECT_NE(r.find("\"why\":\"OBS went live during the test, so nothing was changed. Run it again after the stream.\""),
            std::string::npos)
      << r;
  // The offset was one that could be measured, so the missing filter comes from the refusal.
  EXPECT_EQ(lip_filter(cam_).kind, "") << "no filter was made";
  streaming_ = false;
  // The same offset without going live succeeds; "apply":0 alone keeps the filter from being made.
  const std::string dry = test_with(100, R"({"apply":0})");
  EXPECT_EQ(reply_member(dry, "ok"), "true") << dry;
  EXPECT_EQ(reply_member(dry, "applied"), "false");
  EXPECT_EQ(lip_filter(cam_).kind, "");
}

TEST_F(LipSyncHost, UnloadWhileRecordingLetsEverythingGo) {
  if (IsSkipped()) return;
  add_webcam();
  ASSERT_EQ(reply_member(lip_start(R"({"track":2})"), "t"), "\"lip.started\"");
  // Lets some frames pass with the capture active, so the detach happens in the middle of a
  // recording.
  host_->pump(200);
  lip_sync_detach();
  EXPECT_FALSE(lip_sync_recording());
  EXPECT_FALSE(lip_sync_holds_buffers());
  // A weak reference does not keep the webcam alive; it expires once the last strong one is
  // dropped, which shows whether the capture let go of its own.
  obs_weak_source_t* weak = obs_source_get_weak_source(cam_);
  obs_set_output_source(0, nullptr);
  made_.clear();
  EXPECT_TRUE(host_->pump_until([&] { return obs_weak_source_expired(weak); }, 10000)) << "no reference kept";
  obs_weak_source_release(weak);
  // A fresh webcam is needed because lip_start looks for one before it checks for closing; without
  // it the answer would be nocam.
  add_webcam();
  EXPECT_EQ(reply_member(lip_start(R"({"track":2})"), "code"), "\"closing\"") << "a message in flight at unload";
  EXPECT_FALSE(lip_sync_holds_buffers());
  // Puts back the attached state that SetUp left, for TearDown to end.
  lip_sync_attach();
}

// The plug-in's own SRT source hands every converted sound block to the test: the ffmpeg command
// line sends 1 kHz beeps every 2 s on its second sound track (silence on the first) and the test
// on that track hears them.
TEST_F(LipSyncHost, TheSrtSourcesSecondTrackBringsTheBeeps) {
  if (IsSkipped()) return;
  if (!std::filesystem::exists("/usr/bin/ffmpeg")) GTEST_SKIP() << "/usr/bin/ffmpeg is needed";
  constexpr char kPass[] = "Abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJK";
  kvsources::register_srt_sources();
  kvplugin::srt_passphrase_store(kPass);
  kvplugin::module().lip_record_audio.store(lip_record_audio);  // as the card library's load does
  add_webcam();
  kvtest::TempDir dir;
  const std::string feed = dir.file("beeps.ts");
  // Beeps start at 0, 2, 4, 6, 8 and 10 s of the 11 s file and last 80 ms. The commas inside the
  // expression are escaped because ffmpeg otherwise takes them as separators between filters. The
  // picture is mapped first, then the silent track, then the beeps, which makes them sound track 1
  // counted from 0.
  ASSERT_EQ(kvtest::run_ffmpeg({"-f", "lavfi", "-i", "color=c=black:s=320x180:r=30", "-f", "lavfi", "-i",
                                "anullsrc=r=48000:cl=stereo", "-f", "lavfi", "-i",
                                "aevalsrc=if(lt(mod(t\\,2)\\,0.08)\\,0.4*sin(2*PI*1000*t)\\,0):s=48000", "-map",
                                "0", "-map", "1", "-map", "2", "-t", "11", "-c:v", "libx264", "-preset", "ultrafast",
                                "-tune", "zerolatency", "-g", "30", "-pix_fmt", "yuv420p", "-c:a", "aac", "-f", "mpegts",
                                feed}),
            0)
      << "the ffmpeg command line with libx264 is needed";
  const int port = kvtest::free_loopback_ports(1)[0];
  ASSERT_NE(port, 0);
  obs_data_t* settings = obs_data_create();
  obs_data_set_int(settings, "port", port);
  obs_data_set_int(settings, "track", 1);
  obs_source_t* game = obs_source_create(kvsources::kSrtSourceId, "Korvanel Game", settings, nullptr);
  obs_data_release(settings);
  ASSERT_NE(game, nullptr);
  obs_set_output_source(1, game);
  const std::string p = std::to_string(port);
  // The listener has to be open before the sender below calls it.
  EXPECT_TRUE(host_->pump_until_log("SRT listener open on port " + p, 30000));
  // Started before the sender connects, so the beginning of the stream is not missed; 30 s is well
  // over the file's 11.
  ASSERT_EQ(lip_start(R"({"t":"lip.start","track":1,"secs":30})"), "{\"t\":\"lip.started\",\"camera\":\"Webcam\"}");
  {
    kvtest::SenderOptions send;
    send.input_file = feed;
    kvtest::FfmpegSender sender("srt://127.0.0.1:" + p + "?mode=caller&passphrase=" + kPass, send);
    ASSERT_TRUE(host_->pump_until_log("gaming PC connected on port " + p, 30000));
    // Waits for the sender to finish the file; the pump after it gives sound still on its way time
    // to arrive.
    host_->pump_until([&] { return sender.wait(0) != -1; }, 60000);
    host_->pump(1500);
  }
  const std::string r = lip_finish("{}");
  // Six beeps are sent; asking for four leaves room for some lost while the connection settles.
  EXPECT_GE(std::stoi(reply_member(r, "beeps")), 4) << r;
  EXPECT_GE(host_->find_log("lip sync: recording track 2 + camera \"Webcam\""), 0);
  // Both the channel and the creating reference have to go before the source can be destroyed.
  obs_set_output_source(1, nullptr);
  obs_source_release(game);
  // Waits until no receiver is left, so none is running when the hook is cleared.
  EXPECT_TRUE(host_->pump_until([] { return kvsources::srt_receiver_count() == 0; }, 10000));
  kvplugin::module().lip_record_audio.store(nullptr);
}

// Over the control path with the independent Python client (signed lines), the module loaded with
// the card hooks its module file gives it.
class LipControlPath : public LipHost {
 protected:
  void SetUp() override {
    LipHost::SetUp();
    if (IsSkipped()) return;
    // Points the user's configuration folder at a temporary one for as long as the fixture lives.
    user_ = std::make_unique<kvtest::ScopedEnv>("XDG_CONFIG_HOME", user_dir_.path());
    labels_ = config_.file("labels.json");
    ASSERT_EQ(kvtest::run_program({kvtest::helper_program("kv_link_labels"), labels_}), 0);
    port_ = kvtest::free_loopback_ports(1)[0];
    ASSERT_GT(port_, 0);
    // Names unique to this run keep the module's shared objects apart from those of other
    // processes.
    options_.obs_block_name = kvtest::unique_object_name("Obs");
    options_.rx_block_name = kvtest::unique_object_name("Rx");
    options_.control_port = port_;
    options_.config_dir = config_.path();
    // Written before the module loads, with the key the client is given in steps(), so both ends
    // start out paired.
    kvtest::write_file(config_.file("pair.json"),
                       "{\"key\":\"" + kKeyHex + "\",\"peer\":\"Gaming\",\"id\":\"0011223344556677\"}");
    // The hooks have to be in place before the load, which is when the module takes them up.
    kvplugin::module().card_hooks.store(&card_hooks());
    ASSERT_TRUE(kvplugin::module_load(frontend_, options_));
    // Tries the port up to 200 times with OBS pumped for 25 ms in between; the first connection
    // taken ends SetUp successfully.
    for (int i = 0; i < 200; ++i) {
      kvos::TcpSocket probe = kvos::TcpSocket::connect(0x7f000001, static_cast<std::uint16_t>(port_), 1000, 0x7f00000a);
      if (probe.valid()) return;
      host_->pump(25);
    }
    FAIL() << "the control port never took a connection";
  }
  void TearDown() override {
    if (IsSkipped()) return;
    // SetUp may have stopped before the load, so the module is unloaded only if it has a frontend.
    // The hooks stay in place until the unload is over.
    if (kvplugin::module().frontend) kvplugin::module_unload();
    kvplugin::module().card_hooks.store(nullptr);
    kvplugin::pair_json_load({});
    LipHost::TearDown();
  }
  // Runs the client once with all messages in order and returns the lines it prints, which include
  // "logged in" before the replies and "done" after them.
  Lines steps(const Lines& messages) {
    std::vector<std::string> argv = {"/usr/bin/python3", kvtest::source_dir() + "tests/peers/ctl_client.py", "--port",
                                     std::to_string(port_), "--labels", labels_, "--key", kKeyHex, "--paired", "true"};
    for (const std::string& m : messages) argv.push_back("send:" + m);
    kvtest::Child child(argv);
    EXPECT_TRUE(child.started());
    Lines out;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Short reads alternate with pumping, so OBS's side keeps running while a reply is awaited.
    // Closed output or 60 s ends the loop.
    while (!child.output_closed() && std::chrono::steady_clock::now() < deadline) {
      if (auto line = child.read_line(20))
        out.push_back(*line);
      else
        host_->pump(10);
    }
    EXPECT_EQ(child.wait(10000), 0) << testing::PrintToString(out);
    return out;
  }
  kvtest::FakeFrontend frontend_;
  kvplugin::ModuleOptions options_;
  kvtest::TempDir user_dir_, config_;
  std::unique_ptr<kvtest::ScopedEnv> user_;
  std::string labels_;
  int port_ = 0;
};

TEST_F(LipControlPath, ExactRepliesOverSignedLines) {
  if (IsSkipped()) return;
  const std::string no_track = "reply {\"t\":\"lip.error\",\"code\":\"track\",\"why\":\"No mic track.\"}";
  const std::string idle = "reply {\"t\":\"lip.error\",\"code\":\"idle\",\"why\":\"No test running.\"}";
  // With no webcam, cams answers with the output states only, and the finish is idle because the
  // start before it was refused.
  EXPECT_EQ(steps({R"({"t":"cams"})", R"({"t":"lip.start","track":1})", R"({"t":"lip.finish"})"}),
            (Lines{"logged in", "reply {\"t\":\"cams\",\"streaming\":false,\"recording\":false,\"vcam\":false}",
                   "reply {\"t\":\"lip.error\",\"code\":\"nocam\",\"why\":\"No camera in OBS on the streaming PC. Add "
                   "your webcam (Video Capture Device) to the scene.\"}",
                   idle, "done"}));
  add_webcam();
  frontend_.virtualcam = true;
  EXPECT_EQ(steps({R"({"t":"lip.start","track":1})"}),
            (Lines{"logged in",
                   "reply {\"t\":\"lip.error\",\"code\":\"vcam\",\"why\":\"The OBS Virtual Camera is on. Make sure LIVE "
                   "Studio is not live, then run the test again.\"}",
                   "done"}));
  frontend_.virtualcam = false;
  frontend_.streaming = true;
  // Streaming blocks the start but not cams, which still answers; its delay of -1 says that the
  // webcam has no lip-sync filter.
  EXPECT_EQ(steps({R"({"t":"lip.start","track":1})", R"({"t":"cams"})"}),
            (Lines{"logged in",
                   "reply {\"t\":\"lip.error\",\"code\":\"live\",\"why\":\"OBS on the streaming PC is streaming or "
                   "recording. Stop it first: the test beeps must never reach your audience.\"}",
                   "reply {\"t\":\"cams\",\"camera\":\"Webcam\",\"showing\":true,\"delay_ms\":-1,\"streaming\":true,"
                   "\"recording\":false,\"vcam\":false}",
                   "done"}));
  frontend_.streaming = false;
  // All six go over one login: three starts without a usable track, one that works, and two
  // finishes of which only the first has a test to end.
  const Lines out = steps({R"({"t":"lip.start"})", R"({"t":"lip.start","track":6})", R"({"t":"lip.start","track":"2"})",
                           R"({"t":"lip.start","track":2,"secs":3})", R"({"t":"lip.finish"})", R"({"t":"lip.finish"})"});
  // Six replies between the two lines the client prints itself.
  ASSERT_EQ(out.size(), 8u) << testing::PrintToString(out);
  EXPECT_EQ(out[1], no_track);
  EXPECT_EQ(out[2], no_track);
  EXPECT_EQ(out[3], no_track);
  EXPECT_EQ(out[4], "reply {\"t\":\"lip.started\",\"camera\":\"Webcam\"}");
  // No SRT source sends sound here, so no beep is heard, and that reason is given although there
  // was no flash either. The frame count depends on timing and is therefore copied from the reply.
  EXPECT_EQ(out[5],
            "reply {\"t\":\"lip.result\",\"ok\":false,\"applied\":false,\"delay_ms\":0.0,\"used\":0,\"pairs\":0,"
            "\"spread_ms\":0.0,\"beeps\":0,\"flashes\":0,\"frames\":" +
                reply_member(out[5], "frames") +
                ",\"camera\":\"Webcam\",\"why\":\"no test beep came through the mic track (is the mic track on, and "
                "the gaming PC sending?)\"}");
  EXPECT_EQ(out[6], idle) << "a second finish";
  // The log counts tracks from 1, so track 2 of the message appears as 3.
  EXPECT_GE(host_->find_log("lip sync: recording track 3 + camera \"Webcam\" for up to 3 s"), 0);
  EXPECT_NE(kvplugin::module().lip_record_audio.load(), nullptr) << "the SRT source's sound reaches the test";
}

}  // namespace
}  // namespace kvcard
