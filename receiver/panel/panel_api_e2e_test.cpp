// The panel's API of the real Korvanel: its state and read-only status unpaired, paired by the
// Python sender, fed by ffmpeg over SRT, beside the OBS plug-in's stand-in and after it died, and
// the paired PCs switched and forgotten from the panel.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "receiver/bridge/obs_state_block.h"
#include "receiver/bridge/rx_feed.h"
#include "receiver/bridge/text_slot_blocks.h"
#include "platform/file.h"
#include "receiver/core/json.h"
#include "testing/child.h"
#include "testing/chromium.h"
#include "testing/temp_dir.h"
#include "testing/live_receiver.h"
#include "testing/panel_client.h"
#ifdef _WIN32
#include "testing/windows/dialog_answers.h"
#endif

namespace {

using kvtest::HttpReply;
using kvtest::LiveReceiver;
using kvtest::PanelClient;

const std::string kNoFeed =
    "{\"schema_version\":1,\"build_id\":\"1.1.0+status-ro.1\",\"link\":\"waiting\",\"feed\":\"waiting\","
    "\"last_frame_age_ms\":null,\"audio_tracks_seen\":{\"count\":0,\"roles\":[]},\"drift_estimate_ms\":null,"
    "\"setup_test_armed\":false}";

bool has(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

struct PanelReceiver {
  explicit PanelReceiver(const std::string& tag, std::vector<std::string> env = {})
      : rx(tag, kvtest::LiveReceiverOptions{"", {"--ui"}, std::move(env), {}}), panel(rx.data_dir()) {}
  bool start() {
    if (!rx.start()) return false;
    if (!rx.wait_for("panel: http://127.0.0.1:", 20000)) return false;
    return panel.wait_for_files() && panel.visit();
  }
  LiveReceiver rx;
  PanelClient panel;
};

std::unique_ptr<kvtest::Child> obs_stand_in(const LiveReceiver& rx) {
  std::vector<std::string> argv{kvtest::helper_program("kv_fake_plugin"), "--rx",
                                kvbridge::rx_block_name(rx.name(), false), "--obs", kvbridge::kObsStateBlockName,
                                "--card", kvbridge::kCardBlockName};
  auto child = std::make_unique<kvtest::Child>(argv, rx.environment());
  EXPECT_EQ(child->read_line(), "ready");
  return child;
}

TEST(E2E, PanelStateUnpairedPairedFedBesideObsAndAfterIt) {
  PanelReceiver run("panel-state");
  ASSERT_TRUE(run.start()) << run.rx.output();
  const PanelClient& panel = run.panel;

  HttpReply state = panel.api("GET", "/api/state");
  EXPECT_EQ(state.status, 200);
  EXPECT_EQ(state.header("Content-Type").rfind("application/json", 0), 0u) << state.head;
  for (const char* piece :
       {"{\"paired\":0,\"rx_ok\":0,\"play\":\"\",", "\"feed\":\"waiting\"", "\"peers\":[]", "\"live\":\"unknown\"",
        "\"live_why\":\"OBS isn't open, or Korvanel isn't loaded in it\"", "\"via\":\"on this PC (test)\"",
        "\"previous_crash\":false,", "\"livestudio\":1,\"update\":{", "},\"capture\":{", "\"homenet\":{\"pref\":\"auto\",",
         "\"autostart_available\":"})
    EXPECT_TRUE(has(state.body, piece)) << piece << "\n" << state.body;
  // The firewall is checked from the start whatever the network; its word is this host's.
  EXPECT_TRUE(has(state.body, "\"fw\":\"ok\"") || has(state.body, "\"fw\":\"missing\"") ||
              has(state.body, "\"fw\":\"blocked\"") || has(state.body, "\"fw\":\"unknown\""))
      << state.body;
  EXPECT_EQ(state.body.back(), '}');
  EXPECT_EQ(panel.api("GET", "/api/status-ro").body, kNoFeed);

  ASSERT_TRUE(run.rx.pair_and_login());
  state = panel.api("GET", "/api/state");
  EXPECT_TRUE(has(state.body, "{\"paired\":1,")) << state.body;
  EXPECT_TRUE(has(state.body, "\"active\":1,\"ok\":0}]")) << state.body;

  // Game sound, two app tracks and the mic, as the sender's stream ids announce them.
  kvtest::SenderOptions o;
  o.width = 640;
  o.height = 360;
  o.rate = 30;
  o.output_args = {"-map", "1:a", "-map", "1:a", "-map", "1:a", "-streamid", "0:256", "-streamid", "1:257",
                   "-streamid", "2:258", "-streamid", "3:259", "-streamid", "4:7681"};
  kvtest::FfmpegSender sender(run.rx.srt_url(), o);
  state.body = kvtest::wait_api_reply(panel, "/api/state", {"\"feed\":\"receiving\"", "\"w\":640,\"h\":360", "\"hist\":[1.00"});
  EXPECT_TRUE(has(state.body, "\"nominal\":30")) << state.body;
  // The page reads the whole state as JSON: a feed's drop-check members included, it must parse.
  EXPECT_EQ(kvobsimport::json_try_parse(state.body).kind, kvobsimport::Json::k_object) << state.body;
  const std::string ro = kvtest::wait_api_reply(
      panel, "/api/status-ro",
      {"\"feed\":\"receiving\"", "\"audio_tracks_seen\":{\"count\":4,\"roles\":[\"game\",\"app\",\"app\",\"mic\"]}"});
  EXPECT_FALSE(has(ro, "\"last_frame_age_ms\":null")) << ro;

  {
    std::unique_ptr<kvtest::Child> obs = obs_stand_in(run.rx);
    state.body = kvtest::wait_api_reply(panel, "/api/state", {"\"live\":\"no\"", "\"obs\":{\"present\":1,", "\"prog\":\"00000000\",", "\"prog_bind\":1,"});
    EXPECT_TRUE(has(state.body, "\"live_why\":\"\"")) << state.body;
    obs->kill_now();
  }
  // The dead plug-in's block stops being fresh, or goes with its last holder.
  state.body = kvtest::wait_api_reply(panel, "/api/state", {"\"live\":\"unknown\"", "\"obs\":{\"present\":0,"});
  EXPECT_FALSE(has(state.body, "\"live_why\":\"\"")) << state.body;

  // Forgetting the active PC while its feed runs: unpaired at once, the feed no longer counts.
  const std::size_t play = state.body.find("\"play\":\"");
  ASSERT_NE(play, std::string::npos);
  const std::string name = state.body.substr(play + 8, state.body.find('"', play + 8) - play - 8);
  ASSERT_FALSE(name.empty());
  EXPECT_EQ(panel.api("POST", "/api/forget", "{\"name\":\"" + name + "\"}").body, "{\"ok\":1}");
  state = panel.api("GET", "/api/state");
  EXPECT_TRUE(has(state.body, "{\"paired\":0,\"rx_ok\":0,\"play\":\"\",")) << state.body;
  EXPECT_TRUE(has(state.body, "\"peers\":[]")) << state.body;
  EXPECT_TRUE(has(panel.api("GET", "/api/status-ro").body, "\"audio_tracks_seen\":{\"count\":0,\"roles\":[]}"));
  sender.stop();
  EXPECT_TRUE(run.rx.running());
  EXPECT_EQ(run.rx.stop(), 0);
}

TEST(E2E, PanelSwitchesAndForgetsPairedPCsWhileTheFeedRuns) {
  PanelReceiver run("panel-peers");
  ASSERT_TRUE(run.start()) << run.rx.output();
  ASSERT_TRUE(run.rx.pair_and_login());
  kvtest::SenderOptions o;
  o.width = 320;
  o.height = 180;
  o.rate = 30;
  kvtest::FfmpegSender sender(run.rx.srt_url(), o);
  const PanelClient& panel = run.panel;
  kvtest::wait_api_reply(panel, "/api/status-ro", {"\"feed\":\"receiving\""});

  // A second gaming PC pairs by a code the panel asks for; it stays inactive while the feed runs.
  ASSERT_EQ(panel.api("POST", "/api/pair", "{}").body, "{\"ok\":1}");
  const std::string st = panel.api("GET", "/api/state").body;
  const std::size_t at = st.find("\"code\":\"");
  ASSERT_NE(at, std::string::npos) << st;
  const std::string code = st.substr(at + 8, 6);
  const std::string result = run.rx.pair_with(code, {"--name", "Second \"Rig\"\n<b>"});
  ASSERT_EQ(result.rfind("done ", 0), 0u) << result << run.rx.output();
  std::string peers = kvtest::wait_api_reply(panel, "/api/state", {"{\"name\":\"Second Rig<b>\",\"active\":0"});

  // The active PC again: nothing changes, the feed goes on.
  const std::size_t name_at = peers.find("\"peers\":[{\"name\":\"");
  ASSERT_NE(name_at, std::string::npos);
  const std::size_t name_end = peers.find('"', name_at + 18);
  const std::string active = peers.substr(name_at + 18, name_end - name_at - 18);
  EXPECT_EQ(panel.api("POST", "/api/active", "{\"name\":\"" + active + "\"}").body, "{\"ok\":1}");
  EXPECT_TRUE(has(panel.api("GET", "/api/status-ro").body, "\"feed\":\"receiving\""));

  // Make the second one active: the old PC's feed no longer counts.
  const HttpReply made = panel.api("POST", "/api/active", "{\"name\":\"Second Rig<b>\"}");
  EXPECT_EQ(made.status, 200) << made.body;
  const std::string ro = panel.api("GET", "/api/status-ro").body;
  EXPECT_TRUE(has(ro, "\"audio_tracks_seen\":{\"count\":0,\"roles\":[]}")) << ro;
  EXPECT_FALSE(has(ro, "\"feed\":\"receiving\"")) << ro;
  EXPECT_TRUE(run.rx.wait_for("active gaming PC: Second", 10000)) << run.rx.output();

  // Forget the active PC while its (old) feed still runs: the other one takes over.
  const HttpReply forgot = panel.api("POST", "/api/forget", "{\"name\":\"Second Rig<b>\"}");
  EXPECT_EQ(forgot.body, "{\"ok\":1}");
  peers = panel.api("GET", "/api/state").body;
  EXPECT_FALSE(has(peers, "Second")) << peers;
  EXPECT_TRUE(has(peers, "\"peers\":[{\"name\":\"" + active + "\",\"active\":1")) << peers;
  EXPECT_EQ(panel.api("POST", "/api/forget", "{\"name\":\"Second Rig<b>\"}").status, 404);
  sender.stop();
  EXPECT_EQ(run.rx.stop(), 0);
}

// The Capture folder's files whose names end so.
std::vector<std::string> files_ending(const std::string& folder, const std::string& end) {
  std::vector<kvos::DirEntry> entries;
  kvos::list_dir(folder, &entries);
  std::vector<std::string> out;
  for (const kvos::DirEntry& e : entries)
    if (e.name.size() > end.size() && e.name.compare(e.name.size() - end.size(), end.size(), end) == 0)
      out.push_back(folder + "/" + e.name);
  return out;
}

// What ffprobe says of a file's first picture stream: "codec,width,height", empty when it cannot read it.
std::string probe_picture(const std::string& path) {
  kvtest::Child probe({"/usr/bin/ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                       "stream=codec_name,width,height", "-of", "csv=p=0", path});
  const std::optional<std::string> line = probe.read_line(30000);
  return probe.wait(30000) == 0 && line ? *line : std::string();
}

// The next line of the walker that is not a plain progress line; empty when it ended.
std::string walker_line(kvtest::Child& walker, std::string* all) {
  while (std::optional<std::string> line = walker.read_line(120000)) {
    *all += *line + "\n";
    if (line->rfind("seen ", 0) != 0 && *line != "opened") return *line;
  }
  return {};
}

TEST(E2E, PanelPageWalkThroughPairsFeedsSavesAClipAndShowsRefusals) {
  if (kvtest::chromium_program().empty()) GTEST_SKIP() << "Debian's chromium is not installed (tools/deps.sh)";
  kvos::FileInfo info;
  if (!kvos::path_info("/usr/bin/chromedriver", true, &info)) GTEST_SKIP() << "chromium-driver is not installed (tools/deps.sh)";
  // The desktop's file dialog cancels until the test gives it an answer: on Linux the stand-in
  // dialog tool reads it from its answer file; on Windows the system's dialogs of the receiver are
  // answered as a user would.
  kvtest::TempDir work, profile;
#ifdef _WIN32
  kvtest::DialogAnswers dialogs;
  PanelReceiver run("panel-walk");
#else
  PanelReceiver run("panel-walk", {"PATH=" + kvtest::source_dir() + "testing/standins:" + std::string(std::getenv("PATH")),
                                   "KV_ZENITY_ANSWER=" + work.file("answer")});
#endif
  ASSERT_TRUE(run.start()) << run.rx.output();
#ifdef _WIN32
  dialogs.watch(static_cast<std::uint32_t>(run.rx.pid()));
#endif
  const std::string shot = kvtest::build_dir() + "/panel-walk.png";
  const std::string import_shot = kvtest::build_dir() + "/panel-walk-import.png";
  const std::string url = "http://127.0.0.1:" + std::to_string(run.panel.port()) + "/live.html?k=" + run.panel.key();
  const std::string steps = "open\t" + url + "\n" + "code\tpair-code\n" + "waitfile\t" + kvtest::peer_path(work.file("paired")) + "\n" +
                            "wait\tpeers\t(active)\n" + "wait\tfeed\treceiving\n" + "wait\tplats-none\tOBS reports no streaming platforms.\n" + "wait\tfeed-pic\t640×360\n" +
                            "set\treplay-min\t2\n" + "click\tbtn-replay-on\n" +
                            "wait\trec-state\tReplay buffer 2 min\n" + "waitfile\t" + kvtest::peer_path(work.file("clip")) + "\n" +
                            "set\tclip-s\t3\n" + "click\tbtn-clip-mp4\n" + "wait\tkv-msg\tSaving the clip as MP4.\n" +
                            "wait\trec-file\tLast clip:\n" + "set\trec-min\t0\n" + "click\tbtn-rec-start\n" +
                            "wait\tkv-msg\tSegment minutes must be 1 to 60\n" + "shot\t" + shot + "\n" +
                            // The stream card, while the first gaming PC still feeds (making the second one active
                            // ends that feed): the feed's preview; a short press does nothing, a hold arms the
                            // button and the next press asks; without OBS the server's refusal is shown.
                            "wait\tpreview-note\tThe gaming PC's feed\n" + "click\tbtn-golive\n" +
                            "wait\tbtn-golive\tHold to go live\n" + "hold\tbtn-golive\t1500\n" +
                            "wait\tbtn-golive\tPress again to go live\n" + "click\tbtn-golive\n" +
                            "wait\tkv-msg\tOBS is not surely idle, so nothing was started.\n" +
                            // A second gaming PC by a new code, its name shown as text and never as markup; made
                            // active from its row, then forgotten.
                            "click\tbtn-new-code\n" + "wait\tkv-msg\tA new code is shown.\n" + "code\tpair-code\n" +
                            "waitfile\t" + kvtest::peer_path(work.file("second")) + "\n" + "wait\tpeers\t<img src=x onerror=alert(1)>\n" +
                            "count\t#peers img\t0\n" + "clickpeer\t<img src=x onerror=alert(1)>\tpeer-make\n" + "wait\tkv-msg\tis now the active gaming PC.\n" +
                            "wait\tpeers\t<img src=x onerror=alert(1)> (active)\n" +
                            "clickpeer\t<img src=x onerror=alert(1)>\tpeer-forget\n" +
                            "wait\tkv-msg\t<img src=x onerror=alert(1)> is forgotten.\n" + "click\tbtn-net-check\n" +
                            "wait\tkv-msg\tChecking the network now.\n" +
                            "click\tbtn-myscenes-check\n" + "wait\tkv-msg\tOBS didn't answer. Is OBS open with Korvanel?\n" +
                            "wait\tproj-state\tOBS shares no projector state now.\n" +
                            // The setup import card: off until switched on, and no import to undo.
                            "wait\tsetup-state\tOff.\n" + "click\tbtn-setup-preview\n" +
                            "wait\tkv-msg\tSetup import is in testing and turned off. Turn it on first.\n" +
                            "click\tsetup-on\n" + "wait\tkv-msg\tSaved.\n" + "wait\tsetup-state\tOn.\n" +
                            "click\tbtn-setup-undo\n" + "wait\tkv-msg\tThat import is unavailable for Undo.\n" +
                            "click\tbtn-setup-preview\n" + "wait\tkv-msg\tChoose the bundle on this PC.\n" +
                            "wait\tsetup-state\tSetup selection cancelled.\n" +
                            // The local import card: a cancelled pick, then a collection staged with its counts;
                            // Open in OBS asks, and without OBS the refusal is shown.
                            "wait\timport-offer\tNothing to open yet.\n" + "click\tbtn-import-pick\n" +
                            "wait\timport-state\tCancelled: no collection was chosen.\n" + "shot\t" + import_shot + "\n";
  const std::string import_steps = "waitfile\t" + kvtest::peer_path(work.file("answered")) + "\n" + "click\tbtn-import-pick\n" +
                            "wait\tkv-msg\tChoose the collection on this PC.\n" + "wait\timport-state\tReady to open in OBS.\n" +
                            "wait\timport-offer\tFiles missing: 1. Fonts: 0. Scripts: 0. App sounds to pick: 0.\n" +
                            "click\tbtn-import-open\n" + "wait\tkv-msg\tThe streaming PC or its active link changed\n";
  kvtest::write_file(work.file("steps"), steps + import_steps);
  std::vector<std::string> argv = {"/usr/bin/python3", LiveReceiver::peer_script("panel_walk.py"), work.file("steps")};
  for (const std::string& f : kvtest::chromium_test_flags(profile.path())) argv.push_back(f);
  kvtest::Child walker(argv);
  std::string said;

  // The gaming PC pairs with the code the page shows.
  const std::string code_line = walker_line(walker, &said);
  ASSERT_EQ(code_line.rfind("code ", 0), 0u) << said;
  const std::string result = run.rx.pair_with(code_line.substr(5));
  ASSERT_EQ(result.rfind("done ", 0), 0u) << result << run.rx.output();
  kvtest::SenderOptions o;
  o.width = 640;
  o.height = 360;
  o.rate = 30;
  kvtest::FfmpegSender sender(run.rx.srt_url(LiveReceiver::result_field(result, "pass")), o);
  kvtest::write_file(work.file("paired"), "");

  // Once the replay buffer holds a few seconds, the page saves a clip of 3 s as MP4.
  kvtest::wait_api_reply(run.panel, "/api/capture", {"\"replay_minutes\":2"}, 60000);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < end) {
    const std::string c = run.panel.api("GET", "/api/capture").body;
    const std::size_t at = c.find("\"available_seconds\":");
    if (at != std::string::npos && std::atoi(c.c_str() + at + 20) >= 5) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  kvtest::write_file(work.file("clip"), "");

  const std::string shot_line = walker_line(walker, &said);
  EXPECT_EQ(shot_line, "shot " + shot) << said;
  const std::string second_code = walker_line(walker, &said);
  ASSERT_EQ(second_code.rfind("code ", 0), 0u) << said;
  const std::string second = run.rx.pair_with(second_code.substr(5), {"--name", "<img src=x onerror=alert(1)>"});
  ASSERT_EQ(second.rfind("done ", 0), 0u) << second << run.rx.output();
  kvtest::write_file(work.file("second"), "");
  // After the cancelled pick the dialog answers with a collection (a picture that is not there).
  EXPECT_EQ(walker_line(walker, &said), "shot " + import_shot) << said;
  kvtest::write_file(work.file("Show.json"), R"({"name":"Show","sources":[{"id":"image_source","name":"Pic",)"
                                             R"("settings":{"file":")" + work.file("gone.png") + R"("}}]})");
#ifdef _WIN32
  dialogs.answer("pick " + work.file("Show.json"));
#else
  kvtest::write_file(work.file("answer"), "pick " + work.file("Show.json") + "\n");
#endif
  kvtest::write_file(work.file("answered"), "");
  EXPECT_EQ(walker_line(walker, &said), "walked") << said;
  EXPECT_EQ(walker.wait(30000), 0) << said;
  const std::vector<std::string> clips = files_ending(run.rx.data_dir() + "/Capture", ".mp4");
  ASSERT_EQ(clips.size(), 1u) << said;
  EXPECT_EQ(probe_picture(clips[0]), "h264,640,360") << clips[0];
  EXPECT_TRUE(kvtest::exists(shot));
  const std::string peers = run.panel.api("GET", "/api/state").body;
  EXPECT_EQ(peers.find("<img"), std::string::npos) << peers;
  EXPECT_NE(peers.find("\"active\":1"), std::string::npos) << peers;
  sender.stop();
  EXPECT_EQ(run.rx.stop(), 0);
}

}  // namespace
