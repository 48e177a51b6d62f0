// The LIVE Studio sound feature against a host of the test's own: the "ls " commands and their
// answers, turning on and off, the echo watch, the routing of sources, the put-back after a crash
// or a profile switch, the virtual camera, the sound check and the frontend events.
#include "plugin/livestudio/engine.h"

#include <obs-frontend-api.h>

#include <gtest/gtest.h>

#include "plugin/livestudio/fake_host_test_support.h"

namespace kvls {
namespace {

using kvls_test::FakeHost;

// The engine keeps a reference to the host, so host is declared before ls: it is built first and
// destroyed last. SetUp refills just the sources, so a test that loops over cases has to reset the
// other host fields it changes.
class LiveStudioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The two flags are muted, then active; the last string is the device a desktop capture
    // listens to. After a turn_on, u-game and u-mic get kMonitorAndOutput and the other four keep
    // their type.
    host.sources = {
        {"u-game", "Korvanel Game", kKindOwn, kMonitorNone, false, true, ""},
        {"u-mic", "Mic", kKindMic, kMonitorNone, false, true, ""},
        {"u-mic2", "Mic idle", kKindMic, kMonitorNone, false, false, ""},
        {"u-muted", "Korvanel: Track 2", kKindOwn, kMonitorNone, true, true, ""},
        {"u-mononly", "Music", kKindOwn, kMonitorOnly, false, true, ""},
        {"u-other", "Browser", kKindOther, kMonitorNone, false, true, ""},
    };
  }
  kvplugin::FeatureAnswer run(const std::string& text) { return ls->command(text); }
  // The gen of a fresh state answer.
  std::string gen() {
    const std::string json = run("state").json;
    // Skips the six characters of "gen": so the text up to the next comma is the bare number.
    const std::size_t at = json.find("\"gen\":") + 6;
    return json.substr(at, json.find(',', at) - at);
  }
  // Index 0 is Speakers A and 1 is Headset B in the default list. gen() sends a state request
  // first, which lists the devices and also retries a put-back that still waits, so the "on"
  // starts from a settled engine.
  bool turn_on(int index = 1, bool camera = false) {
    return run("on " + std::to_string(index) + " " + gen() + (camera ? " 1" : "")).ok;
  }
  // The "why" of an error answer, its escapes undone; empty for an answer without one.
  std::string why(const std::string& text) {
    const std::string json = run(text).json;
    const std::size_t at = json.find("\"why\":\"");
    if (at == std::string::npos) return {};
    std::string out;
    for (std::size_t i = at + 7; i < json.size() && json[i] != '"'; ++i) {
      if (json[i] == '\\' && i + 1 < json.size()) ++i;
      out += json[i];
    }
    return out;
  }
  // A new run of OBS on the same disk: the engine starts empty.
  void restart() {
    // The reset comes first so that the old engine is gone before the new one is built. The host
    // keeps its file, device and monitoring types, so calling this while the feature is on stands
    // for a crash.
    ls.reset();
    ls = std::make_unique<LiveStudio>(host);
  }
  // Waits (bounded) for the probe thread to end.
  bool wait_probe() {
    // Gives up after 6000 waits of 5 ms, about 30 seconds, and then returns false, so a stuck
    // probe fails the test instead of hanging it.
    for (int i = 0; i < 6000 && !ls->check_probe_done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return ls->check_probe_done();
  }

  FakeHost host;
  std::unique_ptr<LiveStudio> ls = std::make_unique<LiveStudio>(host);
};

TEST_F(LiveStudioTest, BadCommandsAreRefusedAndChangeNothing) {
  // Taken once up front, so the cases with this gen are refused for their index and not for an old
  // list.
  const std::string g = gen();
  struct Case {
    std::string text, why;
  } cases[] = {
      {"", kUnknownCommand},
      {"ON 1 " + g, kUnknownCommand},
      {"toolongword", kUnknownCommand},
      {"on 1", kListChanged},  // gen 0 is never listed
      {"on -1 " + g, kListChanged},
      {"on 99 " + g, kListChanged},
      {"on 2 " + g, kListChanged},  // two devices only
      {"check", kPressSendFirst},
  };
  // The whole answer is compared, so an extra field would fail too. The expected texts hold no
  // character that JSON must escape.
  for (const Case& c : cases) {
    const auto answer = run(c.text);
    EXPECT_FALSE(answer.ok) << c.text;
    EXPECT_EQ(answer.json, "{\"t\":\"ls.error\",\"why\":\"" + c.why + "\"}") << c.text;
  }
  EXPECT_EQ(host.writes, 0);
  EXPECT_EQ(host.current.id, "default");
}

TEST_F(LiveStudioTest, StateListsTheDevicesWithTheirGenAndRecommendation) {
  host.devices = {{"sink_a", "Speakers A"}, {"sink_b", "Head\tset"}};
  const auto answer = run("state");
  ASSERT_TRUE(answer.ok);
  EXPECT_EQ(answer.json, "{\"t\":\"ls.state\",\"on\":false,\"gen\":" + std::to_string(ls_devices_gen(host.devices)) +
                             ",\"devices\":[{\"name\":\"Speakers A\",\"rec\":false},{\"name\":\"Head\\u0009set\","
                             "\"rec\":true}],\"leftover\":false,\"check\":{\"state\":\"idle\"}}");
  // An empty list feeds no bytes to the hash, so the result is FNV-1a's 32-bit starting value.
  EXPECT_EQ(ls_devices_gen({}), 2166136261u);
  EXPECT_NE(ls_devices_gen(host.devices), ls_devices_gen({{"sink_a", "Speakers A"}}));
  // Without a known default output nothing is recommended.
  host.windows_default.clear();
  EXPECT_EQ(run("state").json.find("\"rec\":true"), std::string::npos);
}

TEST_F(LiveStudioTest, OnWritesTheRecordFirstThenRoutesTheSources) {
  ASSERT_TRUE(turn_on(1));
  EXPECT_EQ(host.device_at_first_write, "default");  // the file was written before OBS changed
  EXPECT_EQ(host.current, (Device{"sink_b", "Headset B"}));
  EXPECT_EQ(host.find("u-game")->monitoring, kMonitorAndOutput);
  EXPECT_EQ(host.find("u-mic")->monitoring, kMonitorAndOutput);
  EXPECT_EQ(host.find("u-mic2")->monitoring, kMonitorNone);    // inactive mic: left alone
  EXPECT_EQ(host.find("u-muted")->monitoring, kMonitorNone);   // muted: not to LIVE Studio
  EXPECT_EQ(host.find("u-mononly")->monitoring, kMonitorOnly); // the user's own choice
  EXPECT_EQ(host.find("u-other")->monitoring, kMonitorNone);
  Restore r;
  ASSERT_TRUE(restore_parse(host.file, &r));
  EXPECT_EQ(r.profile, "Main");
  EXPECT_EQ(r.before_id, "default");
  EXPECT_EQ(r.set_id, "sink_b");
  // Peers are the other profiles that exist at turn-on: the list is Main and Other, and Main is
  // running. A later put-back uses them when Main is gone.
  EXPECT_EQ(r.peers, std::vector<std::string>{"Other"});
  // u-muted is recorded although its type did not change. The idle mic, the monitor-only source
  // and the browser are absent. Each 0 is the type the source had before.
  EXPECT_EQ(r.sources, (std::vector<SavedSource>{{"u-game", 0}, {"u-mic", 0}, {"u-muted", 0}}));
  const std::string state = run("state").json;
  EXPECT_NE(state.find("\"on\":true"), std::string::npos);
  EXPECT_NE(state.find("\"device\":\"Headset B\",\"device_changed\":false,\"vcam\":false,\"monitor_only\":[\"Music\"]"),
            std::string::npos);
  EXPECT_GE(std::count(host.log_lines.begin(), host.log_lines.end(), "[korvanel] LIVE Studio sound: on"), 1);

  // Turning off reverses both parts, the device and the source types, and only then is there
  // nothing pending and no file.
  ASSERT_TRUE(run("off").ok);
  EXPECT_EQ(host.current, (Device{"default", "Default"}));
  for (const char* uuid : {"u-game", "u-mic", "u-muted"}) EXPECT_EQ(host.find(uuid)->monitoring, kMonitorNone) << uuid;
  EXPECT_FALSE(host.file_exists);
  EXPECT_FALSE(ls->pending());
}

// Each case blocks the "on" at a different point, and the end state must be the same: the old
// device, the old types, no file and the engine off.
TEST_F(LiveStudioTest, OnFailsWithoutChangingAnything) {
  struct Case {
    const char* what;
    std::function<void(FakeHost&)> arrange;
    std::string why;
    bool listed_again = false;  // a state answer lists the devices again before the "on"
  } cases[] = {
      {"an older list", [](FakeHost& h) { h.devices.push_back({"sink_c", "New"}); }, kListChanged, true},
      {"device gone", [](FakeHost& h) { h.devices[1].name = "Headset B (2)"; }, kDeviceGone},
      {"desktop capture of the device",
       [](FakeHost& h) { h.sources.push_back({"u-desk", "Desktop Audio", kKindDesktop, 0, false, true, "sink_b"}); },
       "OBS's \"Desktop Audio\" listens to Headset B, so sending Korvanel's sound there would echo. Pick another device."},
      {"OBS captured by itself",
       [](FakeHost& h) { h.sources.push_back({"u-self", "OBS app", kKindObsItself, 0, false, true, ""}); },
       "OBS's \"OBS app\" records OBS itself, so sending Korvanel's sound out of OBS would echo. Remove that source or "
       "pick another app in it first."},
      {"folder not writable", [](FakeHost& h) { h.writable = false; }, kSaveFailed},
      {"OBS refuses the device", [](FakeHost& h) { h.refuse_device = 1; }, "OBS couldn't use Headset B. Pick another device."},
  };
  // The cases change one shared host, so each round restores what an earlier one touched. The file
  // flag is cleared before restart, so the new engine finds no record.
  for (const Case& c : cases) {
    SetUp();
    host.devices = {{"sink_a", "Speakers A"}, {"sink_b", "Headset B"}};
    host.current = {"default", "Default"};
    host.writable = true;
    host.refuse_device = 0;
    host.file_exists = false;
    restart();
    // The gen is read before the host changes. With a new listing in between, the engine's gen
    // moves on and this one is too old. Without it the gen still matches, and only a look at the
    // present devices shows that Headset B was renamed, even though its id is still sink_b.
    const std::string g = gen();
    c.arrange(host);
    if (c.listed_again) run("state");
    EXPECT_EQ(why("on 1 " + g), c.why) << c.what;
    EXPECT_EQ(host.current.id, "default") << c.what;
    EXPECT_EQ(host.find("u-game")->monitoring, kMonitorNone) << c.what;
    // When OBS refuses the device, the record has already been written, since it goes to disk
    // before the device changes. It must be deleted again, or the next start would find settings
    // to put back that were never changed.
    EXPECT_FALSE(host.file_exists) << c.what;
    EXPECT_FALSE(ls->is_on()) << c.what;
  }
}

TEST_F(LiveStudioTest, EchoRulesForCapturesThatFollowTheDefaultOutput) {
  const Device a{"sink_a", "Speakers A"}, def{"default", "Default"};
  // Builds one desktop capture. An id of "default" or an empty one means that it follows the
  // system's default output.
  const auto follows = [](std::string id) {
    return std::vector<Source>{{"u", "Desktop", kKindDesktop, 0, false, true, std::move(id)}};
  };
  // An echo exists when the capture and the chosen device end at the same output, with "default"
  // resolved through windows_default. If that is unknown, sink_a against "default" cannot be
  // decided: it is reported as an echo, but marked uncertain.
  struct Case {
    const char* what;
    Device device;
    std::string capture_id, windows_default;
    bool echo, uncertain;
  } cases[] = {
      {"follows default, device is default", def, "default", "sink_a", true, false},
      {"follows default (empty id), device is default", def, "", "", true, false},
      {"follows default, which is the device", a, "default", "sink_a", true, false},
      {"follows default, another device", a, "default", "sink_b", false, false},
      {"follows default, default unknown", a, "default", "", true, true},
      {"names the default output, device is default", def, "sink_a", "sink_a", true, false},
      {"names another output", a, "sink_b", "sink_a", false, false},
  };
  for (const Case& c : cases) {
    host.windows_default = c.windows_default;
    // Starts as the opposite of the expected value, so a case passes only if echo_check really
    // writes the flag.
    bool uncertain = !c.uncertain;
    const std::string text = ls->echo_check(c.device, follows(c.capture_id), &uncertain);
    EXPECT_EQ(!text.empty(), c.echo) << c.what;
    EXPECT_EQ(uncertain, c.uncertain) << c.what;
  }
}

TEST_F(LiveStudioTest, AnUncertainEchoTurnsOffOnlyAfterTwoAndAHalfSeconds) {
  // Turned on before the capture exists; with the capture present the "on" itself could be
  // refused.
  ASSERT_TRUE(turn_on(0));
  host.windows_default.clear();
  host.sources.push_back({"u-desk", "Desktop Audio", kKindDesktop, 0, false, true, "default"});
  // Starts the watch at 1000 ms. The next call comes at 3499, one millisecond short of
  // kSoftEchoMs.
  ls->recheck();
  host.now += 2499;
  ls->recheck();
  EXPECT_TRUE(ls->is_on());
  host.windows_default = "sink_b";  // known again, and not this device: the watch starts over
  ls->recheck();
  host.windows_default.clear();
  // The new watch starts with the recheck at 5499 ms, already 4499 after the first sighting, so a
  // watch that had not been reset would turn off here. At 7998 it is still 1 ms short, and at 7999
  // the 2500 are full.
  host.now += 2000;
  ls->recheck();
  host.now += 2499;
  ls->recheck();
  EXPECT_TRUE(ls->is_on());
  host.now += 1;
  ls->recheck();
  EXPECT_FALSE(ls->is_on());
  EXPECT_EQ(ls->stop_text(), "Korvanel stopped sending sound to LIVE Studio: OBS's \"Desktop Audio\" listens to "
                             "Speakers A, so sending Korvanel's sound there would echo. Pick another device.");
  // A stop by the engine itself puts back the device and removes the file, just as "off" does.
  EXPECT_EQ(host.current.id, "default");
  EXPECT_FALSE(host.file_exists);
}

TEST_F(LiveStudioTest, ASureEchoStopsAtTheNextRecheckTask) {
  ASSERT_TRUE(turn_on(1));
  ls->task_tick();
  ASSERT_EQ(host.tasks.size(), 1u);
  ls->task_tick();  // within the second, and one task waits already
  host.now += 1000;
  ls->task_tick();
  // A second has passed, but the first task has not run yet, and no second one may pile up behind
  // it.
  EXPECT_EQ(host.tasks.size(), 1u);
  // The capture names sink_b itself, so the echo is certain and the 2500 ms wait does not apply.
  // Nothing happens until the queued task runs.
  host.sources.push_back({"u-desk", "Desktop Audio", kKindDesktop, 0, false, true, "sink_b"});
  host.run_tasks();
  EXPECT_FALSE(ls->is_on());
  EXPECT_FALSE(ls->published_on());
  EXPECT_NE(run("state").json.find("\"stopped\":\"Korvanel stopped sending sound to LIVE Studio: OBS's \\\"Desktop"),
            std::string::npos);
  EXPECT_NE(std::find(host.log_lines.begin(), host.log_lines.end(),
                      "[korvanel] LIVE Studio sound: off by itself, an OBS sound source now listens to that device; "
                      "settings put back"),
            host.log_lines.end());
}

// Routing is not fixed at turn-on: a recheck compares the sources with the record, adds those that
// now qualify and takes out those that no longer do.
TEST_F(LiveStudioTest, TheRecheckRoutesSourcesThatChanged) {
  ASSERT_TRUE(turn_on(1));
  host.find("u-game")->muted = true;  // muted on the panel: out of LIVE Studio
  host.find("u-mic2")->active = true; // the idle mic comes alive
  // Already monitor-only, so it is neither changed nor recorded; otherwise turning off would have
  // something to undo that the feature never did.
  host.sources.push_back({"u-new", "Korvanel: Track 3", kKindOwn, kMonitorOnly, false, true, ""});
  ls->task_queue();
  ASSERT_EQ(host.tasks.size(), 1u);
  host.run_tasks();
  EXPECT_EQ(host.find("u-game")->monitoring, kMonitorNone);
  EXPECT_EQ(host.find("u-mic2")->monitoring, kMonitorAndOutput);
  EXPECT_EQ(host.find("u-new")->monitoring, kMonitorOnly);
  ASSERT_NE(ls->saved_source_find("u-mic2"), nullptr);
  // The record holds the type from before the routing, not the present one, because this is the
  // value that the put-back restores.
  EXPECT_EQ(ls->saved_source_find("u-mic2")->monitoring, kMonitorNone);
  EXPECT_EQ(ls->saved_source_find("u-new"), nullptr);
  Restore r;
  ASSERT_TRUE(restore_parse(host.file, &r));
  // The three sources from the turn-on plus u-mic2, already on disk.
  EXPECT_EQ(r.sources.size(), 4u);
  // A write that fails leaves the new source out of the route.
  host.writable = false;
  host.sources.push_back({"u-late", "Mic 3", kKindMic, kMonitorNone, false, true, ""});
  ls->recheck();
  EXPECT_EQ(ls->saved_source_find("u-late"), nullptr);
  EXPECT_EQ(host.find("u-late")->monitoring, kMonitorNone);
}

// The put-back touches only what still has the value the feature gave it. The mic no longer has
// kMonitorAndOutput, so its new type stays, and the record is still finished and deleted.
TEST_F(LiveStudioTest, ACrashWhileOnIsPutBackAtTheNextStartInTheSameProfileAndCollection) {
  ASSERT_TRUE(turn_on(1));
  host.find("u-mic")->monitoring = kMonitorOnly;  // the user's own change while on stays
  restart();
  ls->frontend_event(OBS_FRONTEND_EVENT_FINISHED_LOADING);
  EXPECT_EQ(host.current.id, "default");
  EXPECT_EQ(host.find("u-game")->monitoring, kMonitorNone);
  EXPECT_EQ(host.find("u-mic")->monitoring, kMonitorOnly);
  EXPECT_FALSE(host.file_exists);
  EXPECT_FALSE(ls->pending());
}

// The record's two halves are settled apart: the device belongs to the profile, the source types
// to the scene collection. Here the profile matches and the collection does not, so the file stays
// for the sources alone.
TEST_F(LiveStudioTest, StartedInAnotherCollectionTheSourcesStayPending) {
  ASSERT_TRUE(turn_on(1));
  restart();
  host.collection = "Second";
  ls->frontend_event(OBS_FRONTEND_EVENT_FINISHED_LOADING);
  EXPECT_EQ(host.current.id, "default");  // same profile: the device is back
  EXPECT_EQ(host.find("u-game")->monitoring, kMonitorAndOutput);
  ASSERT_TRUE(host.file_exists);
  EXPECT_NE(run("state").json.find("\"leftover\":true"), std::string::npos);
  // A new turn-on must wait: u-game still has the routed type, and a fresh record would save that
  // as its old one. The state request inside gen() retries the put-back, but the collection still
  // does not match.
  EXPECT_EQ(why("on 0 " + gen()), "Korvanel still has to put back your old OBS sound settings from the \"Scenes\" "
                                  "scene collection. Open it in OBS once, then try again.");
  host.collection = "Scenes";
  ls->frontend_event(OBS_FRONTEND_EVENT_SCENE_COLLECTION_CHANGED);
  EXPECT_EQ(host.find("u-game")->monitoring, kMonitorNone);
  EXPECT_FALSE(host.file_exists);
  EXPECT_NE(run("state").json.find("\"leftover\":false"), std::string::npos);
}

// The record names Main, with Other as its peer. If Main still exists, the device waits for it. If
// Main is gone and Other runs, the device is neither put back nor kept pending, as Other was a
// profile of its own at turn-on. New is not among the peers, so there the device is put back.
TEST_F(LiveStudioTest, PeersAndGoneProfilesDecideWhoseDeviceIsPutBack) {
  struct Case {
    const char* what;
    std::string start_profile;
    std::vector<std::string> profile_list;
    bool device_back, pending_device;
  } cases[] = {
      {"another profile that still exists", "Other", {"Main", "Other"}, false, true},
      {"the profile is gone, a peer runs", "Other", {"Other"}, false, false},
      {"the profile is gone, a new profile runs", "New", {"New"}, true, false},
  };
  for (const Case& c : cases) {
    SetUp();
    host.profile = "Main";
    host.profile_list = {"Main", "Other"};
    host.current = {"default", "Default"};
    restart();
    ASSERT_TRUE(turn_on(1)) << c.what;
    restart();
    host.profile = c.start_profile;
    host.profile_list = c.profile_list;
    ls->frontend_event(OBS_FRONTEND_EVENT_FINISHED_LOADING);
    EXPECT_EQ(host.current.id == "default", c.device_back) << c.what;
    EXPECT_EQ(ls->record().device_saved, c.pending_device) << c.what;
    EXPECT_EQ(host.file_exists, c.pending_device) << c.what;
  }
}

TEST_F(LiveStudioTest, ADeviceOBSRefusesAtPutBackIsKeptAndTriedAgain) {
  ASSERT_TRUE(turn_on(1));
  // Refuses one change only. "off" still succeeds: the sources go back, while the device stays in
  // the record and the file is kept for the next try.
  host.refuse_device = 1;
  ASSERT_TRUE(run("off").ok);
  EXPECT_EQ(host.current.id, "sink_b");
  EXPECT_TRUE(ls->record().device_saved);
  ASSERT_TRUE(host.file_exists);
  EXPECT_FALSE(ls->record().sources.size());  // the sources were put back
  // The next state request puts it back and removes the file.
  const std::string state = run("state").json;
  EXPECT_EQ(host.current.id, "default");
  EXPECT_FALSE(host.file_exists);
  EXPECT_NE(state.find("\"leftover\":false"), std::string::npos);
  // The same after a crash: the next start's loading tries again.
  ASSERT_TRUE(turn_on(1));
  // The refusal now falls in the loading after a crash. The file must outlive that run as well, so
  // that another start can finish the job.
  restart();
  host.refuse_device = 1;
  ls->frontend_event(OBS_FRONTEND_EVENT_FINISHED_LOADING);
  EXPECT_TRUE(host.file_exists);
  restart();
  ls->frontend_event(OBS_FRONTEND_EVENT_FINISHED_LOADING);
  EXPECT_EQ(host.current.id, "default");
  EXPECT_FALSE(host.file_exists);
}

// The device is put back only while OBS still uses the one the feature set. Here it is sink_a
// instead of sink_b, so the user's choice stays and nothing is left pending.
TEST_F(LiveStudioTest, ADeviceTheUserChangedWhileOnIsLeftAlone) {
  ASSERT_TRUE(turn_on(1));
  host.current = {"sink_a", "Speakers A"};
  EXPECT_NE(run("state").json.find("\"device_changed\":true"), std::string::npos);
  ASSERT_TRUE(run("off").ok);
  EXPECT_EQ(host.current.id, "sink_a");
  EXPECT_FALSE(host.file_exists);
}

TEST_F(LiveStudioTest, TheCameraTheFeatureStarted) {
  ASSERT_TRUE(turn_on(1, true));
  EXPECT_TRUE(host.vcam);
  Restore r;
  ASSERT_TRUE(restore_parse(host.file, &r));
  EXPECT_TRUE(r.vcam_by_us);
  EXPECT_NE(std::find(host.log_lines.begin(), host.log_lines.end(), "[korvanel] LIVE Studio sound: on (virtual camera asked)"),
            host.log_lines.end());
  // Off while OBS records: the camera stays and the state tells why.
  host.picture_reason = "OBS is streaming or recording";
  ASSERT_TRUE(run("off").ok);
  EXPECT_TRUE(host.vcam);
  EXPECT_NE(run("state").json.find("\"stopped\":\"Sound is off. Korvanel left the OBS Virtual Camera running because "
                                   "OBS is streaming or recording. When you are not live, stop it in OBS.\""),
            std::string::npos);
  // On again (the camera still counts as ours), then off with nothing sending the picture: stopped.
  ASSERT_TRUE(turn_on(1));
  host.picture_reason.clear();
  ASSERT_TRUE(run("off").ok);
  EXPECT_FALSE(host.vcam);
  EXPECT_EQ(host.vcam_stops, 1);
  // A camera the user runs is never stopped.
  host.vcam = true;
  ASSERT_TRUE(turn_on(1, true));
  ASSERT_TRUE(run("off").ok);
  EXPECT_TRUE(host.vcam);
}

TEST_F(LiveStudioTest, TheCameraMarkAloneShowsAsLeftoverAfterARestart) {
  ASSERT_TRUE(turn_on(1, true));
  // The mark is cleared on disk at once. If it stayed, a camera that the user starts later would
  // count as the feature's own.
  ls->frontend_event(OBS_FRONTEND_EVENT_VIRTUALCAM_STOPPED);
  Restore r;
  ASSERT_TRUE(restore_parse(host.file, &r));
  EXPECT_FALSE(r.vcam_by_us);
  // A record with only the camera mark: the state shows it left over until the put-back runs.
  Restore only_mark;
  only_mark.profile = "Main";
  only_mark.vcam_by_us = true;
  host.file = restore_text(only_mark);
  ls->frontend_event(OBS_FRONTEND_EVENT_EXIT);
  restart();
  ls->frontend_event(OBS_FRONTEND_EVENT_SCENE_COLLECTION_CHANGING);  // a switch holds the retry off
  EXPECT_NE(run("state").json.find("\"leftover\":false"), std::string::npos);  // nothing read yet
  // A list event during the switch must not start the put-back; only the end of the switch does,
  // and then the file goes.
  ls->frontend_event(OBS_FRONTEND_EVENT_PROFILE_LIST_CHANGED);
  EXPECT_TRUE(host.file_exists);
  ls->frontend_event(OBS_FRONTEND_EVENT_SCENE_COLLECTION_CHANGED);
  EXPECT_FALSE(host.file_exists);
}

TEST_F(LiveStudioTest, AProfileSwitchWhileOnPutsBackBeforeTheSwitch) {
  ASSERT_TRUE(turn_on(1, true));
  // The event comes while the old profile is still loaded. The monitoring device is kept in the
  // profile, so the put-back has to finish now to reach the profile it was taken from.
  ls->frontend_event(OBS_FRONTEND_EVENT_PROFILE_CHANGING);
  EXPECT_FALSE(ls->is_on());
  EXPECT_FALSE(ls->published_on());
  EXPECT_EQ(host.current.id, "default");
  EXPECT_EQ(host.find("u-game")->monitoring, kMonitorNone);
  // The camera keeps running, but no record remains, so its mark does not outlast the switch. The
  // stop text therefore tells the user to stop it.
  EXPECT_FALSE(host.file_exists);
  EXPECT_EQ(ls->stop_text(), std::string(kSwitchStop) +
                                 " The OBS Virtual Camera is still running so your picture stays up. When you are not "
                                 "live, stop it in OBS.");
  ls->frontend_event(OBS_FRONTEND_EVENT_PROFILE_CHANGED);
}

TEST_F(LiveStudioTest, ListChangesDuringASwitchStartNoRestore) {
  ASSERT_TRUE(turn_on(1));
  restart();
  host.collection = "Second";
  ls->frontend_event(OBS_FRONTEND_EVENT_SCENE_COLLECTION_CHANGING);
  // The recorded collection's name is back before the switch has ended, so a put-back that went by
  // names alone would start at the list events below.
  host.collection = "Scenes";
  ls->frontend_event(OBS_FRONTEND_EVENT_SCENE_COLLECTION_LIST_CHANGED);
  ls->frontend_event(OBS_FRONTEND_EVENT_PROFILE_LIST_CHANGED);
  EXPECT_EQ(host.current.id, "sink_b");
  EXPECT_TRUE(host.file_exists);
  ls->frontend_event(OBS_FRONTEND_EVENT_SCENE_COLLECTION_CHANGED);
  EXPECT_EQ(host.current.id, "default");
  EXPECT_FALSE(host.file_exists);
}

TEST_F(LiveStudioTest, AfterExitNothingIsQueuedAndEveryCommandAnswersClosing) {
  ASSERT_TRUE(turn_on(1));
  ls->frontend_event(OBS_FRONTEND_EVENT_EXIT);
  // Far beyond the one-second limit between ticks, so it is not the limit that keeps the queue
  // empty.
  host.now += 5000;
  ls->task_tick();
  ls->task_queue();
  EXPECT_TRUE(host.tasks.empty());
  // Closing is checked before the command is read: even the empty text, otherwise an unknown
  // command, gets this answer.
  for (const char* text : {"state", "on 0 1", "off", "check", ""})
    EXPECT_EQ(why(text), kClosing) << text;
  // Not turned off: the record stays for the next start.
  EXPECT_EQ(host.current.id, "sink_b");
  EXPECT_TRUE(host.file_exists);
  // A task queued before the exit does nothing.
  ls->task_flag_clear();
  ls->task_queue();
  ls->frontend_event(OBS_FRONTEND_EVENT_SCRIPTING_SHUTDOWN);
  EXPECT_TRUE(host.tasks.empty());
}

// The source level is in dB and the device peak is linear: 0.1 is -20 dB, 0.5 about -6 dB, and 0
// becomes the floor of -200, as its logarithm is not finite. A source at -90 counts as silent, and
// a failed probe decides the verdict whatever the levels are.
TEST_F(LiveStudioTest, TheSoundCheckVerdicts) {
  struct Case {
    const char* what;
    bool muted, probe_ok;
    float source_db, device_peak;
    const char* code;
  } cases[] = {
      {"sound in OBS and on the device", false, true, -20.0f, 0.1f, "ok"},
      {"sound in OBS only", false, true, -20.0f, 0.0f, "missing"},
      {"sound on the device only", false, true, -90.0f, 0.5f, "other"},
      {"the game source muted", true, true, -20.0f, 0.0f, "quiet"},
      {"the device cannot be captured", false, false, -20.0f, 0.5f, "fail"},
  };
  for (const Case& c : cases) {
    SetUp();
    host.current = {"default", "Default"};
    restart();
    host.find("u-muted")->muted = true;
    host.find("u-mononly")->muted = true;  // the game source is the only one that could sound
    host.find("u-game")->muted = c.muted;
    host.source_level_db = c.source_db;
    host.device_peak = c.device_peak;
    host.probe_ok = c.probe_ok;
    ASSERT_TRUE(turn_on(1)) << c.what;
    const auto started = run("check");
    ASSERT_TRUE(started.ok) << c.what;
    EXPECT_NE(started.json.find("\"check\":{\"state\":\"running\"}"), std::string::npos) << c.what;
    // The mic is routed too but gets no meter: only the feature's own sounding source is measured.
    // With that one muted there is nothing to attach.
    EXPECT_EQ(host.meters, c.muted ? 0 : 1) << c.what;
    EXPECT_TRUE(ls->check_busy());
    // The fake probe waits for this, so the "running" answer above cannot race with the probe's
    // end.
    host.release_probe();
    ASSERT_TRUE(wait_probe()) << c.what;
    // The first state request after the probe's end reports the verdict, and by then the meters
    // are detached.
    const std::string state = run("state").json;
    const Verdict v = ls_check_verdict(c.probe_ok, c.muted ? -200.0f : c.source_db,
                                       c.device_peak > 0 ? 20.0f * std::log10(c.device_peak) : -200.0f, "Headset B");
    EXPECT_EQ(v.code, std::string(c.code)) << c.what;
    EXPECT_NE(state.find("\"check\":{\"state\":\"done\",\"code\":\"" + std::string(c.code) + "\",\"text\":\"" +
                         kvplugin::json_escape(v.text) + "\"}}"),
              std::string::npos)
        << c.what << state;
    EXPECT_EQ(host.meters, 0);
    EXPECT_FALSE(ls->check_busy());
  }
  EXPECT_EQ(ls_check_verdict(true, -20, -10, "Headset B").text,
            "Korvanel's sound is playing on Headset B. Now look at LIVE Studio's sound meter: it should move too.");
}

TEST_F(LiveStudioTest, ACheckDuringACheckAndOffDuringACheck) {
  ASSERT_TRUE(turn_on(1));
  ASSERT_TRUE(run("check").ok);
  EXPECT_EQ(why("check"), kCheckRunning);
  // The tick keeps going while the check runs, even once off.
  const auto answer = run("off");
  ASSERT_TRUE(answer.ok);
  EXPECT_NE(answer.json.find("\"check\":{\"state\":\"idle\"}}"), std::string::npos);
  EXPECT_FALSE(ls->check_busy());
  EXPECT_EQ(host.meters, 0);
  EXPECT_EQ(why("check"), kPressSendFirst);
}

TEST_F(LiveStudioTest, UnloadEndsARunningProbe) {
  ASSERT_TRUE(turn_on(1));
  ASSERT_TRUE(run("check").ok);
  // No release here either: unloading has to cancel the probe and wait for its thread, since
  // destroying a std::thread that is still joinable ends the process.
  ls->worker_stop();
  EXPECT_TRUE(ls->closing());
  EXPECT_EQ(why("state"), kClosing);
}

TEST(LiveStudioNames, MissingFromAList) {
  EXPECT_FALSE(name_missing_from({}, "A"));
  EXPECT_FALSE(name_missing_from({"A"}, ""));
  // The entry is made flat before comparing, so its tab matches the space in the name. An empty
  // list or an empty name proves nothing and gives false.
  EXPECT_FALSE(name_missing_from({"My\tA"}, "My A"));
  EXPECT_TRUE(name_missing_from({"B"}, "A"));
}

}  // namespace
}  // namespace kvls
