// The receiver's requests as OBS's UI thread carries them out, in a real libobs with a fake
// frontend: the checks before any action, each kind's action and its answer in the result window.
#include "plugin/core/request_handler.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "plugin/core/auto_setup.h"
#include "plugin/core/module_entry.h"
#include "plugin/core/program_scan.h"
#include "plugin/core/receiver_supervisor.h"
#include "testing/manual_clock.h"
#include "testing/obs/fake_frontend.h"
#include "testing/obs/obs_host.h"
#include "testing/obs/test_sources.h"
#include "platform/disk_space.h"
#include "plugin/core/stream_settings.h"
#include "plugin/core/thumbnail.h"
#include "platform/clock.h"
#include "receiver/bridge/rx_block.h"
#include "receiver/bridge/thumb_block.h"
#include "testing/temp_dir.h"

namespace {

using kvplugin::RxRequestRecord;
// Nanoseconds in one millisecond. Request times and ages are in nanoseconds, so 2500 * kMs is an
// age of 2.5 s.
constexpr std::int64_t kMs = 1'000'000ll;

// A copy of the result window taken right after one request. The text is an owned string, so an
// Answer keeps its value when a later run() overwrites the window.
struct Answer {
  // In the checks below, 1 comes with a request that was carried out, 0 with one that was refused,
  // and 2 with one dropped as expired or as meant for another receiver run or gaming PC.
  std::int32_t code;
  std::uint32_t ok;
  std::string text;
  std::uint32_t session, request;
};

// Each test loads the module afresh with its own block names and a clock that moves only when told
// to, and puts an empty scene in the fake frontend. Requests go straight into the handler through
// run(), so no supervisor or receiver is needed unless a test brings its own.
class RequestHandler : public kvtest::ObsHostTest {
 protected:
  void SetUp() override {
    ObsHostTest::SetUp();
    // A skip in the base class only ends the base's SetUp, so this one must return by itself
    // before it loads a module.
    if (IsSkipped()) return;
    options_.obs_block_name = kvtest::unique_object_name("Obs");
    options_.rx_block_name = kvtest::unique_object_name("Rx");
    // The module gets a pointer to the fixture's clock. TearDown unloads the module before the
    // members are destroyed, so the pointer stays good for as long as it is used.
    options_.clock = &clock_;
    ASSERT_TRUE(kvplugin::module_load(frontend_, options_));
    ASSERT_TRUE(m().live);
    // With no receiver block to read them from, the session and the gaming PC generation are set
    // by hand. They must match the defaults of run(), 8 and 3, or the requests that are tied to
    // the gaming PC would be dropped.
    m().rx_session_id = 8;
    m().rx_pc_generation = 3;
    // The scene's reference belongs to the fixture and is released in TearDown.
    // obs_scene_get_source lends its pointer without adding a reference, so its results are not
    // released.
    scene_ = obs_scene_create(kvtest::unique_object_name("Scene").c_str());
    frontend_.set_scene(obs_scene_get_source(scene_));
  }
  void TearDown() override {
    if (!host_) return;
    // The frontend lets go of the scene before the scene is removed, so nothing asks it for a
    // scene that is already released.
    frontend_.set_scene(nullptr);
    if (scene_) {
      obs_source_remove(obs_scene_get_source(scene_));
      obs_scene_release(scene_);
    }
    // Nothing of one test reaches the next: every Gaming PC source made here goes.
    for (const char* name : {kvplugin::kGamingPcSourceName, kvplugin::kCameraSourceName, "Korvanel Dongle"}) {
      // Finding a source by name adds a reference, which is released here. Removing it also tells
      // its other holders, such as a scene, to drop it.
      if (obs_source_t* s = obs_get_source_by_name(name)) {
        obs_source_remove(s);
        obs_source_release(s);
      }
    }
    if (m().frontend) kvplugin::module_unload();
    // The module object is shared by the whole process, so ids set by hand would still be there in
    // the next test.
    m().rx_session_id = 0;
    m().rx_pc_generation = 0;
  }
  static kvplugin::Module& m() { return kvplugin::module(); }
  std::string scene_name() const { return obs_source_get_name(obs_scene_get_source(scene_)); }

  // Builds a request record, hands it to the handler on this thread and reads the answer from the
  // live-state block. The handler answers before it returns, so no waiting is needed. Each call
  // also checks that the window and the record carry the same answer.
  Answer run(std::uint32_t kind, const char* argument = "", std::int64_t age_ns = 0, std::uint32_t session = 8,
             std::uint32_t generation = 3) {
    RxRequestRecord r;
    r.kind = kind;
    // A positive age puts the request in the past and a negative one ahead of now. An age of 2500
    // * kMs goes over the 2 s limit, and -900 * kMs stays within the 1 s allowed ahead.
    r.time_ns = static_cast<std::int64_t>(clock_.mono_ns()) - age_ns;
    r.session_id = session;
    // A new id for each call lets the check below prove that this request wrote the window, not
    // the one before it.
    r.request_id = ++request_id_;
    r.pc_generation = generation;
    std::snprintf(r.argument, sizeof r.argument, "%s", argument);
    kvplugin::rx_request_handler(m(), r);
    const auto* b = m().live->block();
    // The values follow the order of Answer's fields. Session and request have the same type, so
    // swapping them would compile and go unnoticed here.
    Answer a{b->result_code, static_cast<std::uint32_t>(b->result_ok), b->result_text, b->result_session_id, b->result_request_id};
    EXPECT_EQ(a.request, r.request_id);
    EXPECT_EQ(std::string(r.result_text), a.text);
    EXPECT_EQ(r.ok, a.ok == 1);
    return a;
  }
  // The scene takes its own reference to the source, so the one from make_source is released at
  // once. The returned item belongs to the scene and must not be released by the caller.
  obs_sceneitem_t* add(const char* kind, const char* name) {
    obs_source_t* s = kvtest::make_source(kind, name);
    obs_sceneitem_t* item = obs_scene_add(scene_, s);
    obs_source_release(s);
    return item;
  }
  // The receiver's feed block, with its feed fields.
  void feed(std::uint32_t feed_id, std::uint32_t has_picture, std::uint32_t state) {
    // The block is created on the first call and then kept, so later calls change the fields of
    // the same mapping. A test that has not called feed() yet runs without any feed block.
    if (!rx_) rx_ = kvos::SharedMapping::create(options_.rx_block_name, 8192, kvos::SharedMapping::IfLive::refuse);
    ASSERT_TRUE(rx_);
    auto* h = static_cast<kvbridge::RxBlock*>(rx_.data());
    h->magic = kvbridge::kRxMagic;
    h->feed_id = feed_id;
    h->feed_has_picture = has_picture;
    h->feed_state = state;
  }
  // Hashes the scene as it is now, the way the live-state block composes its program record, and
  // writes it as a go-live item. Adding a source afterwards can make the item out of date, so call
  // this after the scene is set up.
  std::string prog_item() {
    kvplugin::ProgramRecord record;
    kvplugin::live_state_compose(obs_scene_get_source(scene_), {}, &record, nullptr);
    char text[16];
    // The hash is padded to eight digits because the parser refuses shorter ones: 0xbeef becomes
    // "prog=0000beef". With the terminator that is 14 bytes of the 16.
    std::snprintf(text, sizeof text, "prog=%08x", record.hash);
    return text;
  }
  // Gives OBS a streaming server, without which a go-live request is answered "Not live: add a
  // platform first". Call it once per test, since only the last service stored in service_ is
  // released.
  void give_service() {
    obs_data_t* settings = obs_data_create();
    obs_data_set_string(settings, "server", "rtmp://127.0.0.1/live");
    service_ = kvtest::make_service(settings);
    obs_data_release(settings);
    frontend_.service = service_;
  }

  kvtest::ManualClock clock_;
  kvtest::FakeFrontend frontend_;
  kvplugin::ModuleOptions options_;
  obs_scene_t* scene_ = nullptr;
  obs_service_t* service_ = nullptr;
  kvos::SharedMapping rx_;
  // Counted up before use, so the first request of a test has the id 101.
  std::uint32_t request_id_ = 100;

 public:
  // The service is released here, after TearDown has unloaded the module that may still read it.
  // Tests without a service pass null, which OBS accepts.
  ~RequestHandler() override { obs_service_release(service_); }
};

// Kind 3 serves for the freshness checks because it succeeds with nothing set up. The limits are 2
// s back and 1 s ahead, and the table has a case on both sides of each.
TEST_F(RequestHandler, OnlyFreshRequestsOfThisReceiverAndGamingPcRun) {
  const struct {
    std::int64_t age;
    std::int32_t code;
  } ages[] = {{2500 * kMs, 2}, {-1500 * kMs, 2}, {1900 * kMs, 1}, {-900 * kMs, 1}};
  for (const auto& c : ages) {
    Answer a = run(3, "", c.age);
    EXPECT_EQ(a.code, c.code) << c.age;
    if (c.code == 2) {
      EXPECT_EQ(a.text, "Request expired. Try again.");
    }
    EXPECT_EQ(a.session, 8u);
  }
  // An age equal to the clock's own time makes the request's time exactly 0, which has to count as
  // expired.
  EXPECT_EQ(run(3, "", static_cast<std::int64_t>(clock_.mono_ns())).code, 2) << "time 0";

  // Session and gaming PC identity, for the kinds that act on the Gaming PC.
  add("korvanel_dorezo", kvplugin::kGamingPcSourceName);
  // Each pair has one wrong value, first the session and then the generation, so either mismatch
  // alone must be enough to drop the request.
  for (auto [session, generation] : {std::pair{9u, 3u}, std::pair{8u, 4u}}) {
    Answer a = run(4, "", 0, session, generation);
    EXPECT_EQ(a.code, 2);
    EXPECT_EQ(a.text, "Your gaming PC changed. Try again.");
  }
  EXPECT_GE(host_->find_log("[korvanel] request dropped: the active gaming PC or the Receiver changed"), 0);
  // Zero ids mean that the sender gave none. They are let through although they differ from the 8
  // and 3 set in SetUp.
  EXPECT_EQ(run(4, "", 0, 0, 0).code, 1) << "an older receiver without session ids";
  EXPECT_EQ(run(3, "", 0, 9, 9).code, 1) << "ending the stream is not tied to the gaming PC";

  // The flag is put back right after the call, because the later requests in this test would be
  // refused as well.
  m().obs_closing = 1;
  Answer closing = run(3);
  m().obs_closing = 0;
  EXPECT_EQ(closing.code, 0);
  EXPECT_EQ(closing.text, "OBS is closing. Open OBS again, then try again.");
  EXPECT_GE(host_->find_log("[korvanel] request kind 3 refused: OBS is closing"), 0);

  kvplugin::request_services()->setup_busy = true;
  Answer busy = run(3);
  kvplugin::request_services()->setup_busy = false;
  EXPECT_EQ(busy.text, "OBS is busy. Try again.");
  // An unknown kind passes the checks for freshness and identity first and is refused only when no
  // action matches it.
  EXPECT_EQ(run(99).text, "Unknown request");
}

// Adding is repeatable: a second request finds the existing item and still answers with code 1,
// though the Gaming PC gets a different text that explains why nothing new appeared.
TEST_F(RequestHandler, AddsTheGamingPcOnceAndTheCameraAtTheCorner) {
  const std::string q = "\"" + scene_name() + "\"";
  Answer a = run(1);
  EXPECT_EQ(a.code, 1);
  EXPECT_EQ(a.text, "Added to " + q);
  EXPECT_NE(kvplugin::scene_find_dorezo(scene_, kvplugin::kGamingPcSourceName, "korvanel_dorezo"), nullptr);
  a = run(1);
  EXPECT_EQ(a.code, 1);
  // The result window holds 95 bytes of text, and with the scene's name in it this sentence can be
  // longer, so the expected text is cut the same way.
  EXPECT_EQ(a.text, ("Korvanel is already in " + q + ". If you can't see it, turn on the eye next to it in OBS Sources")
                        .substr(0, 95));

  frontend_.streaming = true;
  EXPECT_EQ(run(1, "camera").text, "Add it after your stream: viewers would see it appear");
  frontend_.streaming = false;
  a = run(1, "camera");
  EXPECT_EQ(a.text, "Camera added to " + q);
  obs_sceneitem_t* cam = kvplugin::scene_find_dorezo(scene_, kvplugin::kCameraSourceName, "korvanel_dorezo_camera");
  ASSERT_NE(cam, nullptr);
  obs_video_info ovi;
  ASSERT_TRUE(obs_get_video_info(&ovi));
  vec2 bounds, pos;
  obs_sceneitem_get_bounds(cam, &bounds);
  obs_sceneitem_get_pos(cam, &pos);
  const float w = static_cast<float>(ovi.base_width);
  EXPECT_FLOAT_EQ(bounds.x, 0.3f * w);
  // The camera box is 30% of the canvas width and keeps a margin of 2% of the width to the right
  // edge. On a canvas 1920 wide the box is 576 wide, the margin is 38.4 and the left edge lies at
  // 1305.6.
  EXPECT_FLOAT_EQ(pos.x, w - 0.3f * w - 0.02f * w);
  // The inner scale fits the camera's picture inside the box and keeps its proportions, whatever
  // the camera's resolution.
  EXPECT_EQ(obs_sceneitem_get_bounds_type(cam), OBS_BOUNDS_SCALE_INNER);
  // For the camera, a repeated request gives the same answer as the first one, unlike for the
  // Gaming PC.
  EXPECT_EQ(run(1, "camera").text, "Camera added to " + q) << "already there";

  frontend_.set_scene(nullptr);
  EXPECT_EQ(run(1).text, "OBS has no scene to add to");
  EXPECT_EQ(run(4).text, "OBS has no scene open");
}

// A source of another kind already holds the Gaming PC's name. The handler must neither take it
// for its own nor report success, so the add fails with code 0.
TEST_F(RequestHandler, ANameTakenByAnotherKindBlocksTheAdd) {
  add(kvtest::kTestVideoKind, kvplugin::kGamingPcSourceName);
  Answer a = run(1);
  EXPECT_EQ(a.code, 0);
  EXPECT_EQ(a.text, "Couldn't add Korvanel to \"" + scene_name() + "\"");
}

TEST_F(RequestHandler, ShowsOneOfGamingPcAndDongle) {
  EXPECT_EQ(run(4).text, "This scene has no Korvanel Gaming PC source");
  EXPECT_EQ(run(5).text, "This scene has no Korvanel Dongle source");
  obs_sceneitem_t* pc = add("korvanel_dorezo", kvplugin::kGamingPcSourceName);
  obs_sceneitem_t* dongle = add("korvanel_dongle", "Korvanel Dongle");
  // The gaming PC starts hidden and the dongle visible, so the checks after the request can pass
  // only if both items were switched.
  obs_sceneitem_set_visible(pc, false);
  Answer a = run(4);
  EXPECT_EQ(a.text, "Showing your gaming PC");
  EXPECT_EQ(a.ok, 1u);
  EXPECT_TRUE(obs_sceneitem_visible(pc));
  EXPECT_FALSE(obs_sceneitem_visible(dongle));
  // Switching back proves that the exchange works in both directions and that exactly one of the
  // two is visible after each request.
  EXPECT_EQ(run(5).text, "Showing your console");
  EXPECT_FALSE(obs_sceneitem_visible(pc));
  EXPECT_TRUE(obs_sceneitem_visible(dongle));
}

TEST_F(RequestHandler, GoLiveRefusesMalformedArguments) {
  // With a server in place, a missing platform can't be the reason for the refusals below.
  give_service();
  // The hashes need exactly eight hex digits, so seven, nine or a "g" are refused, as is a program
  // hash of zero. Empty items, a repeated key and an unknown picture name are refused too. One bad
  // item rejects the whole argument, so a garbled request never starts a stream.
  for (const char* bad : {"prog=1234567", "prog=00000000", "prog=1234567g", "pic=card;;pic=game", "pic=game;",
                          ";pic=game", "prog=12345678;prog=12345678", "pic=tv", "feed=123456789"}) {
    Answer a = run(2, bad);
    EXPECT_EQ(a.code, 0) << bad;
    EXPECT_EQ(a.text, "Nothing was started. Hold again.") << bad;
  }
  EXPECT_EQ(frontend_.streaming_starts, 0);
  kvplugin::GoLiveArgs args;
  // Items may come in any order and hex digits in either case. Leading zeros are only padding, so
  // 0000beef reads as 0xbeef.
  ASSERT_TRUE(kvplugin::parse_go_live("feed=ABCDEF01;prog=0000beef;pic=card", &args));
  EXPECT_EQ(args.feed, 0xABCDEF01u);
  EXPECT_EQ(args.prog, 0xbeefu);
  EXPECT_TRUE(args.pic_card && !args.pic_game);
}

// The argument carries what was true when the user held the button. Each item that no longer
// matches stops the start with its own text, and the stream starts only after everything matches.
TEST_F(RequestHandler, GoLiveChecksTheHoldAgainstProgramAndFeed) {
  give_service();
  add("korvanel_dorezo", kvplugin::kGamingPcSourceName);
  // Taken after the Gaming PC was added, so the hash matches the scene during the requests that
  // follow.
  const std::string prog = prog_item();
  EXPECT_EQ(run(2, "prog=0badcafe").text, "Your OBS scene changed, so nothing was started. Hold again.");
  EXPECT_EQ(run(2, (prog + ";pic=game").c_str()).text, "Your gaming PC sends only sound now, so nothing was started.")
      << "no feed block";
  // The feed block now exists but reports no picture, which gets the same answer as having no
  // block at all.
  feed(0x11, 0, 1);
  EXPECT_EQ(run(2, (prog + ";pic=game").c_str()).text, "Your gaming PC sends only sound now, so nothing was started.");
  EXPECT_EQ(run(2, "feed=00000012").text, "Your gaming PC's feed changed, so nothing was started. Hold again.");
  // The feed id matches this time, but the feed's state is 2 instead of 1. The same id alone is
  // not enough to accept the hold.
  feed(0x11, 1, 2);
  EXPECT_EQ(run(2, "feed=00000011").text, "Your gaming PC's feed changed, so nothing was started. Hold again.");
  EXPECT_EQ(run(2, "pic=card").text, "Your capture card isn't showing a picture in OBS, so nothing was started.");
  EXPECT_EQ(frontend_.streaming_starts, 0);

  // The same feed with a picture and state 1: now program, feed and picture all agree with the
  // hold.
  feed(0x11, 1, 1);
  Answer a = run(2, (prog + ";feed=00000011;pic=game").c_str());
  EXPECT_EQ(a.code, 1);
  EXPECT_EQ(a.text, "Going live...");
  EXPECT_EQ(frontend_.streaming_starts, 1);
  // The state word already says starting, although no frontend event has come and nothing was
  // published since.
  EXPECT_EQ(m().live->block()->state, kvbridge::kObsStateStarting);
  auto* guard = kvplugin::request_services()->guard.get();
  EXPECT_TRUE(guard->go_live_window_open());
  frontend_.fire(OBS_FRONTEND_EVENT_STREAMING_STARTED);
  EXPECT_FALSE(guard->go_live_window_open()) << "the stream's own events close the window";
  EXPECT_GE(host_->find_log("[korvanel] go live refused: the feed changed since the hold"), 0);
}

// A new platform list applies at once, or when the running stream ends.
TEST_F(RequestHandler, APlatformListIsSavedForAfterTheStream) {
  Answer a = run(6);
  EXPECT_EQ(a.text, "No platforms linked");
  EXPECT_EQ(a.ok, 1u);
  frontend_.streaming = true;
  a = run(6);
  EXPECT_EQ(a.text, "Saved. It applies when this stream ends.");
  EXPECT_EQ(a.ok, 1u);
  EXPECT_TRUE(kvplugin::platform_list_pending());
  EXPECT_GE(host_->find_log("[korvanel] new platform list while live: applied when the stream ends"), 0);
  frontend_.streaming = false;
  // The stopped event is what applies the waiting list. Clearing the streaming flag alone would
  // leave it pending.
  frontend_.fire(OBS_FRONTEND_EVENT_STREAMING_STOPPED);
  EXPECT_FALSE(kvplugin::platform_list_pending()) << "applied when the stream ended";
}

TEST_F(RequestHandler, GoLiveWhenLiveOrWithoutAServerOrInATransition) {
  EXPECT_EQ(run(2).text, "Not live: add a platform first");
  give_service();
  frontend_.streaming = true;
  Answer a = run(2);
  // A plain request while live counts as done, because the wish is already met. With a program
  // item it gets another text, since the hold was made before OBS went live.
  EXPECT_EQ(a.text, "OBS is already live");
  EXPECT_EQ(a.ok, 1u);
  EXPECT_EQ(run(2, prog_item().c_str()).text, "OBS went live meanwhile, so nothing more was started.");
  EXPECT_EQ(frontend_.streaming_starts, 0);
  frontend_.streaming = false;

  // The transition ends 1000 ms from now, and the clock is later moved by 1001 ms, just past that
  // end.
  m().live->set_stream_transition_end(static_cast<std::int64_t>(clock_.mono_ns()) + 1000 * kMs);
  EXPECT_EQ(run(2).text, "OBS is still starting or stopping the stream, so nothing more was started.");
  clock_.advance_ms(1001);
  EXPECT_EQ(run(2).text, "Going live...");
  const std::int32_t generation = kvplugin::request_services()->guard->generation();
  EXPECT_NE(generation, 0);

  // Set by hand so that the end-stream request has a stream to stop. The fake clears it again when
  // it is told to stop.
  frontend_.streaming = true;
  EXPECT_EQ(run(3).text, "Stream ended");
  EXPECT_EQ(frontend_.streaming_stops, 1);
  EXPECT_FALSE(frontend_.streaming);
}

// Text commands answer twice: a short text in the result window and the full JSON in slot B of the
// card block. The request and session ids in the slot let the reader match the reply to its
// command.
TEST_F(RequestHandler, TextCommandsAnswerInCardSlotB) {
  const auto* card = kvplugin::request_services()->card.block();
  ASSERT_NE(card, nullptr);
  EXPECT_EQ(card->magic, kvbridge::kCardMagic);
  Answer a = run(11, "frobnicate");
  EXPECT_EQ(a.code, 0);
  EXPECT_EQ(a.text, "Unknown card command");
  a = run(11, "list");
  EXPECT_EQ(a.text, "The capture card check isn't part of this OBS plug-in yet.");
  EXPECT_EQ(card->slot_b.request_id, static_cast<std::int32_t>(request_id_));
  EXPECT_EQ(card->slot_b.session_id, 8);
  EXPECT_NE(std::string(card->slot_b.text).find("card.error"), std::string::npos);

  kvplugin::request_services()->dispatcher->features().card = [](std::string_view, const std::string&) {
    return std::string("{\"t\":\"card.list\",\"cards\":[{\"name\":\"USB Card\"}]}");
  };
  a = run(11, "list");
  kvplugin::request_services()->dispatcher->features().card = nullptr;
  EXPECT_EQ(a.code, 1);
  EXPECT_EQ(a.text, "ok");
  EXPECT_STREQ(card->slot_b.text, "{\"t\":\"card.list\",\"cards\":[{\"name\":\"USB Card\"}]}");

  for (std::uint32_t kind : {13u, 14u}) EXPECT_EQ(run(kind).text, kvplugin::kNotInThisPlugin) << kind;
  EXPECT_EQ(run(7).text, "scenes=0 video=0 cam=0 mic=0 app=0 done=0");
  // Session 7 is not the running session 8. Setup commands answer this with their own text,
  // because an earlier preview no longer counts.
  EXPECT_EQ(run(12, "inventory", 0, 7).text, "Korvanel restarted. Preview the setup again.");
  EXPECT_EQ(run(12, "inventory").text, "Couldn't read the Live OBS inventory.") << "no OBS configuration folder";
  EXPECT_EQ(run(12, "apply 2026").text, "Invalid setup preview.");
  EXPECT_EQ(run(12, "other").text, "");
  // A recording alone is enough to block the imports, even with no stream running.
  frontend_.recording = true;
  EXPECT_EQ(run(12, "apply x").text, "Stop OBS outputs before importing the setup.");
  EXPECT_EQ(run(8).text,
            std::string("Not while you're live, recording, sending to LIVE Studio, or using the replay buffer or "
                        "virtual camera")
                .substr(0, 95))
      << "the result window holds 95 bytes";
  frontend_.recording = false;
  frontend_.virtualcam = true;
  // Finding the text at position 0 checks only the beginning, so the cut at 95 bytes doesn't
  // matter here.
  EXPECT_EQ(run(9).text.rfind("Not while you're live, recording", 0), 0u);
  EXPECT_EQ(run(10).text, "Stop OBS outputs and Send to LIVE Studio before importing scenes.");
  frontend_.virtualcam = false;
}

TEST_F(RequestHandler, FinishedLoadingRunsTheFirstRunSetupUnlessSwitchedOff) {
  kvtest::TempDir dir;
  // The path is empty by default in this fixture's tests, which means no first-run setup. Setting
  // it makes the finished-loading event run the setup.
  kvplugin::request_services()->auto_json_path = dir.file("auto.json");
  {
    // The variable lasts until the end of this block, so the second event below runs without it.
    kvtest::ScopedEnv off("KORVANEL_NO_AUTOSETUP", "1");
    frontend_.fire(OBS_FRONTEND_EVENT_FINISHED_LOADING);
    EXPECT_EQ(kvplugin::scene_find_dorezo(scene_, kvplugin::kGamingPcSourceName, "korvanel_dorezo"), nullptr);
  }
  // The event is about to be fired a second time, so the supervisor is stopped and joined first.
  kvplugin::supervisor_stop_join(m());
  frontend_.fire(OBS_FRONTEND_EVENT_FINISHED_LOADING);
  EXPECT_NE(kvplugin::scene_find_dorezo(scene_, kvplugin::kGamingPcSourceName, "korvanel_dorezo"), nullptr);
  EXPECT_TRUE(kvplugin::auto_setup_done(dir.file("auto.json")));
}

TEST_F(RequestHandler, CardStateIsPublishedOnlyWhileTheReceiverWatches) {
  auto* card = kvplugin::request_services()->card.block();
  int asked = 0;
  // The function counts into a local variable by reference, so it must be taken out again before
  // the test returns.
  kvplugin::request_services()->dispatcher->features().card = [&](std::string_view kind, const std::string&) {
    ++asked;
    return std::string("{\"t\":\"") + std::string(kind) + "\"}";
  };
  frontend_.fire(OBS_FRONTEND_EVENT_FINISHED_LOADING);
  // Each poll moves the clock by 20 ms, which lets the supervisor's timed work come due. A length
  // other than 0 means that slot A was written.
  auto tick = [&] {
    clock_.advance_ms(20);
    return card->slot_a.length != 0;
  };
  EXPECT_FALSE(host_->pump_until(tick, 700)) << "nobody watches";
  EXPECT_EQ(asked, 0);
  // The watch time lies 5 s ahead on the test's clock. At 20 ms a poll, the state has to be
  // published within 250 polls, before the watching ends.
  card->watch_until_ns = clock_.mono_ns() + 5'000'000'000ull;
  ASSERT_TRUE(host_->pump_until(tick, 3000));
  EXPECT_STREQ(card->slot_a.text, "{\"t\":\"card.state\"}");
  EXPECT_TRUE(kvplugin::request_services()->guard->tracked_valid()) << "the publisher keeps the output list made";
  // The order matters: the supervisor stops queuing, the pump runs what is already queued on the
  // UI thread, and only then is the feature removed. Otherwise a late task could call a function
  // whose captured variable is gone.
  kvplugin::supervisor_stop_join(m());
  host_->pump(50);
  kvplugin::request_services()->dispatcher->features().card = nullptr;
}

TEST_F(RequestHandler, TheSupervisorHandsRequestsFromTheFeedBlock) {
  // The receiver's side: a feed block with a request written the way its request channel does.
  kvos::SharedMapping rx = kvos::SharedMapping::create(options_.rx_block_name, 8192, kvos::SharedMapping::IfLive::refuse);
  ASSERT_TRUE(rx);
  auto* h = static_cast<kvbridge::RxBlock*>(rx.data());
  const auto now = [&] { return static_cast<std::int64_t>(clock_.mono_ns()); };
  h->magic = kvbridge::kRxMagic;
  h->session_id = 8;
  h->pc_generation = 3;
  h->request_seq_present = 1;
  h->heartbeat_ns = now();
  frontend_.fire(OBS_FRONTEND_EVENT_FINISHED_LOADING);
  // The supervisor looks for the block every fourth tick of its clock.
  ASSERT_TRUE(host_->pump_until(
      [&] {
        // The heartbeat moves along with the clock. Moving only the clock would make the receiver
        // look as if it had stopped.
        clock_.advance_ms(20);
        h->heartbeat_ns = now();
        return host_->find_log("[korvanel] requests: watching the Receiver's block (run 8") >= 0;
      },
      5000));
  h->heartbeat_ns = now();
  // The sequence is odd while the request is being written and even once it is complete, here 1
  // and then 2. A reader that sees the odd value must not use the half-written fields, so the step
  // to 2 has to come last.
  h->request_seq = 1;
  h->request.kind = 1;
  h->request.time_ns = now();
  h->request_id = 42;
  h->request_pc_generation = 3;
  h->request.number = 1;
  h->request_seq = 2;
  const auto* b = m().live->block();
  // The id 42 in the result window shows that the request went from the block through the
  // supervisor to the UI thread and was answered. The clock stands still during the wait, so the
  // request can't expire.
  ASSERT_TRUE(host_->pump_until([&] { return b->result_request_id == 42; }, 3000));
  EXPECT_EQ(std::string(b->result_text), "Added to \"" + scene_name() + "\"");
  EXPECT_EQ(b->result_code, 1);
}

// What the receiver reads while a go-live request plays out: starting until OBS reports the stream
// started (on air) or stopped (a stream that failed to start: clear again, not streaming).
TEST_F(RequestHandler, GoLiveIsStartingUntilTheStreamStartsOrFails) {
  m().eligible = true;  // as after OBS's finished loading, without the receiver and its supervisor
  give_service();
  const auto* b = m().live->block();
  auto publish = [&] {
    // A frame must have gone by since the last publish (else the picture counts as stalled).
    const std::uint32_t frames = obs_get_total_frames();
    host_->pump_until([&] { return obs_get_total_frames() != frames; }, 2000);
    m().live->publish();
    return b->state;
  };
  EXPECT_EQ(publish(), kvbridge::kObsStateClear);
  ASSERT_EQ(run(2).text, "Going live...");
  EXPECT_EQ(frontend_.streaming_starts, 1);
  EXPECT_EQ(b->state, kvbridge::kObsStateStarting) << "written with the answer";
  EXPECT_EQ(b->binding_generation, 0u);
  // The publish recomputes the state, and OBS has not reported anything yet. Only the open go-live
  // window keeps it from falling back to clear.
  clock_.advance_ms(300);
  EXPECT_EQ(publish(), kvbridge::kObsStateStarting) << "the go-live window holds it";
  frontend_.fire(OBS_FRONTEND_EVENT_STREAMING_STARTING);
  EXPECT_EQ(b->state, kvbridge::kObsStateStarting);
  // No listener: OBS gives up on the connection.
  frontend_.fire(OBS_FRONTEND_EVENT_STREAMING_STOPPED);
  clock_.advance_ms(300);
  EXPECT_EQ(publish(), kvbridge::kObsStateClear);
  EXPECT_EQ(b->streaming, 0);

  // And a stream that starts is on air once OBS says so.
  ASSERT_EQ(run(2).text, "Going live...");
  frontend_.fire(OBS_FRONTEND_EVENT_STREAMING_STARTING);
  frontend_.streaming = true;
  frontend_.fire(OBS_FRONTEND_EVENT_STREAMING_STARTED);
  EXPECT_EQ(b->state, kvbridge::kObsStateOnAir);
  clock_.advance_ms(300);
  EXPECT_EQ(publish(), kvbridge::kObsStateOnAir);
  EXPECT_EQ(b->streaming, 1);
  // Without an event the window ends after 20 s.
  frontend_.streaming = false;
  frontend_.fire(OBS_FRONTEND_EVENT_STREAMING_STOPPED);
  ASSERT_EQ(run(2).text, "Going live...");
  // The window lasts 20 s. At 19 s it still holds the state, and 1001 ms later, at 20.001 s, it
  // has run out.
  clock_.advance_ms(19000);
  EXPECT_EQ(publish(), kvbridge::kObsStateStarting);
  clock_.advance_ms(1001);
  EXPECT_EQ(publish(), kvbridge::kObsStateClear);
}

TEST_F(RequestHandler, ToolsItemsAreTheOnesThisPluginHas) {
  std::vector<std::string> texts;
  for (const auto& item : frontend_.menu) texts.push_back(item.text);
  // The order is checked too, and the rest of the test relies on it: item 0 adds the Gaming PC and
  // item 1 opens the panel.
  EXPECT_EQ(texts, (std::vector<std::string>{"Korvanel: Add Gaming PC to my scene",
                                             "Korvanel: Gaming PC panel (pairing, link)"}));
  // The panel item asks the running receiver to open its panel window, or says that it does not run.
  kvtest::TempDir data;
  m().options.data_dir = data.path();
  const std::string saved_name = m().options.receiver_name;
  // A name of this test's own (the part of a unique object name after its namespace).
  const std::string unique = kvtest::unique_object_name("panel");
  // If the name has no backslash, rfind gives npos, and adding 1 wraps to 0, which keeps the whole
  // name.
  m().options.receiver_name = unique.substr(unique.rfind('\\') + 1);
  const auto& panel = frontend_.menu[1];
  // The empty entry writes no file and so covers a missing panel.port. The others are a zero, a
  // number above the highest port 65535 and a text that is not a number.
  for (const char* port : {"", "0", "70000", "x1"}) {
    // Remembers where the log ends, so that each round finds only its own message and not the one
    // from the round before.
    const int from = static_cast<int>(host_->log_lines().size());
    if (*port) kvtest::write_file(data.file("panel.port"), port);
    panel.callback(panel.param);
    EXPECT_GE(host_->find_log("[korvanel] the Korvanel Receiver's panel isn't running", from), 0) << port;
  }
  // A valid port, with a line end after it, passes the first check. The callback then fails one
  // step later, because no receiver has created its Show event.
  kvtest::write_file(data.file("panel.port"), "8123\n");
  panel.callback(panel.param);
  EXPECT_GE(host_->find_log("[korvanel] the Korvanel Receiver isn't running, so its panel can't open"), 0);
  // Creating the event under the receiver's name makes the receiver count as running, and setting
  // it is how the plug-in asks for the panel window.
  kvos::NamedEvent show =
      kvos::NamedEvent::create(std::string(kvplugin::kReceiverShowPrefix) + m().options.receiver_name, false);
  ASSERT_TRUE(show.valid());
  panel.callback(panel.param);
  EXPECT_GE(host_->find_log("[korvanel] asked the Korvanel Receiver to open its panel window"), 0);
  EXPECT_TRUE(show.wait(30000)) << "the receiver's Show event was set";
  m().options.receiver_name = saved_name;

  // The add item queues the add on the UI thread.
  frontend_.menu[0].callback(frontend_.menu[0].param);
  ASSERT_TRUE(host_->pump_until(
      [&] { return kvplugin::scene_find_dorezo(scene_, kvplugin::kGamingPcSourceName, "korvanel_dorezo") != nullptr; },
      3000));
}

TEST_F(RequestHandler, DiskFiguresOfTheSystemAndRecordingVolumes) {
  kvtest::TempDir profile;
  frontend_.profile_path = profile.path();
  const auto* b = m().live->block();
  // Writes the profile's settings, publishes once and then moves the clock by a minute, so that
  // the next call is not held back by the limit of one check a minute.
  auto figures = [&](const std::string& ini) {
    kvtest::write_file(profile.file("basic.ini"), ini);
    m().live->disk_space_publish(clock_.mono_ns());
    clock_.advance_ms(60000);
  };
  figures("[Output]\nMode=Simple\n[SimpleOutput]\nFilePath=" + profile.path() + "\n");
  EXPECT_EQ(b->system_drive, 'C');
  EXPECT_GT(b->system_size_tenths, 0);
  EXPECT_LE(b->system_free_tenths, b->system_size_tenths);
  // The check was made before the clock was moved on, so its time lies 60000 ms before now.
  EXPECT_EQ(b->disk_check_ns, static_cast<std::int64_t>(clock_.mono_ns() - 60000 * kMs));
  const kvplugin::DriveReport same = kvplugin::disk_space_report("/");
  EXPECT_EQ(same.recording.letter, 'C') << "the root volume is drive C";
  EXPECT_EQ(same.recording.size_tenths, same.system.size_tenths);

  // Another volume is drive D; the advanced mode's path is the one of its recording type.
  figures("[Output]\nMode=Advanced\n[AdvOut]\nRecType=FFmpeg\nFFFilePath=/proc\nRecFilePath=/\n");
  EXPECT_EQ(b->recording_drive, 0) << "a volume of size 0 gives no figures";
  // A relative path doesn't name a volume, so the recording figures are left out.
  figures("[Output]\nMode=Advanced\n[AdvOut]\nRecType=Standard\nRecFilePath=relative/path\n");
  EXPECT_EQ(b->recording_drive, 0);
  figures("[Output]\nMode=Simple\n[SimpleOutput]\nFilePath=/dev/shm\n");
  kvos::VolumeSpace shm, root;
  // Not every machine has /dev/shm as a separate volume with a size, so the drive D figures are
  // checked only where it does.
  if (kvos::volume_space("/dev/shm", &shm) && kvos::volume_space("/", &root) && shm.volume_id != root.volume_id &&
      shm.total_bytes > 0) {
    EXPECT_EQ(b->recording_drive, 'D');
    EXPECT_GT(b->recording_size_tenths, 0);
  }
  // At most one check a minute.
  m().live->disk_space_publish(clock_.mono_ns());
  // A minute has passed since the last check, so this publish measures again. The one 30 s later
  // does not, and the time of the check stays the same.
  const std::int64_t checked = b->disk_check_ns;
  clock_.advance_ms(30000);
  m().live->disk_space_publish(clock_.mono_ns());
  EXPECT_EQ(b->disk_check_ns, checked);
}

// The output-event tracker writes the state words at once on OBS's events, so the receiver sees an
// output change before the next publish.
TEST_F(RequestHandler, OutputEventsWriteTheStateWordsAtOnce) {
  const auto* b = m().live->block();
  struct Step {
    enum obs_frontend_event event;
    std::uint32_t state;  // the state word after the event
    bool list_stale;      // the tracked output list is marked stale and its change counted
  };
  frontend_.fire(OBS_FRONTEND_EVENT_SCENE_CHANGED);
  EXPECT_EQ(b->state, kvbridge::kObsStateNotEligible) << "before OBS finished loading";
  m().eligible = true;
  // The steps build on each other and must stay in this order. For example, the state after the
  // recording has stopped is still starting only because the stream began to start two steps
  // earlier.
  const Step steps[] = {
      {OBS_FRONTEND_EVENT_RECORDING_STARTING, kvbridge::kObsStateStarting, true},
      {OBS_FRONTEND_EVENT_RECORDING_STARTED, kvbridge::kObsStateOnAir, false},
      {OBS_FRONTEND_EVENT_STREAMING_STARTING, kvbridge::kObsStateStarting, true},
      {OBS_FRONTEND_EVENT_RECORDING_STOPPING, kvbridge::kObsStateStarting, false},
      {OBS_FRONTEND_EVENT_RECORDING_STOPPED, kvbridge::kObsStateStarting, true},  // the stream still starts
      {OBS_FRONTEND_EVENT_STREAMING_STOPPED, kvbridge::kObsStateOnAir, true},  // until the next publish
      {OBS_FRONTEND_EVENT_SCENE_CHANGED, kvbridge::kObsStateNotEligible, false},
      {OBS_FRONTEND_EVENT_VIRTUALCAM_STARTED, kvbridge::kObsStateOnAir, true},
      {OBS_FRONTEND_EVENT_PROFILE_CHANGING, kvbridge::kObsStateNotEligible, true},
  };
  for (const Step& step : steps) {
    // Read before the event, so that a change of the generation can be put down to this step.
    const std::int32_t onair = kvplugin::request_services()->guard->generation();
    frontend_.fire(step.event);
    EXPECT_EQ(b->state, step.state) << step.event;
    EXPECT_EQ(b->binding_generation, 0u) << step.event;
    // Only steps that must mark the list stale are checked. A false makes no claim that the list
    // or the generation stayed as it was.
    if (step.list_stale) {
      EXPECT_NE(kvplugin::request_services()->guard->generation(), onair) << step.event;
      EXPECT_FALSE(kvplugin::request_services()->guard->tracked_valid()) << step.event;
    }
  }
  // Each output that began to start was later reported as started or stopped, so no starting bit
  // may be left. A leftover bit would keep the state at starting.
  EXPECT_EQ(m().starting_bits.load(), 0u);
  // The last step announced a profile change that is not finished yet. Its bit stays set until the
  // matching changed event below.
  EXPECT_NE(m().changing_bits.load(), 0u);
  frontend_.fire(OBS_FRONTEND_EVENT_PROFILE_CHANGED);
  EXPECT_EQ(m().changing_bits.load(), 0u);
}

// OBS may unload and load the module again in one process, each load with its own clock. The
// program pictures outlive unload, so each load must hand them its clock: a reload after the
// clock of the earlier load is gone still stamps and paces its pictures by the clock it brought.
class ModuleReload : public kvtest::ObsHostTest {
 protected:
  void SetUp() override {
    ObsHostTest::SetUp();
    if (IsSkipped()) return;
    kvtest::register_pattern_source();
    obs_data_t* settings = obs_data_create_from_json("{\"width\":640,\"height\":360}");
    pattern_ = obs_source_create_private(kvtest::kTestPatternKind, "kv reload pattern", settings);
    obs_data_release(settings);
    // Channel 0 is the program output, so the pattern becomes the picture that the thumbnail and
    // the panel preview are drawn from.
    obs_set_output_source(0, pattern_);
  }
  void TearDown() override {
    if (!host_) return;
    // The module goes first, while the program source is still there. After that the channel gives
    // up its reference and the fixture releases its own.
    if (kvplugin::module().frontend) kvplugin::module_unload();
    obs_set_output_source(0, nullptr);
    obs_source_release(pattern_);
  }
  // A load's own blocks, beside any real OBS's.
  static kvplugin::ModuleOptions options(const kvos::Clock* clock = nullptr) {
    kvplugin::ModuleOptions o;
    o.obs_block_name = kvtest::unique_object_name("Obs");
    o.rx_block_name = kvtest::unique_object_name("Rx");
    o.clock = clock;
    return o;
  }
  obs_source_t* pattern_ = nullptr;
};

// Loads and unloads the module twice in one process. The first clock stands at 5000 s and the
// second at 2000 s, so a time kept from the first load would lie 3000 s ahead and hold back the
// second load's pictures.
TEST_F(ModuleReload, EachLoadsPicturesFollowTheClockItBrought) {
  kvtest::FakeFrontend frontend;
  // The second load's clock stands earlier than the first's: nothing timed by the first holds it back.
  for (const std::uint64_t start_ns : {5'000'000'000'000ull, 2'000'000'000'000ull}) {
    SCOPED_TRACE(start_ns);
    auto clock = std::make_unique<kvtest::ManualClock>(start_ns);  // gone after its load, as a load's is
    // The class name is needed here: the new variable is also called options and hides the
    // function from its own initializer.
    const kvplugin::ModuleOptions options = ModuleReload::options(clock.get());
    ASSERT_TRUE(kvplugin::module_load(frontend, options));
    kvplugin::Module& m = kvplugin::module();

    // The thumbnail is stamped with this load's time.
    kvos::SharedMapping reader = kvos::SharedMapping::open(options.obs_block_name + "-Thumb", false, true);
    ASSERT_TRUE(reader);
    const auto* thumb = static_cast<const kvbridge::ThumbBlock*>(reader.data());
    std::uint64_t stamp = 0;
    // The picture is drawn on another thread's time, so this waits in real time, up to 3000 times
    // 10 ms, or 30 s. A stamp of 0 means that no picture has been written yet.
    for (int i = 0; i < 3000 && stamp == 0; ++i) {
      stamp = kvbridge::rx_load(thumb->time_ns);
      if (stamp == 0) kvos::sleep_ms(10);
    }
    // The manual clock is never moved in this test, so the stamp must be exactly the start time.
    EXPECT_EQ(stamp, start_ns);

    // The panel's preview, asked on this load's clock, is drawn.
    const std::uint64_t renders = m.panel_preview->renders();
    std::vector<std::uint8_t> bgra;
    // The first request finds no picture and only asks for one. Later requests return true once it
    // has been drawn.
    bool ready = m.panel_preview->request(&bgra);
    EXPECT_FALSE(ready) << "no picture of an earlier load";
    for (int i = 0; i < 3000 && !ready; ++i) {
      kvos::sleep_ms(10);
      ready = m.panel_preview->request(&bgra);
    }
    ASSERT_TRUE(ready);
    EXPECT_EQ(bgra.size(), kvplugin::kPanelPreviewBytes);
    EXPECT_EQ(m.panel_preview->renders(), renders + 1) << "once: this load's clock stands still";

    // Unloads before the loop's round ends, because the clock that the module points to is
    // destroyed there.
    kvplugin::module_unload();
  }
}

// An output that was still starting when the module unloaded never reported its start or failure
// to that load; the next load must not wait for it.
TEST_F(ModuleReload, AnOutputStartingAtUnloadIsNotStartingInTheNextLoad) {
  kvtest::FakeFrontend frontend;
  // The first round leaves a stream starting and unloads without ever reporting how it ended. The
  // second round fires only the recording event.
  for (const bool first : {true, false}) {
    SCOPED_TRACE(first ? "first load" : "next load");
    ASSERT_TRUE(kvplugin::module_load(frontend, options()));
    kvplugin::Module& m = kvplugin::module();
    const auto* b = m.live->block();
    m.eligible = true;
    if (first) {
      frontend.fire(OBS_FRONTEND_EVENT_STREAMING_STARTING);
      EXPECT_EQ(b->state, kvbridge::kObsStateStarting);
    }
    frontend.fire(OBS_FRONTEND_EVENT_RECORDING_STARTED);
    // A started recording alone means on air. In the first load the unfinished stream start
    // outweighs it, and in the next load nothing of that start may be left.
    EXPECT_EQ(b->state, first ? kvbridge::kObsStateStarting : kvbridge::kObsStateOnAir);
    kvplugin::module_unload();
  }
}

}  // namespace
