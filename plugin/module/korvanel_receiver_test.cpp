// The built korvanel-receiver module loaded in the libobs test host, reached the way a receiver
// reaches it: the receiver's own request channel writes the request area of a feed block it made,
// the module's supervisor takes the request, OBS's UI thread (this test's main thread) runs it, and
// the channel reads the answer from the module's blocks. The cases are the receiver's own request
// tests, shared with its run against the stand-in plug-in.
#include <algorithm>
#include <chrono>
#include <map>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <util/bmem.h>

#include "platform/file.h"
#include "platform/named_objects.h"
#include "platform/process.h"
#include "platform/program.h"
#include "receiver/bridge/obs_state_block.h"
#include "receiver/bridge/rx_feed.h"
#include "receiver/app/obs_features.h"
#include "receiver/app/obs_requests.h"
#include "receiver/app/obs_state_readers.h"
#include "receiver/app/projector.h"
#include "receiver/app/request_channel.h"
#include "receiver/core/json.h"
#include "receiver/link/rx_state.h"
#include "testing/child.h"
#include "testing/edit_relay_side.h"
#include "testing/free_ports.h"
#include "testing/obs/fake_frontend.h"
#include "testing/obs/frontend_api.h"
#include "testing/obs/noise_source.h"
#include "testing/obs/obs_host.h"
#include "testing/obs/projector_standin.h"
#include "testing/obs/test_sources.h"
#include "testing/obs/tone_source.h"
#include "testing/pulse_server.h"
#include "testing/receiver_side.h"
#include "testing/request_cases.h"
#include "testing/temp_dir.h"

namespace {

const std::string kModulePath = KV_RECEIVER_MODULE_PATH;

// Ends the receiver side's heartbeat before the program's statics (its clock among them) go.
void stop_receiver_side();

// Named objects and folders of this test program only, set before the module or the receiver side
// make any name.
class OwnSession : public ::testing::Environment {
 public:
  void SetUp() override {
    session_ = std::make_unique<kvtest::ScopedEnv>("KORVANEL_SESSION",
                                                   "t" + std::to_string(kvos::current_process_id()) + "-module");
    for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR"}) {
      dirs_.push_back(std::make_unique<kvtest::TempDir>());
      env_.push_back(std::make_unique<kvtest::ScopedEnv>(name, dirs_.back()->path()));
    }
    // The cases expect the scene as the test made it: no first-run setup.
    env_.push_back(std::make_unique<kvtest::ScopedEnv>("KORVANEL_NO_AUTOSETUP", "1"));
    // Apply's cases put their Check sync result in place through the plug-in's test procedure.
    env_.push_back(std::make_unique<kvtest::ScopedEnv>("KORVANEL_TEST_SEAMS", "1"));
  }

  // The receiver side's block stays mapped to the end (the module reads it until libobs shuts
  // down), so its name is removed here rather than by its holder.
  void TearDown() override {
    stop_receiver_side();
    kvos::remove_shared_object(kvbridge::rx_block_name(kvbridge::kDefaultReceiverName, false));
  }

 private:
  std::unique_ptr<kvtest::ScopedEnv> session_;
  std::vector<std::unique_ptr<kvtest::TempDir>> dirs_;
  std::vector<std::unique_ptr<kvtest::ScopedEnv>> env_;
};
[[maybe_unused]] const auto* const own_session = ::testing::AddGlobalTestEnvironment(new OwnSession);

kvtest::ReceiverSide* the_receiver = nullptr;
void stop_receiver_side() {
  if (the_receiver) the_receiver->end();
}

// The module stays loaded for the rest of the program (OBS unloads modules only at shutdown).
class LoadedModule : public kvtest::ObsHostTest {
 protected:
  void SetUp() override {
    ObsHostTest::SetUp();
    if (IsSkipped()) return;
    static bool loaded = false;
    if (!loaded) {
      loaded = true;
      kvtest::set_frontend_api(&frontend());
      scene_ = obs_scene_create(kvtest::kRequestTestScene);
      frontend().set_scene(obs_scene_get_source(scene_));
      load_error_ = host_->load_module(kModulePath);
      if (load_error_.empty()) {
        receiver_ok_ = receiver().start();
        frontend().fire(OBS_FRONTEND_EVENT_FINISHED_LOADING);
        watching_ = host_->pump_until_log("[korvanel] requests: watching the Receiver's block", 10000);
      }
    }
    ASSERT_EQ(load_error_, "");
    ASSERT_TRUE(receiver_ok_);
    ASSERT_TRUE(watching_) << "the module's supervisor never found the receiver's feed block";
  }

  // What the tests made goes before libobs shuts down (it cannot free remaining scenes safely).
  static void TearDownTestSuite() {
    frontend().set_scene(nullptr);
    if (scene_) {
      obs_source_remove(obs_scene_get_source(scene_));
      obs_scene_release(scene_);
      scene_ = nullptr;
    }
    if (obs_source_t* s = obs_get_source_by_name("Korvanel Play PC")) {
      obs_source_remove(s);
      obs_source_release(s);
    }
  }

  static kvtest::FakeFrontend& frontend() {
    static auto* f = new kvtest::FakeFrontend;  // the module keeps pointers into it until shutdown
    return *f;
  }
  static kvtest::ReceiverSide& receiver() {
    static auto* r = the_receiver = new kvtest::ReceiverSide;
    return *r;
  }

  // Runs `call` on a thread of its own (the receiver side) while this thread plays OBS's UI
  // thread; the receiver's waits end within 5 s on their own.
  template <class F>
  auto while_obs_runs(F call) {
    auto result = std::async(std::launch::async, call);
    host_->pump_until([&] { return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 15000);
    return result.get();
  }

  static inline obs_scene_t* scene_ = nullptr;
  static inline std::string load_error_;
  static inline bool receiver_ok_ = false;
  static inline bool watching_ = false;
};

// A request that the UI thread (this test's thread under a loaded machine, sanitizer included)
// reached too late is refused as expired or left unanswered; the receiver's user would try again.
bool late(int status, const std::string& error) {
  return status == 504 || (status == 409 && error == "Try again");
}

TEST_F(LoadedModule, TextCommandsAnswerAsThePluginCan) {
  for (const kvtest::TextCommandCase& c : kvtest::kTextCommandCases) {
    struct Got {
      bool ok;
      int status;
      std::string reply, error;
    };
    Got got;
    for (int attempt = 0; attempt < 3; ++attempt) {
      got = while_obs_runs([&] {
        Got g{};
        g.ok = kvrx::obs_request_wait(c.command, g.reply, g.error, g.status);
        return g;
      });
      if (!late(got.status, got.error)) break;
      std::fprintf(stderr, "note: \"%s\" came too late for its window on a loaded machine; sent again\n", c.command);
    }
    EXPECT_EQ(got.ok, c.plugin.ok) << c.command;
    EXPECT_EQ(got.status, c.plugin.status) << c.command;
    EXPECT_EQ(got.ok ? got.reply : got.error, c.plugin.text) << c.command;
  }
}

// The receiver's side of one request, played by kv_rx_request in a process of its own while this
// thread plays OBS's UI thread; its output lines.
std::vector<std::string> rx_request(kvtest::ObsHost* host, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {kvtest::build_dir() + "/testing/tools/kv_rx_request"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> lines;
  auto done = std::async(std::launch::async, [&] { return kvtest::run_program(argv, &lines); });
  host->pump_until([&] { return done.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 30000);
  done.get();
  return lines;
}

std::string line_value(const std::vector<std::string>& lines, const std::string& key) {
  for (const std::string& l : lines)
    if (l.rfind(key + ": ", 0) == 0) return l.substr(key.size() + 2);
  return "(no " + key + " line)";
}

std::string json_member(const std::string& json, const char* key) {
  obs_data_t* d = obs_data_create_from_json(json.c_str());
  std::string out = d ? obs_data_get_string(d, key) : "";
  obs_data_release(d);
  return out;
}

TEST_F(LoadedModule, ProjectorPicksTravelFromSlotAToTheProjectorModule) {
  // Without the projector module: no status, and commands say it is missing.
  std::vector<std::string> out = rx_request(host_, {"--watch-proj", "11", "proj start program"});
  EXPECT_EQ(line_value(out, "proj"), "{\"avail\":0}");
  EXPECT_EQ(line_value(out, "code"), "0");
  EXPECT_EQ(json_member(line_value(out, "slot_b"), "why"), "Send to LIVE Studio isn't in OBS on this PC. Update Korvanel here.");

  // The stand-in registers in OBS's procedure handler as the projector module would.
  static auto* standin = new kvtest::ProjectorStandIn;  // OBS keeps its procedures to the end
  standin->register_in();
  obs_scene_t* a = obs_scene_create("kv proj A");
  obs_scene_t* b = obs_scene_create("kv proj B");
  frontend().scene_list = {obs_scene_get_source(a), obs_scene_get_source(b)};

  out = rx_request(host_, {"--watch-proj", "11", "proj start s {pick} 1"});
  const std::string status = line_value(out, "proj");
  const std::string pick = json_member(status, "pick");
  EXPECT_EQ(json_member(status, "window_title"), "Send to LIVE Studio") << status;
  EXPECT_EQ(pick.size(), 16u + 1u + std::to_string(std::stoul(pick.substr(17))).size()) << pick;
  EXPECT_EQ(line_value(out, "code"), "1") << line_value(out, "text");
  EXPECT_EQ(line_value(out, "slot_b"), "{\"ok\":1,\"request\":7,\"session\":\"0123456789abcdef\"}");
  ASSERT_EQ(standin->starts.size(), 1u);
  EXPECT_EQ(standin->starts[0].target, "scene:kv proj B");
  EXPECT_EQ(standin->starts[0].uuid.size(), 36u) << "the picked scene's uuid";

  // The scene list changes: the next status carries a new pick and the old one is refused.
  obs_scene_t* c = obs_scene_create("kv proj C");
  frontend().scene_list = {obs_scene_get_source(c), obs_scene_get_source(a), obs_scene_get_source(b)};
  out = rx_request(host_, {"--watch-proj", "11", "proj start s " + pick + " 1"});
  EXPECT_NE(json_member(line_value(out, "proj"), "pick"), pick);
  EXPECT_EQ(line_value(out, "code"), "0");
  EXPECT_EQ(json_member(line_value(out, "slot_b"), "why"), "The scene list changed. Pick again.");
  EXPECT_EQ(standin->starts.size(), 1u);

  // The start is done: the projector no longer counts as on air for the tests that follow.
  standin->status_json = "{\"window_title\":\"Send to LIVE Studio\",\"active\":false,\"request_done\":100}";
  rx_request(host_, {"--watch-proj", "--no-request"});
  frontend().scene_list.clear();
  for (obs_scene_t* s : {a, b, c}) {
    obs_source_remove(obs_scene_get_source(s));
    obs_scene_release(s);
  }
}

// The capture card commands of the receiver's panel, as the receiver sends them, into the card mode.
TEST_F(LoadedModule, CardCommandsTravelThroughTheReceiversRequests) {
  // "set" before any "list" sends nothing.
  std::vector<std::string> out = rx_request(host_, {"11", "set 0"});
  EXPECT_EQ(line_value(out, "code"), "0");
  EXPECT_EQ(line_value(out, "text"), "That card isn't listed any more. Look again.");

  kvtest::register_card_kinds();
  kvtest::MadeSources made;
  obs_source_t* card = made.make("v4l2_input", "Card \"A\"");
  made.make("color_source", "Colour");
  out = rx_request(host_, {"11", "list"});
  EXPECT_EQ(line_value(out, "code"), "1") << line_value(out, "text");
  const std::string list = line_value(out, "slot_b");
  EXPECT_NE(list.find(R"({"name":"Card \"A\"","kind":"v4l2_input","card":true)"), std::string::npos) << list;
  EXPECT_NE(list.find(R"({"name":"Colour","kind":"color_source","card":false)"), std::string::npos) << list;
  EXPECT_EQ(list.find("Gaming PC"), std::string::npos) << list;
  const std::size_t card_at = list.find("Card \\\"A\\\""), colour_at = list.find("Colour");
  const std::string index = card_at < colour_at ? "0" : "1";

  out = rx_request(host_, {"--watch-card", "11", "set " + index});
  EXPECT_EQ(line_value(out, "code"), "1") << line_value(out, "text");
  EXPECT_EQ(json_member(line_value(out, "slot_b"), "source"), "Card \"A\"");
  out = rx_request(host_, {"--watch-card", "--no-request"});
  EXPECT_EQ(json_member(line_value(out, "card"), "source"), "Card \"A\"") << "slot A follows";
  EXPECT_EQ(json_member(line_value(out, "card"), "t"), "card.state");

  struct Row {
    const char* text;
    const char* code;
    const char* answer;  // the text answer, or a member of the reply "key=value"
  } rows[] = {
      {"enable 1", "1", R"("enabled":true)"},
      {"enable 2", "1", R"("enabled":false)"},
      {"audio dorezo live", "1", R"("use":"dorezo")"},
      {"audio Card", "1", R"("use":"auto")"},
      {"check", "0", "Your capture card isn't in the OBS scene you're showing. Add it to that scene, then run the check again."},
      {"finish 1", "0", "No check running."},
      {"start 4", "0", "Your capture card isn't in the OBS scene you're showing. Add it to that scene, then run the check again."},
      {"start 31", "0", "Your capture card isn't in the OBS scene you're showing. Add it to that scene, then run the check again."},
      {"apply 0", "0", "Korvanel card sync is off. Copy the value into OBS yourself, or turn card sync on to use Apply."},
      {"bogus", "0", "Unknown card command"},
      {"clear", "1", R"("source":"")"},
  };
  // The rest through this process's own request channel (the receiver's code as well): the
  // scene editor's cases that follow share the channel's numbering with it.
  for (const Row& r : rows) {
    struct Got {
      bool ok;
      std::string reply, error;
      int status;
    };
    const Got got = while_obs_runs([&] {
      Got g{};
      g.ok = kvrx::obs_request_wait(r.text, g.reply, g.error, g.status);
      return g;
    });
    EXPECT_EQ(got.ok, std::string(r.code) == "1") << r.text << ": " << got.error;
    if (got.ok)
      EXPECT_NE(got.reply.find(r.answer), std::string::npos) << r.text << ": " << got.reply;
    else
      EXPECT_EQ(got.error, std::string(r.answer).substr(0, 95)) << r.text;  // the answer's length
  }
  (void)card;
}

// A Check sync result for the plug-in's chosen card, as the check would leave it; its ticket.
long long card_result_put(int kind, int picture_ms, int sound_ms, int short_ms, double raw_ms, int sound_delay_ms = 0) {
  calldata_t cd;
  calldata_init(&cd);
  calldata_set_int(&cd, "kind", kind);
  calldata_set_int(&cd, "picture_ms", picture_ms);
  calldata_set_int(&cd, "sound_ms", sound_ms);
  calldata_set_int(&cd, "short_ms", short_ms);
  calldata_set_int(&cd, "sound_delay_ms", sound_delay_ms);
  calldata_set_float(&cd, "raw_ms", raw_ms);
  const bool called = proc_handler_call(obs_get_proc_handler(), "korvanel_card_test_result", &cd);
  const long long ticket = called ? calldata_int(&cd, "ticket") : -1;
  calldata_free(&cd);
  return ticket;
}

long long filter_delay(obs_source_t* source, const char* name, std::string* id) {
  obs_source_t* f = obs_source_get_filter_by_name(source, name);
  if (!f) return -1;
  *id = obs_source_get_unversioned_id(f);
  obs_data_t* s = obs_source_get_settings(f);
  const long long ms = obs_data_get_int(s, "delay_ms");
  obs_data_release(s);
  obs_source_release(f);
  return ms;
}

// A capture card made in OBS and chosen as the receiver's panel does ("list", "set N", "enable 1");
// null when the plug-in did not take it.
obs_source_t* card_chosen(kvtest::ObsHost* host, kvtest::MadeSources& made, const char* name) {
  kvtest::register_card_kinds();
  obs_source_t* card = made.make("v4l2_input", name);
  const std::string list = line_value(rx_request(host, {"11", "list"}), "slot_b");
  const std::size_t at = list.find(std::string(R"({"name":")") + name + "\"");
  if (at == std::string::npos) return nullptr;
  int index = 0;
  for (std::size_t p = list.find(R"({"name":)"); p < at; p = list.find(R"({"name":)", p + 1)) ++index;
  const std::vector<std::string> out = rx_request(host, {"11", "set " + std::to_string(index)});
  if (json_member(line_value(out, "slot_b"), "source") != name) return nullptr;
  return line_value(rx_request(host, {"11", "enable 1"}), "code") == "1" ? card : nullptr;
}

// The receiver's published Gaming PC sound delay, kept fresh while it lives.
class SoundDelayWriter {
 public:
  explicit SoundDelayWriter(kvbridge::RxBlock* block) : block_(block) {
    state_ = kvbridge::rx_load(block_->feed_state);
    kvbridge::rx_store(block_->feed_state, 1u);
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        // A live receiver says so in every status it writes; the request channel's own writes say otherwise.
        kvbridge::rx_store(block_->feed_state, 1u);
        kvbridge::rx_write_feed_delay(block_, 4, delay_.load(), static_cast<std::int64_t>(kvos::system_clock().mono_ns()));
        kvos::sleep_ms(100);
      }
    });
  }
  ~SoundDelayWriter() {
    stop_ = true;
    thread_.join();
    kvbridge::rx_write_feed_delay(block_, 4, 0, 0);
    kvbridge::rx_store(block_->feed_state, state_);
  }
  std::atomic<std::int32_t> delay_{0};

 private:
  kvbridge::RxBlock* block_;
  std::uint32_t state_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The panel's local camera delay: "local " commands as kind-11 requests from another process, the
// module's reply in slot B, the filter on the camera in OBS.
TEST_F(LoadedModule, LocalCameraDelayThroughTheReceiversRequests) {
  ASSERT_EQ(host_->load_obs_filters(), "");
  kvtest::register_card_kinds();
  kvtest::MadeSources made;
  obs_source_t* cam = made.make("v4l2_input", "Webcam");
  std::vector<std::string> out = rx_request(host_, {"11", "local list"});
  EXPECT_EQ(line_value(out, "code"), "1") << line_value(out, "text");
  const std::string list = line_value(out, "slot_b");
  const std::size_t at = list.find("{\"uuid\":\"");
  ASSERT_NE(at, std::string::npos) << list;
  const std::string uuid = list.substr(at + 9, 36);
  EXPECT_NE(list.find("{\"uuid\":\"" + uuid + "\",\"name\":\"Webcam\",\"showing\":false,\"ours_ms\":null,"
                      "\"other_delay\":null}"),
            std::string::npos)
      << list;
  out = rx_request(host_, {"11", "local apply " + uuid + " 120"});
  EXPECT_EQ(line_value(out, "code"), "1") << line_value(out, "text");
  EXPECT_EQ(line_value(out, "slot_b"), R"({"t":"local.ok","ms":120,"text":"Camera delay set to 120 ms."})");
  obs_source_t* filter = obs_source_get_filter_by_name(cam, "Korvanel camera delay");
  ASSERT_NE(filter, nullptr);
  obs_data_t* settings = obs_source_get_settings(filter);
  EXPECT_EQ(obs_data_get_int(settings, "delay_ms"), 120);
  obs_data_release(settings);
  obs_source_release(filter);
  out = rx_request(host_, {"11", "local apply " + uuid + " 600"});
  EXPECT_EQ(line_value(out, "code"), "0");
  EXPECT_EQ(line_value(out, "text"), "Pick a camera and a delay from 0 to 500 ms.");
  out = rx_request(host_, {"11", "local undo"});
  EXPECT_EQ(line_value(out, "code"), "1") << line_value(out, "text");
  EXPECT_EQ(line_value(out, "slot_b"), R"({"t":"local.ok","ms":0,"mic":false,"text":"Camera delay removed."})");
  EXPECT_EQ(obs_source_get_filter_by_name(cam, "Korvanel camera delay"), nullptr);
}

// The module's save callback puts the user's mic edits into the collection OBS saves, and its
// frontend events reach the local delay (the replay buffer's start makes it refuse for 20 s).
TEST_F(LoadedModule, LocalMicOffsetSavedWithTheCollectionAndEventsReachIt) {
  kvtest::register_mic_standin();
  kvtest::MadeSources made;
  obs_source_t* mic = made.make("pulse_input_capture", "Desk mic");
  obs_source_set_sync_offset(mic, 5'000'000);
  std::vector<std::string> out = rx_request(host_, {"11", "local list"});
  const std::string list = line_value(out, "slot_b");
  const std::size_t at = list.find("\"mics\":[{\"uuid\":\"");
  ASSERT_NE(at, std::string::npos) << list;
  const std::string uuid = list.substr(at + 17, 36);
  out = rx_request(host_, {"11", "local mic " + uuid + " 40"});
  EXPECT_EQ(line_value(out, "slot_b"), R"({"t":"local.ok","ms":40,"mic":true,"text":"Mic offset set to 40 ms."})");
  EXPECT_EQ(obs_source_get_sync_offset(mic), 45'000'000);
  obs_source_set_sync_offset(mic, 25'000'000);  // the user, in OBS's mixer
  obs_data_t* collection = obs_data_create();
  frontend().run_save_callbacks(collection, true);
  obs_data_t* ours = obs_data_get_obj(collection, "korvanel_localdelay");
  ASSERT_NE(ours, nullptr);
  obs_data_array_t* mics = obs_data_get_array(ours, "mics");
  ASSERT_EQ(obs_data_array_count(mics), 1u);
  obs_data_t* item = obs_data_array_item(mics, 0);
  EXPECT_EQ(std::string(obs_data_get_string(item, "uuid")), uuid);
  EXPECT_EQ(std::string(obs_data_get_string(item, "user_ns")), "25000000");
  obs_data_release(item);
  obs_data_array_release(mics);
  obs_data_release(ours);
  obs_data_release(collection);
  out = rx_request(host_, {"11", "local micundo"});
  EXPECT_EQ(line_value(out, "slot_b"),
            R"({"t":"local.ok","ms":0,"mic":true,"text":"The mic's offset was changed in OBS, so Korvanel left it."})");

  frontend().fire(OBS_FRONTEND_EVENT_REPLAY_BUFFER_STARTING);
  out = rx_request(host_, {"11", "local mic " + uuid + " 40"});
  EXPECT_EQ(line_value(out, "text"), "Stop streaming and recording first. The delay only changes while you're not live.");
  frontend().fire(OBS_FRONTEND_EVENT_REPLAY_BUFFER_STOPPED);
  // The 20 s after recording started count as live too.
  frontend().fire(OBS_FRONTEND_EVENT_RECORDING_STARTING);
  out = rx_request(host_, {"11", "local apply 0a1b2c3d-0000-4000-8000-00000000000a 40"});
  EXPECT_EQ(line_value(out, "text"), "Stop streaming and recording first. The delay only changes while you're not live.");
  frontend().fire(OBS_FRONTEND_EVENT_RECORDING_STOPPED);
  obs_source_remove(mic);
}

TEST_F(LoadedModule, CardSyncFollowsTheReceiversSoundDelayByItself) {
  ASSERT_EQ(host_->load_obs_filters(), "");
  kvtest::MadeSources made;
  obs_source_t* card = card_chosen(host_, made, "Follow card");
  ASSERT_TRUE(card);
  std::vector<std::string> out;

  SoundDelayWriter writer(receiver().rx.header);
  writer.delay_ = 150;
  // A check that found the card in sync at a sound delay of 150 ms, 40 ms apart: card lag 110 ms.
  // The writer's thread may still show its first 0; the apply reads the block as it is.
  ASSERT_TRUE(host_->pump_until([&] { return kvbridge::rx_load(receiver().rx.header->feed_delay_ms) == 150; }, 20000));
  const long long ticket = card_result_put(0, 0, 0, 0, 40, 150);
  ASSERT_GT(ticket, 0);
  out = rx_request(host_, {"11", "apply " + std::to_string(ticket)});
  ASSERT_EQ(line_value(out, "code"), "1") << line_value(out, "slot_b");
  ASSERT_GE(host_->find_log("card sync: card lag 110 ms at "), 0);

  // The delay moves to 200 ms and stays: the watchdog's follow task sets the picture for 90 ms.
  writer.delay_ = 200;
  std::string id;
  EXPECT_TRUE(host_->pump_until([&] { return filter_delay(card, "Korvanel card sync", &id) >= 0; }, 60000))
      << "no automatic write within 60 s";
  EXPECT_EQ(filter_delay(card, "Korvanel card sync", &id), 100) << "90 ms at whole frames of the host's 30 fps";
  EXPECT_GE(host_->find_log("(Korvanel's sound delay moved (sustained); automatic; OBS offline)"), 0);
  EXPECT_EQ(line_value(rx_request(host_, {"11", "clear"}), "code"), "1");
}

TEST_F(LoadedModule, CardApplyWritesACheckSyncResultIntoOBSsRenderDelay) {
  ASSERT_EQ(host_->load_obs_filters(), "");
  kvtest::MadeSources made;
  obs_source_t* card = card_chosen(host_, made, "Apply card");
  ASSERT_TRUE(card);
  std::vector<std::string> out;

  const long long ticket = card_result_put(1, 75, 0, 0, 75);
  ASSERT_GT(ticket, 0) << "the plug-in's test procedure";
  out = rx_request(host_, {"11", "apply " + std::to_string(ticket + 1)});
  EXPECT_EQ(line_value(out, "code"), "0");
  EXPECT_EQ(line_value(out, "text"), "This result is out of date. Run Check sync again.");
  out = rx_request(host_, {"11", "apply " + std::to_string(ticket)});
  EXPECT_EQ(line_value(out, "code"), "1") << line_value(out, "text");
  EXPECT_EQ(line_value(out, "slot_b"),
            R"({"t":"card.applied","ok":true,"applied":true,"picture_ms":75,"sound_ms":0,"why":""})");
  std::string id;
  EXPECT_EQ(filter_delay(card, "Korvanel card sync", &id), 67) << "whole frames at the host's 30 fps";
  // The chosen card in the program scene shows in the live state the receiver reads.
  obs_sceneitem_t* item = obs_scene_add(scene_, card);
  EXPECT_TRUE(host_->pump_until(
      [] {
        kvrx::ObsBlockHolder obs = kvrx::open_obs_block();
        kvrx::ProgramRecord record;
        return obs.view().ours() && kvrx::obs_program_record(obs.view(), record) && record.card_visible &&
               (record.flags & kvbridge::kProgramCardPicture);
      },
      10000))
      << "the card's picture in the program";
  obs_sceneitem_remove(item);
  EXPECT_EQ(id, "gpu_delay");
  EXPECT_GE(host_->find_log("-> 67 ms, sound 0 -> 0 ms (Check sync result (Apply); Check sync; OBS offline)"), 0);

  // A plan beyond Render Delay's reach: 500 ms go in and the answer says what is still off.
  const long long capped = card_result_put(1, 500, 0, 120, 500);
  out = rx_request(host_, {"11", "apply " + std::to_string(capped)});
  const std::string reply = line_value(out, "slot_b");
  EXPECT_NE(reply.find(R"("ok":false,"applied":true,"picture_ms":500)"), std::string::npos) << reply;
  EXPECT_NE(reply.find("needed 620 ms of picture delay"), std::string::npos) << reply;
  EXPECT_EQ(filter_delay(card, "Korvanel card sync", &id), 500);
  out = rx_request(host_, {"--watch-card", "--no-request"});
  EXPECT_EQ(json_member(line_value(out, "card"), "source"), "Apply card") << line_value(out, "card");
  EXPECT_EQ(line_value(rx_request(host_, {"11", "clear"}), "code"), "1");
}

TEST_F(LoadedModule, TheProgramThumbnailReachesAnotherProcess) {
  EXPECT_GE(host_->find_log("[korvanel] preview: program thumbnail on (1 per second, <= 480x270)"), 0);
  kvtest::register_pattern_source();
  obs_data_t* settings = obs_data_create_from_json("{\"width\":640,\"height\":360}");
  obs_source_t* pattern = obs_source_create_private(kvtest::kTestPatternKind, "kv module pattern", settings);
  obs_data_release(settings);
  obs_set_output_source(0, pattern);
  // "thumb: WxH B G R stamp" near the pattern's colours (within 2 per channel).
  const auto near = [](const std::string& line, std::uint32_t argb) {
    unsigned w = 0, h = 0, px[3] = {};
    if (std::sscanf(line.c_str(), "thumb: %ux%u %u %u %u", &w, &h, &px[0], &px[1], &px[2]) != 5) return false;
    const int want[3] = {static_cast<int>(argb & 0xFF), static_cast<int>((argb >> 8) & 0xFF),
                         static_cast<int>((argb >> 16) & 0xFF)};
    for (int c = 0; c < 3; ++c)
      if (std::abs(static_cast<int>(px[c]) - want[c]) > 2) return false;
    return w == 480 && h == 270;
  };
  // The first pictures may still show the program from before; one a second later shows this one.
  std::vector<std::string> out;
  for (int attempt = 0; attempt < 5; ++attempt) {
    out = rx_request(host_, {"--no-request", "--thumb", "100,135", "--thumb", "380,135"});
    if (out.size() >= 2 && near(out[0], kvtest::kPatternLeft) && near(out[1], kvtest::kPatternRight)) break;
    kvos::sleep_ms(1000);
  }
  obs_set_output_source(0, nullptr);
  obs_source_release(pattern);
  ASSERT_GE(out.size(), 2u);
  EXPECT_TRUE(near(out[0], kvtest::kPatternLeft)) << out[0];
  EXPECT_TRUE(near(out[1], kvtest::kPatternRight)) << out[1];
}

TEST_F(LoadedModule, SetupCommandsAnswerAsThePluginCan) {
  for (const kvtest::SetupCommandCase& c : kvtest::kSetupCommandCases)
    EXPECT_EQ(while_obs_runs([&] { return kvrx::obs_request_checked(c.command); }), c.plugin) << c.command;
}

// The setup import's two requests as the receiver's setup calls send them: the inventory files, then the apply
// of a staging folder written as the receiver writes it, into OBS's configuration root.
TEST_F(LoadedModule, SetupInventoryAndApplyTravelThroughTheReceiversRequests) {
  obs_module_t* module = obs_get_module("korvanel-receiver");
  ASSERT_TRUE(module);
  char* folder = obs_module_get_config_path(module, "");
  std::string root = folder ? folder : "";
  bfree(folder);
  while (!root.empty() && root.back() == '/') root.pop_back();
  for (int up = 0; up < 2; ++up) root.erase(root.rfind('/'));
  const std::string scenes = root + "/basic/scenes";
  ASSERT_TRUE(kvos::make_dirs(scenes));
  ASSERT_TRUE(kvos::make_dirs(root + "/basic/profiles"));
  kvtest::write_file(scenes + "/Untitled.json", "{\"name\":\"Untitled\",\"sources\":[]}");

  // The receiver's own setup calls: "" when the plug-in did what was asked.
  ASSERT_EQ(while_obs_runs([] { return kvrx::obs_request_checked("inventory"); }), "");
  const std::string inventory = kvtest::read_file(root + "/korvanel-setup/inventory.json");
  EXPECT_EQ(inventory.rfind("{\"obs_version\":", 0), 0u) << inventory;
  const std::string data = std::string(std::getenv("XDG_DATA_HOME")) + "/Korvanel";
  EXPECT_EQ(json_member(kvtest::read_file(data + "/obs-setup-config.json"), "config"), root);

  const std::string id = "20261227-080000-7", stage = root + "/korvanel-setup/" + id;
  const std::string collection = R"({"name":"Imported","sources":[]})";
  ASSERT_TRUE(kvos::make_dirs(stage));
  kvtest::write_file(stage + "/undo.json", R"({"format":"korvanel-obs-setup-undo","version":1,"state":"pending","stage":")" +
                                               stage + R"(","created":[{"kind":"collection","name":"Imported","path":")" +
                                               scenes + R"(/Imported.json"}]})");
  kvtest::write_file(stage + "/live.ready", inventory);
  kvtest::write_file(stage + "/collection.new", collection);
  kvtest::write_file(stage + "/collection.expected", collection);
  frontend().on_add_collection = [&](const std::string& name) {
    kvtest::write_file(scenes + "/" + name + ".json", "{\"name\":\"" + name + "\",\"sources\":[]}");
    frontend().collection_list.push_back(name);
    frontend().collection = name;
    return true;
  };
  EXPECT_EQ(while_obs_runs([&] { return kvrx::obs_request_checked("apply " + id); }), "");
  frontend().on_add_collection = nullptr;
  EXPECT_EQ(kvtest::read_file(scenes + "/Imported.json"), collection);
  EXPECT_EQ(json_member(kvtest::read_file(stage + "/undo.json"), "state"), "done");
  EXPECT_EQ(frontend().collection, "Untitled");
  std::filesystem::remove_all(root + "/basic");
  std::filesystem::remove_all(root + "/korvanel-setup");
  frontend().collection_list = {"Untitled"};
}

TEST_F(LoadedModule, RequestKindsAnswerAsThePluginCan) {
  for (const kvtest::RequestKindCase& c : kvtest::kRequestKindCases) {
    ASSERT_TRUE(kvrx::obs_request_try_begin());
    kvrx::GateHold gate(true);
    kvrx::ObsAnswer answer;
    bool answered = false;
    for (int attempt = 0; attempt < 3; ++attempt) {
      kvrx::ObsRequest record;
      record.argument = c.argument;
      ASSERT_TRUE(kvrx::obs_apply_request(c.kind, record, nullptr, nullptr)) << c.kind;
      ASSERT_TRUE(record.answered_by_id);
      answered = while_obs_runs([&] { return kvrx::obs_request_answer(record, answer); });
      if (answered && !(answer.code == 2 && c.plugin.code != 2)) break;
      std::fprintf(stderr, "note: kind %u came too late for its window on a loaded machine; sent again\n", c.kind);
    }
    ASSERT_TRUE(answered) << c.kind << " " << c.argument;
    EXPECT_EQ(answer.code, c.plugin.code) << c.kind << " " << c.argument;
    EXPECT_EQ(answer.text, c.plugin.text) << c.kind << " " << c.argument;
  }
}

// The panel's routes to the plug-in's features that this plug-in does not have yet: each answers
// with the plug-in's own refusal, never a hang or a server error.
TEST_F(LoadedModule, PanelRoutesToFeaturesNotInThisPluginAnswerItsRefusal) {
  struct Case {
    const char* label;
    std::function<std::string(int&)> call;
    int status;
    const char* reply;
  };
  const Case cases[] = {
      {"My scenes with no scene", [](int& st) { return kvrx::api_apply_offer("GET", "", st); }, 200,
       R"({"scenes":0,"video":0,"camera":0,"mic":0,"app":0,"applied":0,"offer":0})"},
  };
  for (const Case& c : cases) {
    std::pair<int, std::string> got;
    for (int attempt = 0; attempt < 3; ++attempt) {
      got = while_obs_runs([&] {
        int status = 200;
        std::string reply = c.call(status);
        return std::make_pair(status, reply);
      });
      if (got.first != 504 && got.second.find("Try again") == std::string::npos) break;
      std::fprintf(stderr, "note: \"%s\" came too late for its window on a loaded machine; sent again\n", c.label);
    }
    EXPECT_EQ(got.first, c.status) << c.label;
    EXPECT_EQ(got.second, c.reply) << c.label;
  }
}

// The module's restore file path, in the host's module configuration folder.
std::string live_studio_restore_path() {
  char* path = obs_module_get_config_path(obs_get_module("korvanel-receiver"), "livestudio-restore.txt");
  const std::string out = path ? path : "";
  bfree(path);
  return out;
}

// The "ls " answer's members as OBS's JSON reader gives them.
struct LsState {
  bool ok = false;
  bool on = false;
  long long gen = 0;
  std::vector<std::string> devices;
  std::string check_state, check_code, check_text, why;
};
LsState ls_state_of(const std::vector<std::string>& lines) {
  LsState out;
  out.ok = line_value(lines, "code") == "1";
  obs_data_t* d = obs_data_create_from_json(line_value(lines, "slot_b").c_str());
  if (!d) return out;
  out.on = obs_data_get_bool(d, "on");
  out.gen = obs_data_get_int(d, "gen");
  out.why = obs_data_get_string(d, "why");
  obs_data_array_t* devices = obs_data_get_array(d, "devices");
  for (size_t i = 0; devices && i < obs_data_array_count(devices); ++i) {
    obs_data_t* dev = obs_data_array_item(devices, i);
    out.devices.push_back(obs_data_get_string(dev, "name"));
    obs_data_release(dev);
  }
  obs_data_array_release(devices);
  obs_data_t* check = obs_data_get_obj(d, "check");
  out.check_state = obs_data_get_string(check, "state");
  out.check_code = obs_data_get_string(check, "code");
  out.check_text = obs_data_get_string(check, "text");
  obs_data_release(check);
  obs_data_release(d);
  return out;
}

// Sending sound to LIVE Studio through the receiver's requests: two null sinks of the test's own
// PulseAudio server as OBS's monitoring devices (one of them 24-bit), a Gaming PC track source
// replaying a tone, and the restore file in the module's folder.
TEST_F(LoadedModule, LiveStudioSoundThroughTheReceiversRequests) {
  kvtest::PulseServer pulse;
  if (!pulse.ready()) GTEST_SKIP() << "no PulseAudio server: " << pulse.why();
  ASSERT_TRUE(pulse.add_null_sink("kv_ls_float", "float32le", 2, 48000, "", "LS Float"));
  ASSERT_TRUE(pulse.add_null_sink("kv_ls_24", "s24le", 2, 48000, "", "LS Deep"));
  kvtest::ScopedEnv pulse_env("PULSE_SERVER", pulse.address());
  kvtest::register_tone_source();
  kvtest::MadeSources made;
  obs_source_t* tone = made.make(kvtest::kToneKind, "LS tone", R"({"amp":0.5})");
  obs_source_t* game = made.make("korvanel_audio_track", "LS Gaming PC track");
  obs_sceneitem_t* items[2] = {obs_scene_add(scene_, tone), obs_scene_add(scene_, game)};
  obs_set_output_source(0, obs_scene_get_source(scene_));
  kvtest::play_through(tone, game);
  const std::string restore = live_studio_restore_path();
  ASSERT_FALSE(restore.empty());
  const auto cleanup = [&] {
    kvtest::stop_play_through(tone, game);
    obs_set_output_source(0, nullptr);
    for (obs_sceneitem_t* item : items) obs_sceneitem_remove(item);
    made.clear();
  };
  struct Guard {
    std::function<void()> undo;
    ~Guard() { undo(); }
  } guard{cleanup};
  const auto ls = [&](const std::string& command) { return ls_state_of(rx_request(host_, {"11", "ls " + command})); };
  const auto device_index = [](const LsState& s, const std::string& name) {
    auto it = std::find(s.devices.begin(), s.devices.end(), name);
    return it == s.devices.end() ? -1 : static_cast<int>(it - s.devices.begin());
  };
  const auto monitoring_id = [] {
    const char *name = nullptr, *id = nullptr;
    obs_get_audio_monitoring_device(&name, &id);
    return std::string(id && *id ? id : "default");
  };
  // Runs a check to its verdict, asking for the state until it is done.
  const auto check = [&] {
    LsState s = ls("check");
    EXPECT_TRUE(s.ok) << s.why;
    EXPECT_EQ(s.check_state, "running");
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (s.check_state == "running" && std::chrono::steady_clock::now() < until) s = ls("state");
    return s;
  };

  // The panel's own route reads the same state.
  const std::pair<int, std::string> route = while_obs_runs([] {
    int status = 0;
    std::string reply = kvrx::livestudio_api("GET", "", status);
    return std::make_pair(status, reply);
  });
  EXPECT_EQ(route.first, 200);
  EXPECT_EQ(route.second.rfind("{\"t\":\"ls.state\",\"on\":false,", 0), 0u) << route.second;

  LsState s = ls("state");
  ASSERT_TRUE(s.ok);
  const int float_sink = device_index(s, "Monitor of LS Float"), deep_sink = device_index(s, "Monitor of LS Deep");
  ASSERT_GE(float_sink, 0) << testing::PrintToString(s.devices);
  ASSERT_GE(deep_sink, 0);
  EXPECT_EQ(ls("on " + std::to_string(float_sink)).why, "The device list changed. Pick again.");
  s = ls("on " + std::to_string(float_sink) + " " + std::to_string(s.gen) + " 0");
  ASSERT_TRUE(s.ok) << s.why;
  EXPECT_TRUE(s.on);
  ASSERT_TRUE(std::filesystem::exists(restore));
  const std::string text = kvtest::read_file(restore);
  EXPECT_NE(text.find("device_before\tdefault\tDefault\ndevice_set\tkv_ls_float\tMonitor of LS Float\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("src\t"), std::string::npos) << text;
  EXPECT_EQ(monitoring_id(), "kv_ls_float.monitor");
  EXPECT_EQ(obs_source_get_monitoring_type(game), OBS_MONITORING_TYPE_MONITOR_AND_OUTPUT);
  EXPECT_EQ(obs_source_get_monitoring_type(tone), OBS_MONITORING_TYPE_NONE);

  s = check();
  EXPECT_EQ(s.check_code, "ok") << s.check_text;
  EXPECT_NE(s.check_text.find("Monitor of LS Float"), std::string::npos) << s.check_text;
  // Muted, the source leaves the route at the next re-check (about once a second).
  obs_source_set_muted(game, true);
  EXPECT_TRUE(host_->pump_until(
      [&] { return obs_source_get_monitoring_type(game) == OBS_MONITORING_TYPE_NONE; }, 15000));
  s = check();
  EXPECT_EQ(s.check_code, "quiet") << s.check_text;
  obs_source_set_muted(game, false);

  s = ls("off");
  ASSERT_TRUE(s.ok);
  EXPECT_FALSE(s.on);
  EXPECT_EQ(s.check_state, "idle");
  EXPECT_EQ(monitoring_id(), "default");
  EXPECT_EQ(obs_source_get_monitoring_type(game), OBS_MONITORING_TYPE_NONE);
  EXPECT_FALSE(std::filesystem::exists(restore));

  // A 24-bit device cannot be listened to.
  s = ls("state");
  s = ls("on " + std::to_string(device_index(s, "Monitor of LS Deep")) + " " + std::to_string(s.gen) + " 0");
  ASSERT_TRUE(s.ok) << s.why;
  s = check();
  EXPECT_EQ(s.check_code, "fail") << s.check_text;
  EXPECT_EQ(s.check_text, "Korvanel couldn't listen to Monitor of LS Deep on this PC. Check that it is still plugged in.");

  // A profile switch turns it off and puts OBS's settings back before the other profile loads.
  frontend().fire(OBS_FRONTEND_EVENT_PROFILE_CHANGING);
  EXPECT_EQ(monitoring_id(), "default");
  EXPECT_EQ(obs_source_get_monitoring_type(game), OBS_MONITORING_TYPE_NONE);
  EXPECT_FALSE(std::filesystem::exists(restore));
  frontend().fire(OBS_FRONTEND_EVENT_PROFILE_CHANGED);
  s = ls("state");
  EXPECT_TRUE(s.ok);
  EXPECT_FALSE(s.on);
}

// Played by LiveStudioPutBackAtTheNextStartAfterAHostWasKilled in a host of its own, on the sound
// server PULSE_SERVER names: sound sent to LIVE Studio, then the host is killed while it waits.
TEST_F(LoadedModule, DISABLED_LiveStudioOnInAHostThatIsKilled) {
  kvtest::MadeSources made;
  obs_source_t* game = made.make("korvanel_audio_track", "LS Gaming PC track");
  obs_sceneitem_t* item = obs_scene_add(scene_, game);
  (void)item;
  LsState s = ls_state_of(rx_request(host_, {"11", "ls state"}));
  const auto it = std::find(s.devices.begin(), s.devices.end(), "Monitor of LS Float");
  ASSERT_NE(it, s.devices.end());
  s = ls_state_of(rx_request(host_, {"11", "ls on " + std::to_string(it - s.devices.begin()) + " " +
                                            std::to_string(s.gen) + " 0"}));
  ASSERT_TRUE(s.ok) << s.why;
  std::printf("restore: %s\n", live_studio_restore_path().c_str());
  std::fflush(stdout);
  host_->pump_until([] { return false; }, 60000);  // killed meanwhile
}

// OBS ended while sound went to LIVE Studio: the next start in the same profile and collection
// puts the monitoring device and the source's monitoring back at the end of loading.
TEST_F(LoadedModule, LiveStudioPutBackAtTheNextStartAfterAHostWasKilled) {
  kvtest::PulseServer pulse;
  if (!pulse.ready()) GTEST_SKIP() << "no PulseAudio server: " << pulse.why();
  ASSERT_TRUE(pulse.add_null_sink("kv_ls_float", "float32le", 2, 48000, "", "LS Float"));
  kvtest::ScopedEnv pulse_env("PULSE_SERVER", pulse.address());
  std::string child_restore;
  {
    kvtest::Child child({kvos::current_program_path(), "--gtest_also_run_disabled_tests",
                         "--gtest_filter=LoadedModule.DISABLED_LiveStudioOnInAHostThatIsKilled"});
    while (auto line = child.read_line(60000))
      if (line->rfind("restore: ", 0) == 0) {
        child_restore = line->substr(9);
        break;
      }
    child.kill_now();
    EXPECT_NE(child.wait(), 0);
  }
  ASSERT_FALSE(child_restore.empty()) << "the other host never turned the sound on";
  const std::string text = kvtest::read_file(child_restore);
  const std::size_t src = text.find("\nsrc\t");
  ASSERT_NE(src, std::string::npos) << text;
  const std::string uuid = text.substr(src + 5, text.find('\t', src + 5) - src - 5);
  // This host starts on the same disk: the file, the profile's device and the collection's source.
  const std::string restore = live_studio_restore_path();
  kvtest::write_file(restore, text);
  kvtest::MadeSources made;
  obs_source_t* game = made.make("korvanel_audio_track", "LS Gaming PC track");
  obs_data_t* own = obs_source_get_private_settings(game);
  obs_data_set_string(own, "korvanel_uuid", uuid.c_str());  // OBS 29 keeps the plug-in's uuid here
  obs_data_release(own);
  obs_source_set_monitoring_type(game, OBS_MONITORING_TYPE_MONITOR_AND_OUTPUT);
  ASSERT_TRUE(obs_set_audio_monitoring_device("Monitor of LS Float", "kv_ls_float.monitor"));

  frontend().fire(OBS_FRONTEND_EVENT_FINISHED_LOADING);
  const char *name = nullptr, *id = nullptr;
  obs_get_audio_monitoring_device(&name, &id);
  EXPECT_STREQ(id, "default");
  if ((obs_get_version() >> 24) < 30) EXPECT_EQ(obs_source_get_monitoring_type(game), OBS_MONITORING_TYPE_NONE);
  EXPECT_FALSE(std::filesystem::exists(restore));
}

// The receiver panel's channel strip over the module's own tracks: its route sends "chan " text
// commands through the request channel, the module answers in the card block's slot B.
TEST_F(LoadedModule, ChannelsListAndChangeTheOwnTracksThroughTheReceiversRoute) {
  const auto call = [&](const char* method, const std::string& body) {
    std::pair<int, std::string> got;
    for (int attempt = 0; attempt < 3; ++attempt) {
      got = while_obs_runs([&] {
        int status = 200;
        std::string reply = kvrx::channels_api(method, body, status);
        return std::make_pair(status, reply);
      });
      if (got.first != 504 && got.second.find("Try again") == std::string::npos) break;
    }
    return got;
  };
  obs_source_t* mic = obs_source_create("korvanel_dorezo_mic", "kv-test gaming mic", nullptr, nullptr);
  ASSERT_NE(mic, nullptr);
  const auto [status, listed] = call("GET", "");
  EXPECT_EQ(status, 200);
  const kvobsimport::Json list = kvobsimport::json_parse(listed);
  std::string id;
  for (const kvobsimport::Json& track : list.member("tracks").values) {
    if (track.member("name").as_string() != "kv-test gaming mic") continue;
    EXPECT_EQ(track.member("role").as_string(), "Mic") << listed;
    EXPECT_EQ(track.member("label").as_string(), "Mic") << listed;
    id = track.member("uuid").as_string();
  }
  ASSERT_FALSE(id.empty()) << listed;
  const auto muted = call("POST", R"({"uuid":")" + id + R"(","muted":true})");
  EXPECT_EQ(muted.first, 200) << muted.second;
  EXPECT_TRUE(obs_source_muted(mic));
  const auto level = call("POST", R"({"uuid":")" + id + R"(","vol_db":-60})");
  EXPECT_EQ(level.first, 200) << level.second;
  EXPECT_EQ(obs_source_get_volume(mic), 0.0f);
  EXPECT_EQ(call("POST", R"({"uuid":"0a1b2c3d","muted":true})"),
            std::make_pair(409, std::string(R"({"error":"That track is no longer in OBS on this PC."})")));
  obs_source_remove(mic);
  obs_source_release(mic);
}

// The self sync check's "self " commands through the receiver's request channel (kind 11): the
// answer in slot B, a refusal's why as the request's failure.
TEST_F(LoadedModule, SelfSyncCommandsThroughTheReceiversRequests) {
  std::vector<std::string> out = rx_request(host_, {"11", "self frobnicate"});
  EXPECT_EQ(line_value(out, "code"), "0");
  EXPECT_EQ(line_value(out, "text"), "Unknown self sync command");
  EXPECT_EQ(line_value(out, "slot_b"), R"({"t":"self.error","code":"cmd","why":"Unknown self sync command"})");
  out = rx_request(host_, {"11", "self cancel"});
  EXPECT_EQ(line_value(out, "code"), "1");
  EXPECT_EQ(line_value(out, "slot_b"), R"({"t":"self.cancelled","was":false})");
  kvtest::MadeSources made;
  obs_source_t* kv = obs_get_source_by_name("Korvanel Play PC");
  if (!kv) made.make("korvanel_dorezo", "Korvanel Play PC");
  obs_source_release(kv);
  frontend().streaming = true;
  out = rx_request(host_, {"11", "self check"});
  frontend().streaming = false;
  EXPECT_EQ(line_value(out, "code"), "0");
  EXPECT_EQ(line_value(out, "text"), "OBS is streaming or recording. Stop it first: the test beeps must never reach your audience.");
  out = rx_request(host_, {"11", "self start 10 nohold"});
  EXPECT_EQ(line_value(out, "code"), "1") << line_value(out, "text");
  EXPECT_EQ(json_member(line_value(out, "slot_b"), "t"), "self.started");
  EXPECT_NE(line_value(out, "slot_b").find("\"secs\":10,"), std::string::npos);
  EXPECT_NE(line_value(out, "slot_b").find("\"hold\":false"), std::string::npos);
  out = rx_request(host_, {"11", "self check"});
  EXPECT_EQ(line_value(out, "text"), "A sync check is already running. Wait for it to finish.");
  out = rx_request(host_, {"11", "self finish"});
  EXPECT_EQ(line_value(out, "code"), "1") << line_value(out, "text");
  EXPECT_EQ(json_member(line_value(out, "slot_b"), "t"), "self.result");
  EXPECT_EQ(json_member(line_value(out, "slot_b"), "verdict"), "unclear");
  EXPECT_GE(host_->find_log("[korvanel] self sync: game picture hold back ON after the A/B check"), 0);
}

// A whole music check through the receiver's request channel, played by kv_rx_request in one
// receiver run: "M" then phases 0 to 4 in real time while a noise-burst music source (found by
// its name) plays in the music phases, the report in the card block, then the fix and its undo.
TEST_F(LoadedModule, MusicCheckThroughTheReceiversRequests) {
  kvtest::PulseServer pulse;
  if (!pulse.ready()) GTEST_SKIP() << "no PulseAudio server: " << pulse.why();
  ASSERT_TRUE(pulse.add_null_sink("kv_one", "s16le", 2, 48000));
  kvtest::ScopedEnv pulse_env("PULSE_SERVER", pulse.address());
  kvtest::register_noise_kinds({"kv_test_noise", "pulse_input_capture"});
  kvtest::TempDir profile;
  kvtest::write_file(profile.path() + "/basic.ini",
                     "[Output]\nMode=Advanced\n[AdvOut]\nTrackIndex=1\nVodTrackEnabled=true\nVodTrackIndex=2\n"
                     "RecFormat2=mkv\nRecTracks=1\n");
  const std::string old_profile = frontend().profile_path;
  frontend().profile_path = profile.path();
  obs_data_t* settings = obs_data_create_from_json(R"({"service":"Twitch"})");
  obs_service_t* service = obs_service_create("rtmp_common", "kv-music-twitch", settings, nullptr);
  obs_data_release(settings);
  frontend().service = service;
  kvtest::MadeSources made;
  obs_source_t* music = made.make("kv_test_noise", "BGM player", R"({"seed":7,"music":true})");
  obs_source_t* game = made.make("pulse_input_capture", "Game mic", R"({"seed":99,"level":0.15})");
  obs_sceneitem_t* items[2] = {obs_scene_add(scene_, music), obs_scene_add(scene_, game)};
  obs_source_set_audio_mixers(music, 0x3);
  obs_source_set_audio_mixers(game, 0x3);
  obs_set_output_source(0, obs_scene_get_source(scene_));
  const auto cleanup = [&] {
    kvtest::noise_music_on = false;
    obs_set_output_source(0, nullptr);
    for (obs_sceneitem_t* item : items) obs_sceneitem_remove(item);
    made.clear();
    frontend().service = nullptr;
    obs_service_release(service);
    frontend().profile_path = old_profile;
  };
  struct Guard {
    std::function<void()> undo;
    ~Guard() { undo(); }
  } guard{cleanup};

  // The music source's tracks as the fix left them, read when its answer came.
  std::atomic<std::uint32_t> mixers_after_fix{0};
  // Each answer's three lines; after the answer to phase n the sound of phase n + 1 plays.
  const auto play = [&](std::uint32_t run) {
    char start[32], run_hex[16];
    std::snprintf(run_hex, sizeof run_hex, "%08x", run);
    std::snprintf(start, sizeof start, "M%s{context}{feed}", run_hex);
    std::vector<std::string> argv = {kvtest::build_dir() + "/testing/tools/kv_rx_request", "--feed", "--gap", "1900",
                                     "14", start};
    for (int p = 0; p <= 4; ++p) {
      argv.push_back("14");
      argv.push_back(std::string("P") + run_hex + std::to_string(p) + "000000a1000000b200000005");
    }
    // The fix and its undo in the same receiver run, as the receiver sends them: a new receiver run
    // is a change of OBS's binding, which rightly makes the plug-in refuse a fix offered before it.
    for (const char* request : {"mc fix {fix}", "mc undo"}) {
      argv.push_back("11");
      argv.push_back(request);
    }
    kvtest::Child child(argv);
    std::vector<std::string> lines;
    std::atomic<bool> done{false};
    std::thread reader([&] {
      int answers = 0;
      while (auto line = child.read_line(30000)) {
        lines.push_back(*line);
        if (line->rfind("slot_b: ", 0) != 0) continue;
        ++answers;  // 1: the start, 2: phase 0, ... 6: phase 4, 7: the fix, 8: the undo
        kvtest::noise_music_on = answers >= 2 && answers <= 5 && answers % 2 == 0;
        if (answers == 7) mixers_after_fix = obs_source_get_audio_mixers(music) & 0x3f;
      }
      done = true;
    });
    host_->pump_until([&] { return done.load(); }, 60000);
    reader.join();
    child.wait();
    return lines;
  };
  std::vector<std::string> lines;
  std::string report;
  for (std::uint32_t run = 1; run <= 3; ++run) {
    const int from = static_cast<int>(host_->log_lines().size());
    lines = play(run);
    ASSERT_EQ(lines.size(), 24u) << testing::PrintToString(lines);
    report = lines[17].substr(8);
    // OBS adding audio buffering mid-check moves the mix against the sources, and a starved
    // machine delivers the mix late: the check then rightly asks for a retry, and so does this test.
    if (host_->find_log("milliseconds of audio buffering", from) < 0 &&
        report.find("\"finding\":\"retry\"") == std::string::npos)
      break;
    std::fprintf(stderr, "note: the check asked for a retry; checking again\n");
  }
  EXPECT_EQ(lines[0], "code: 1");
  EXPECT_EQ(lines[1], "text: ");
  for (int p = 0; p <= 4; ++p) {
    EXPECT_EQ(lines[3 + 3 * p], "code: 1") << p;
    EXPECT_EQ(lines[4 + 3 * p], "text: music.diagnosis") << p;
  }
  EXPECT_NE(report.find("\"phase\":4,"), std::string::npos) << report;
  EXPECT_NE(report.find("{\"track\":1,\"live\":true,\"protected\":false,\"finding\":\"heard\""), std::string::npos) << report;
  EXPECT_NE(report.find("{\"track\":2,\"live\":false,\"protected\":true,\"finding\":\"music_on_protected\""),
            std::string::npos)
      << report;
  EXPECT_NE(report.find("\"selected_reason\":\"source_name\",\"source_pc\":\"Streaming PC\""), std::string::npos) << report;
  ASSERT_NE(report.find("\"fix\":{\"id\":"), std::string::npos) << report;

  EXPECT_EQ(lines[19], "text: ok");
  EXPECT_EQ(lines[20], R"(slot_b: {"t":"mc.ok","did":"fix","tracks":2,"undo":2,"on_air":false})");
  EXPECT_EQ(mixers_after_fix.load(), 1u);
  EXPECT_EQ(lines[23], R"(slot_b: {"t":"mc.ok","did":"undo","tracks":2,"undo":0,"on_air":false})");
  EXPECT_EQ(obs_source_get_audio_mixers(music) & 0x3f, 3u);
}

// The test report item writes its ZIP through the real module; this host has no window, so the
// dialogs' items return at once and the report shows no message box (KORVANEL_REPORT_DIR).
TEST_F(LoadedModule, TheTestReportItemSavesItsZipAndTheDialogItemsNeedAWindow) {
  kvtest::TempDir out;
  kvtest::ScopedEnv out_env("KORVANEL_REPORT_DIR", out.path());
  std::map<std::string, const kvtest::FakeFrontend::MenuItem*> items;
  for (const auto& item : frontend().menu) items[item.text] = &item;
  ASSERT_TRUE(items.count("Korvanel: Pair with gaming PC") && items.count("Korvanel: Status") &&
              items.count("Korvanel: Save test report"));
  items["Korvanel: Pair with gaming PC"]->callback(items["Korvanel: Pair with gaming PC"]->param);
  items["Korvanel: Status"]->callback(items["Korvanel: Status"]->param);
  const int from = static_cast<int>(host_->log_lines().size());
  items["Korvanel: Save test report"]->callback(items["Korvanel: Save test report"]->param);
  ASSERT_TRUE(host_->pump_until([&] { return host_->find_log(" test report saved", from) >= 0; }, 60000));
  std::vector<kvos::DirEntry> entries;
  ASSERT_TRUE(kvos::list_dir(out.path(), &entries));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name.rfind("Korvanel-report-streaming-PC-", 0), 0u) << entries[0].name;
  std::vector<std::string> lines;
  ASSERT_EQ(kvtest::run_program({kvos::find_program("unzip"), "-Z1", out.file(entries[0].name)}, &lines), 0);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "korvanel-stats.txt"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "system-info.txt"), lines.end());
}

TEST_F(LoadedModule, ToolsItemsAndLiveStateThroughOBSsFrontendApi) {
  std::vector<std::string> texts;
  for (const auto& item : frontend().menu) texts.push_back(item.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"Korvanel: Add Gaming PC to my scene",
                                             "Korvanel: Gaming PC panel (pairing, link)",
                                             "Korvanel: Pair with gaming PC", "Korvanel: Status",
                                             "Korvanel: Save test report"}));
  const int from = static_cast<int>(host_->log_lines().size());
  frontend().menu[1].callback(frontend().menu[1].param);
  EXPECT_GE(host_->find_log("[korvanel] the Korvanel Receiver's panel isn't running", from), 0);

  // The receiver reads the published state: fresh, of this version, with the disk figures.
  ASSERT_TRUE(host_->pump_until(
      [] {
        kvrx::ObsBlockHolder obs = kvrx::open_obs_block();
        const kvrx::ObsBlockView v = obs.view();
        return v.ours() && v.block->disk_check_ns != 0 &&
               kvbridge::obs_publish_fresh(v.block->publish_ns, kvos::system_clock().mono_ns());
      },
      5000));
  kvrx::ObsBlockHolder obs = kvrx::open_obs_block();
  EXPECT_EQ(obs.view().version(), kvbridge::kObsStateVersion);
  EXPECT_EQ(obs.view().block->system_drive, 'C');
  EXPECT_EQ(obs.view().block->state, kvbridge::kObsStateClear);
}

// --- the scene editor, driven through the edit relay's stand-in and the real request channel ---

class EditorInModule : public LoadedModule {
 protected:
  static constexpr char kKid[] = "0123456789abcdef";

  std::string remote(const std::string& body) {
    const std::uint32_t gen = kvbridge::rx_load(receiver().rx.header->pc_generation);
    return kvtest::edit_envelope(kKid, gen, 1, 3, "PC", 0) + "\n" + body;
  }
  std::string local(const std::string& body) { return kvtest::edit_envelope("", 0, 0, 0, "", 1) + "\n" + body; }

  // The answer slot's text once it carries this post's ticket, pumping OBS's UI thread meanwhile.
  std::optional<std::string> answer_of(const kvtest::EditRelaySide::Posted& p, int timeout_ms = 5000) {
    std::string got;
    const bool ok = host_->pump_until(
        [&] {
          auto a = relay_.read_answer();
          if (!a || a->ticket_session != p.session || a->ticket_request != p.request) return false;
          got = a->text;
          return true;
        },
        timeout_ms);
    if (!ok) return std::nullopt;
    return got;
  }

  // One request and its answer. A request that the UI thread of a loaded machine reached more than
  // 2 s after it was posted is dropped ("age") and never answered; the relay's user would try again.
  std::string ask(char letter, const std::string& text) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      const int from = static_cast<int>(host_->log_lines().size());
      const kvtest::EditRelaySide::Posted p = relay_.post(letter, text);
      EXPECT_TRUE(p.ok) << p.error;
      if (auto a = answer_of(p)) return *a;
      if (host_->find_log("[korvanel] edit: request dropped (age)", from) < 0) break;
      std::fprintf(stderr, "note: an edit request came too late for its window on a loaded machine; sent again\n");
    }
    return "";
  }

  // The state slot once `want` holds for its text (the relay's read also keeps it watched).
  std::string state_until(const std::function<bool(const std::string&)>& want, int timeout_ms = 10000) {
    std::string text;
    host_->pump_until(
        [&] {
          auto st = relay_.read_state();
          text = st ? st->text : std::string();
          return want(text);
        },
        timeout_ms);
    return text;
  }
  static std::string rev_of(const std::string& state) {
    const std::size_t at = state.find("\"rev\":\"");
    if (at == std::string::npos) return {};
    const std::size_t end = state.find('"', at + 7);
    return state.substr(at + 7, end - at - 7);
  }

  kvtest::EditRelaySide relay_;
};

TEST_F(EditorInModule, TheRouterAnswersEveryKindAsItsTableSays) {
  EXPECT_GE(host_->find_log("[korvanel] scene editor: ready"), 0);
  const std::string refused = "{\"t\":\"edit.refused\",\"v\":1,\"code\":\"";
  struct Case {
    char letter;
    std::string text;
    std::string answer;
  } cases[] = {
      // The block holds no grant for this gaming PC: the short form.
      {'i', remote("{\"t\":\"edit.index\",\"v\":1}"), "{\"t\":\"edit.index\",\"v\":1,\"state\":\"idle\",\"grant\":false,\"scenes\":[]}"},
      {'i', remote("{\"t\":\"edit.index\",\"v\":2}"), refused + "old_plugin\"}"},
      {'i', remote("{\"t\":\"edit.index\",\"v\":1,\"x\":1}"), refused + "bad_field\"}"},
      {'r', remote("{\"t\":\"edit.redo\",\"v\":1}"), refused + "bad_field\"}"},
      {'c', remote("{\"t\":\"edit.stop\",\"v\":1}"), refused + "bad_field\"}"},
      {'e', remote("{\"t\":\"edit.mute\",\"v\":1,\"source\":\"x\",\"muted\":true}"), refused + "bad_field\"}"},
      {'c', local("{\"t\":\"edit.stop\",\"v\":1}"), "{\"t\":\"edit.stopped\",\"v\":1}"},
      {'c', local("{\"t\":\"edit.detach\",\"v\":1,\"sid\":\"s\"}"), "{\"t\":\"edit.detached\",\"v\":1}"},
      {'i', local("{\"t\":\"edit.index\",\"v\":1}"), refused + "bad_field\"}"},
      {'x', local("{\"t\":\"edit.restore\",\"v\":1,\"ck\":\"c\"}"), refused + "bad_field\"}"},
  };
  for (const Case& c : cases) EXPECT_EQ(ask(c.letter, c.text), c.answer) << c.text;
}

TEST_F(EditorInModule, DroppedRequestsAreLoggedOnceAndNeverAnswered) {
  const std::string text = remote("{\"t\":\"edit.index\",\"v\":1}");
  const std::string upper = "I" + kvtest::edit_tag('i', text).substr(1);
  std::string bad_hex = kvtest::edit_tag('i', text);
  bad_hex[3] = 'G';
  const std::string wrong = kvtest::edit_tag('i', text + " ");
  struct Case {
    const char* word;
    std::string text;
    const std::string* tag;
    bool hold;
  } cases[] = {
      {"arg", text, &upper, false},
      {"arg", text, &bad_hex, false},
      {"tag", text, &wrong, false},
      {"ids", text, nullptr, true},  // the slot stays odd: given up after about 50 ms
      {"envelope", "{\"kid\":1}\n{\"t\":\"edit.index\",\"v\":1}", nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    const int from = static_cast<int>(host_->log_lines().size());
    if (c.hold) {
      ASSERT_TRUE(relay_.hold_request_slot(true));
    }
    const kvtest::EditRelaySide::Posted p = relay_.post('i', c.text, c.tag);
    ASSERT_TRUE(p.ok) << p.error;
    const std::string line = std::string("[korvanel] edit: request dropped (") + c.word + ")";
    ASSERT_TRUE(host_->pump_until([&] { return host_->find_log("[korvanel] edit: request dropped", from) >= 0; },
                                  10000));
    if (c.hold) relay_.hold_request_slot(false);
    const int at = host_->find_log("[korvanel] edit: request dropped", from);
    if (host_->find_log("[korvanel] edit: request dropped (age)", from) == at) continue;  // a loaded machine
    EXPECT_EQ(host_->find_log(line, from), at);
    EXPECT_LT(host_->find_log("[korvanel] edit: request dropped", at + 1), 0);  // once
    auto a = relay_.read_answer();
    EXPECT_FALSE(a && a->ticket_request == p.request);
  }
}

TEST_F(EditorInModule, TheStateFollowsRecordingAndForeignChanges) {
  obs_scene_t* scene = obs_scene_create("Editor test scene");
  ASSERT_TRUE(scene);
  frontend().scene_list = {obs_scene_get_source(scene)};
  // A browser source is not on Linux: libobs keeps it as a placeholder when a collection holds one.
  obs_data_t* settings = obs_data_create_from_json("{\"url\":\"\",\"width\":800}");
  obs_source_t* empty_browser = obs_source_create("browser_source", "Alerts (editor test)", settings, nullptr);
  obs_data_release(settings);
  ASSERT_TRUE(empty_browser);
  obs_source_t* color = obs_source_create(kvtest::kTestVideoKind, "Picture (editor test)", nullptr, nullptr);
  ASSERT_TRUE(color);
  obs_sceneitem_t* item = obs_scene_add(scene, color);
  ASSERT_TRUE(item);
  obs_scene_add(scene, empty_browser);
  // The state text is refreshed about once a second: wait for the one that shows the new sources.
  const std::string idle = state_until([](const std::string& t) {
    return t.find("\"state\":\"idle\"") != std::string::npos && t.find("\"nolink\":1}") != std::string::npos;
  });
  EXPECT_NE(idle.find("\"editing\":false,\"nolink\":1}"), std::string::npos) << idle;
  const std::string rev0 = rev_of(idle);
  ASSERT_FALSE(rev0.empty()) << idle;

  frontend().recording = true;
  frontend().fire(OBS_FRONTEND_EVENT_RECORDING_STARTING);
  frontend().fire(OBS_FRONTEND_EVENT_RECORDING_STARTED);
  const std::string rec = state_until([](const std::string& t) { return t.find("\"state\":\"recording\"") != std::string::npos; });
  EXPECT_NE(rec.find("\"state\":\"recording\""), std::string::npos) << rec;
  frontend().recording = false;
  frontend().fire(OBS_FRONTEND_EVENT_RECORDING_STOPPING);
  frontend().fire(OBS_FRONTEND_EVENT_RECORDING_STOPPED);

  // A move on the UI thread, then one from another thread: the rev moves within the next ticks.
  vec2 pos{40, 50};
  obs_sceneitem_set_pos(item, &pos);
  const std::string moved = state_until([&](const std::string& t) { return !rev_of(t).empty() && rev_of(t) != rev0; });
  const std::string rev1 = rev_of(moved);
  EXPECT_NE(rev1, rev0) << moved;
  std::thread([&] {
    vec2 p2{70, 80};
    obs_sceneitem_set_pos(item, &p2);
  }).join();
  vec2 now_at{};
  obs_sceneitem_get_pos(item, &now_at);
  EXPECT_EQ(now_at.x, 70);
  const std::string moved2 = state_until([&](const std::string& t) { return !rev_of(t).empty() && rev_of(t) != rev1; });
  EXPECT_NE(rev_of(moved2), rev1) << moved2;
  // A scene rename moves it too.
  obs_source_set_name(obs_scene_get_source(scene), "Editor test scene (renamed)");
  const std::string renamed =
      state_until([&](const std::string& t) { return !rev_of(t).empty() && rev_of(t) != rev_of(moved2); });
  EXPECT_NE(rev_of(renamed), rev_of(moved2)) << renamed;

  obs_sceneitem_remove(item);
  obs_source_remove(color);
  obs_source_release(color);
  obs_source_remove(empty_browser);
  obs_source_release(empty_browser);
  frontend().scene_list.clear();
  obs_source_remove(obs_scene_get_source(scene));
  obs_scene_release(scene);
}

TEST_F(EditorInModule, OpenSavesItsCheckpointInTheModulesFolderBeforeTheSessionIsHandedOut) {
  obs_module_t* module = obs_get_module("korvanel-receiver");
  ASSERT_TRUE(module);
  char* folder = obs_module_get_config_path(module, "edit-checkpoints");
  ASSERT_TRUE(folder);
  const std::string checkpoints = folder;
  bfree(folder);
  frontend().scene_list = {obs_scene_get_source(scene_)};
  ASSERT_TRUE(relay_.set_grant_word(3));
  const std::string opened = ask('o', remote("{\"t\":\"edit.open\",\"v\":1}"));
  ASSERT_EQ(opened.rfind("{\"t\":\"edit.open\",\"v\":1,\"sid\":\"", 0), 0u) << opened;
  const std::size_t at = opened.find("\"ck\":\"");
  ASSERT_NE(at, std::string::npos);
  const std::string ck = opened.substr(at + 6, 24);
  EXPECT_TRUE(kvtest::exists(checkpoints + "/" + ck + ".json"));
  EXPECT_TRUE(kvtest::exists(checkpoints + "/" + ck + ".info"));
  const std::string editing = state_until([](const std::string& t) { return t.find("\"editing\":true") != std::string::npos; });
  EXPECT_NE(editing.find("\"editing\":true,\"by\":\"PC\""), std::string::npos) << editing;
  const std::size_t s = opened.find("\"sid\":\"") + 7, k = opened.find("\"key\":\"") + 7;
  const std::string closed = ask('c', remote("{\"t\":\"edit.close\",\"v\":1,\"sid\":\"" + opened.substr(s, 16) +
                                             "\",\"key\":\"" + opened.substr(k, 32) + "\",\"how\":\"keep\"}"));
  EXPECT_EQ(closed, "{\"t\":\"edit.closed\",\"v\":1,\"changes\":[],\"source_changes\":0,\"ck\":\"" + ck + "\"}");
  EXPECT_GE(host_->find_log("[korvanel] edit ck ok scenes=1 "), 0);
  ASSERT_TRUE(relay_.set_grant_word(0));
  frontend().scene_list.clear();
}

// The module's own editor host works the gaming PC's live controls and meters on OBS.
TEST_F(EditorInModule, TheLiveControlsAndMetersReachObsThroughTheModulesHost) {
  obs_scene_t* other = obs_scene_create("Editor control scene");
  kvtest::register_test_sources();
  obs_source_t* sound = obs_source_create(kvtest::kTestAudioKind, "Editor control sound", nullptr, nullptr);
  obs_sceneitem_t* item = obs_scene_add(scene_, sound);
  frontend().scene_list = {obs_scene_get_source(scene_), obs_scene_get_source(other)};
  frontend().set_scene(obs_scene_get_source(scene_));
  ASSERT_TRUE(relay_.set_grant_word(3));
  // The uuids as the module's answers name them: the 36 characters before the marker.
  const auto uuid_before = [](const std::string& text, const std::string& marker) {
    const std::size_t at = text.find(marker);
    return at == std::string::npos || at < 36 ? std::string() : text.substr(at - 36, 36);
  };
  const std::string index = ask('i', remote("{\"t\":\"edit.index\",\"v\":1}"));
  const std::size_t at = index.find("\"ctx\":\"");
  ASSERT_NE(at, std::string::npos) << index;
  const std::string ctx = index.substr(at + 7, index.find('"', at + 7) - at - 7);
  const std::string main = uuid_before(index, "\",\"name\":\"" + std::string(kvtest::kRequestTestScene) + "\"");
  const std::string next = uuid_before(index, "\",\"name\":\"Editor control scene\"");
  ASSERT_FALSE(main.empty()) << index;
  ASSERT_FALSE(next.empty()) << index;

  const kvtest::EditRelaySide::Posted p = relay_.post('m', remote("{\"t\":\"edit.meters\",\"v\":1}"));
  ASSERT_TRUE(p.ok) << p.error;
  std::string meters;
  host_->pump_until(
      [&] {
        auto m = relay_.read_meters();
        if (!m || m->ticket_request != p.request) return false;
        meters = m->text;
        return true;
      },
      10000);
  EXPECT_EQ(meters.rfind("{\"t\":\"edit.meters\",\"v\":1,\"meta\":\"", 0), 0u) << meters;
  const std::string sound_uuid = uuid_before(meters, "\",\"Editor control sound\",0,1,");  // metered, on air
  ASSERT_FALSE(sound_uuid.empty()) << meters;

  const std::string muted = ask('e', remote("{\"t\":\"edit.mute\",\"v\":1,\"source\":\"" + sound_uuid +
                                            "\",\"muted\":true,\"ctx\":\"" + ctx + "\",\"req\":\"0000000000000001\"}"));
  EXPECT_EQ(muted, "{\"t\":\"edit.muted\",\"v\":1,\"source\":\"" + sound_uuid + "\",\"muted\":true}");
  EXPECT_TRUE(obs_source_muted(sound));

  const std::string body = "{\"t\":\"edit.switch\",\"v\":1,\"scene\":\"" + next + "\",\"program\":\"" + main +
                           "\",\"ctx\":\"" + ctx + "\",\"req\":\"0000000000000002\"}";
  const std::string switched = ask('w', remote(body));
  EXPECT_EQ(switched.rfind("{\"t\":\"edit.switched\",\"v\":1,\"program\":\"" + next + "\",\"already\":false,\"rev\":", 0),
            0u)
      << switched;
  EXPECT_EQ(frontend().scene, obs_scene_get_source(other));
  EXPECT_EQ(ask('w', remote(body)), switched);  // the same request: the same answer, no second switch

  frontend().set_scene(obs_scene_get_source(scene_));
  ASSERT_TRUE(relay_.set_grant_word(0));
  frontend().scene_list.clear();
  obs_sceneitem_remove(item);
  obs_source_release(sound);
  obs_scene_release(other);
}

// An output of the test's own kind: raw video, active from its start to its stop.
void register_editor_test_output() {
  static bool done = false;
  if (done) return;
  done = true;
  static obs_output_info info = {};
  info.id = "kv_editor_test_output";
  info.flags = OBS_OUTPUT_VIDEO;
  info.get_name = [](void*) { return "editor test output"; };
  info.create = [](obs_data_t*, obs_output_t* output) -> void* { return output; };
  info.destroy = [](void*) {};
  info.start = [](void* data) { return obs_output_begin_data_capture(static_cast<obs_output_t*>(data), 0); };
  info.stop = [](void* data, uint64_t) { obs_output_end_data_capture(static_cast<obs_output_t*>(data)); };
  info.raw_video = [](void*, struct video_data*) {};
  obs_register_output(&info);
}

TEST_F(EditorInModule, AnOutputStartedInTheHostShowsAsAnotherOutput) {
  register_editor_test_output();
  obs_output_t* output = obs_output_create("kv_editor_test_output", "kv editor output", nullptr, nullptr);
  ASSERT_TRUE(output);
  const auto has = [](const char* word) {
    return [word](const std::string& t) { return t.find(std::string("\"state\":\"") + word + "\"") != std::string::npos; };
  };
  EXPECT_NE(state_until(has("idle")), "");
  ASSERT_TRUE(obs_output_start(output));
  const std::string on = state_until(has("other_output"));
  EXPECT_NE(on.find("\"state\":\"other_output\""), std::string::npos) << on;
  obs_output_stop(output);
  const std::string off = state_until(has("idle"));
  EXPECT_NE(off.find("\"state\":\"idle\""), std::string::npos) << off;
  obs_output_release(output);
}

TEST_F(EditorInModule, AfterExitTheStateSaysObsIsClosed) {
  frontend().fire(OBS_FRONTEND_EVENT_EXIT);
  auto st = relay_.read_state();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->text, "{\"v\":1,\"state\":\"obs_closed\",\"editing\":false}");
  kvos::SharedMapping view;
  EXPECT_EQ(relay_.open(view, false), kvtest::EditOpen::ready);  // mapped until unload
  EXPECT_GE(host_->find_log("[korvanel] card mode: watcher stopped in"), 0);  // card mode's watcher too
}

}  // namespace

namespace {

// The module's load registers the SRT source kinds; a source opens its port's listener and the
// last one gone closes it.
TEST_F(LoadedModule, TheSrtSourceKindsOpenTheirPortsListener) {
  EXPECT_EQ(obs_get_source_output_flags("korvanel_source"),
            static_cast<std::uint32_t>(OBS_SOURCE_VIDEO | OBS_SOURCE_AUDIO | OBS_SOURCE_ASYNC |
                                       OBS_SOURCE_DO_NOT_DUPLICATE));
  EXPECT_EQ(obs_get_source_output_flags("korvanel_audio_track"),
            static_cast<std::uint32_t>(OBS_SOURCE_AUDIO | OBS_SOURCE_DO_NOT_DUPLICATE));
  const int port = kvtest::free_loopback_ports(1)[0];
  ASSERT_NE(port, 0);
  obs_data_t* settings = obs_data_create();
  obs_data_set_int(settings, "port", port);
  const int from = static_cast<int>(host_->log_lines().size());
  obs_source_t* game = obs_source_create("korvanel_source", "kv-srt-module", settings, nullptr);
  obs_data_release(settings);
  ASSERT_NE(game, nullptr);
  EXPECT_TRUE(host_->pump_until(
      [&] { return host_->find_log("SRT listener open on port " + std::to_string(port) + " at 127.0.0.1", from) >= 0; },
      30000));
  obs_source_release(game);
}

}  // namespace
