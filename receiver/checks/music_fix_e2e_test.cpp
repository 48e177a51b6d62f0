// The Music check's result and fix through the real Korvanel: the Python sender drives a Music
// check over the link, the plug-in's stand-in answers with a scripted diagnosis and scripted "mc"
// replies, the ffmpeg sender is the feed, and curl reads GET /api/state and posts /api/musicfix as
// a script on this PC would.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "receiver/bridge/obs_state_block.h"
#include "receiver/bridge/rx_feed.h"
#include "receiver/bridge/text_slot_blocks.h"
#include "receiver/core/json.h"
#include "platform/file.h"
#include "testing/child.h"
#include "testing/chromium.h"
#include "testing/live_receiver.h"
#include "testing/panel_client.h"
#include "testing/temp_dir.h"

namespace {

using kvobsimport::Json;
using kvtest::curl;

bool has(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

// Cuts a value out of JSON text without parsing it: skips the name, its two quotes and the colon,
// then stops at the next comma or closing brace. The first match wins, a string keeps its quotes,
// and a missing name gives empty text. It suits numbers and short plain strings, not objects or
// text with commas.
std::string member(const std::string& text, const std::string& name) {
  const std::size_t at = text.find("\"" + name + "\":");
  if (at == std::string::npos) return "";
  const std::size_t v = at + name.size() + 3;
  return text.substr(v, text.find_first_of(",}", v) - v);
}

const char* kOutOfDate = "{\"error\":\"That result is out of date. Run the check again on your Gaming PC.\"}";

class MusicFixRun {
 public:
  MusicFixRun() : rx_("music-fix", kvtest::LiveReceiverOptions{"", {"--ui"}, {}, {}}), panel_(rx_.data_dir()) {}

  bool start() {
    if (!rx_.start() || !rx_.wait_for("panel: http://127.0.0.1:", 20000)) return false;
    if (!panel_.wait_for_files() || !panel_.visit() || !rx_.pair_and_login()) return false;
    std::string diagnosis = kvtest::read_file(kvtest::source_dir() + "/receiver/checks/testdata/music_diagnosis_full.json");
    // The answer file holds the reply as one line, so the line breaks of the JSON become spaces,
    // which JSON allows between its tokens.
    for (char& c : diagnosis)
      if (c == '\n') c = ' ';
    // The prefix before the diagnosis is 23 characters long; the busy step in the first test cuts
    // off exactly that many to put another prefix in place.
    kvtest::write_file(rx_.home() + "/answer-14", "1 music.diagnosis 60 0 " + diagnosis + "\n");
    std::vector<std::string> argv{kvtest::helper_program("kv_fake_plugin"), "--rx", kvbridge::rx_block_name(rx_.name(), false),
                                  "--obs", kvbridge::kObsStateBlockName, "--card", kvbridge::kCardBlockName, "--import",
                                  rx_.home()};
    obs_ = std::make_unique<kvtest::Child>(argv, rx_.environment());
    return obs_->read_line() == "ready";
  }
  // Polls GET /api/state (as the panel does) until `test` holds; the last state in `out`.
  template <typename Test>
  bool wait_state(Test test, std::string& out) {
    // Gives up after 30 seconds, checking about every 200 ms. On failure `out` still holds the
    // last reply, so the caller's assertion can print it.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < end) {
      out = curl(panel_, "GET", "/api/state").body;
      if (test(out)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
  }
  // Compares raw text, so the piece has to match the JSON exactly as it is written, quotes and
  // spacing included.
  bool wait_piece(const std::string& piece, std::string& out) {
    return wait_state([&](const std::string& s) { return has(s, piece); }, out);
  }
  // One whole Music check from the gaming PC: prepare, start, one phase-4 sample; its replies.
  std::vector<std::string> music_check(std::uint32_t id) {
    std::vector<std::string> r;
    for (const std::string& l : rx_.login_script("ask {\"t\":\"check.prepare\"}\n"))
      if (l.rfind("recv ", 0) == 0) r.push_back(l.substr(5));
    // Without exactly one reply to the prepare request there is no context or feed to start with.
    // Returning early leaves a list that is not 3 long, which the callers' size checks catch.
    if (r.size() != 1) return r;
    const std::string ids = std::to_string(id);
    // The context and feed values go back as the raw text that member() cut out, so they are not
    // quoted again here.
    const std::string script =
        "ask {\"t\":\"check.start\",\"id\":" + ids + ",\"kind\":\"music\",\"context\":" + member(r[0], "context") +
        ",\"feed\":" + member(r[0], "feed") + ",\"uuid\":\"0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0\"}\n"
        "ask {\"t\":\"check.sample\",\"id\":" + ids + ",\"music\":\"4000000010000000100000000\"}\n";
    for (const std::string& l : rx_.login_script(script))
      if (l.rfind("recv ", 0) == 0) r.push_back(l.substr(5));
    return r;
  }
  kvtest::CurlReply post(const std::string& body) { return curl(panel_, "POST", "/api/musicfix", body); }
  // Scripts the reply to an "mc" command. The forms used below are "1 " and the answer, "0 " and
  // the failure text with an optional answer after a tab, and "silent" for no reply. It has to be
  // written before the request that should meet it.
  void plugin_mc(const std::string& answer) { kvtest::write_file(rx_.home() + "/answer-11-mc", answer + "\n"); }

  // Declared before panel_ because panel_ is built from rx_.data_dir(), and members are
  // initialised in the order they are declared.
  kvtest::LiveReceiver rx_;
  kvtest::PanelClient panel_;
  std::unique_ptr<kvtest::Child> obs_;
};

// Parses the whole state properly, which member() cannot replace here: the lines and the fix offer
// are nested.
Json musiccheck(const std::string& state) { return kvobsimport::json_try_parse(state).member("musiccheck"); }

// One receiver lives through the whole story, so the steps lean on what earlier ones left behind
// and cannot be reordered freely. The undo mask 5 stored by the successful fix, for example, is
// what the lost-undo message is built from.
TEST(E2E, MusicCheckResultFixAndUndoThroughThePanel) {
  MusicFixRun run;
  ASSERT_TRUE(run.start()) << run.rx_.output();
  std::string state;
  ASSERT_TRUE(run.wait_piece("\"live\":\"no\"", state)) << state;
  EXPECT_TRUE(has(state, ",\"music_check\":\"not_sending\",\"music_note\":\"Start sending from your Gaming PC to run "
                         "Music check (Preview).\",\"music_track\":-1"))
      << state;
  // With no result and no undo mask music_fix_json returns empty text, and the state then leaves
  // the member out altogether.
  EXPECT_FALSE(has(state, "\"musiccheck\"")) << state;

  kvtest::SenderOptions o;
  o.width = 320;
  o.height = 180;
  o.rate = 30;
  auto sender = std::make_unique<kvtest::FfmpegSender>(run.rx_.srt_url(), o);
  ASSERT_TRUE(run.wait_piece("\"feed\":\"receiving\"", state)) << run.rx_.output();
  // The ffmpeg feed names no Music track.
  ASSERT_TRUE(run.wait_piece("\"music_check\":\"no_music_track\"", state)) << state;

  std::vector<std::string> r = run.music_check(31);
  // The three replies are, in order, those to prepare, start and sample.
  ASSERT_EQ(r.size(), 3u) << run.rx_.output();
  EXPECT_EQ(member(r[1], "code"), "1") << r[1];
  EXPECT_TRUE(has(r[2], "\"extra\":{\"passed\":\"through untouched\"}")) << r[2];
  ASSERT_TRUE(run.wait_piece("\"musiccheck\":", state)) << state;
  Json m = musiccheck(state);
  EXPECT_EQ(m.member("source").as_string(), "Checked 'Spotify' (name match) on your Streaming PC. Other music sources: 2.");
  ASSERT_EQ(m.member("lines").size(), 4u) << state;
  EXPECT_EQ(m.member("lines").values[1].member("head").as_string(),
            "Your music is on the VOD track (track 2). Twitch will mute or flag your VODs.");
  // The id in this offer is the one that the fix requests below send, apart from the one that
  // tries 9.
  EXPECT_EQ(m.member("fix").to_string(), "{\"id\":8,\"tracks\":1,\"other\":false}");
  EXPECT_FALSE(m.has("stale"));

  // Refusals before OBS is asked.
  kvtest::CurlReply c = curl(run.panel_, "GET", "/api/musicfix");
  EXPECT_EQ(c.status, 405);
  EXPECT_EQ(c.body, "{\"error\":\"method\"}");
  // The object takes 19 bytes, and 110 spaces make it 129, one over the limit of 128. It would
  // still be valid JSON, so the size alone causes the refusal.
  c = run.post("{\"do\":\"fix\",\"id\":8}" + std::string(110, ' '));
  EXPECT_EQ(c.status, 413);
  EXPECT_EQ(c.body, "{\"error\":\"Request too large.\"}");
  // One stray character after a complete object makes the parse fail, which gives 400 and not a
  // fix.
  c = run.post("{\"do\":\"fix\",\"id\":8}x");
  EXPECT_EQ(c.status, 400);
  EXPECT_EQ(c.body, "{\"error\":\"Bad request.\"}");
  // Well formed, but 9 is not the id on offer.
  c = run.post("{\"do\":\"fix\",\"id\":9}");
  EXPECT_EQ(c.status, 409);
  EXPECT_EQ(c.body, kOutOfDate);

  // A plug-in that does not know "mc" yet.
  run.plugin_mc("0 Unknown card command");
  // This refusal returns before music_fix_undo is called, so the offer survives and the next step
  // can send id 8 again.
  c = run.post("{\"do\":\"fix\",\"id\":8}");
  EXPECT_EQ(c.status, 409);
  EXPECT_EQ(c.body, "{\"error\":\"Restart OBS to finish updating Korvanel, then try again.\"}");

  // The fix: the result turns stale, the offer goes, the undo comes.
  run.plugin_mc("1 {\"t\":\"mc.ok\",\"did\":\"fix\",\"tracks\":1,\"undo\":5,\"on_air\":false}");
  c = run.post("{\"do\":\"fix\",\"id\":8}");
  EXPECT_EQ(c.status, 200) << c.body;
  EXPECT_EQ(c.body, "{\"ok\":1}");
  // One read is enough, with no polling, because api_musicfix stores the outcome before it
  // replies.
  m = musiccheck(curl(run.panel_, "GET", "/api/state").body);
  EXPECT_EQ(m.member("stale").as_string(), "Music routing changed. Run the check again on your Gaming PC.");
  EXPECT_FALSE(m.has("fix"));
  EXPECT_EQ(m.member("undo").text, "5");

  // OBS restarted meanwhile: its undo is gone, and the panel says which tracks to turn back on.
  run.plugin_mc("0 There is nothing to undo.\t{\"t\":\"mc.error\",\"why\":\"There is nothing to undo.\",\"undo\":0}");
  c = run.post("{\"do\":\"undo\"}");
  EXPECT_EQ(c.status, 409);
  EXPECT_EQ(c.body, "{\"error\":\"OBS was restarted, so Undo is gone. To put it back, turn on track 1, 3 for your music "
                    "source in OBS > Edit > Advanced Audio Properties.\"}");
  EXPECT_FALSE(musiccheck(curl(run.panel_, "GET", "/api/state").body).has("undo"));

  // The plug-in's own refusal reaches the panel as it is, and its undo mask is taken over.
  run.plugin_mc("0 OBS is closing.\t{\"t\":\"mc.error\",\"why\":\"OBS is closing.\",\"undo\":4}");
  c = run.post("{\"do\":\"undo\"}");
  EXPECT_EQ(c.status, 409);
  EXPECT_EQ(c.body, "{\"error\":\"OBS is closing.\"}");
  m = musiccheck(curl(run.panel_, "GET", "/api/state").body);
  EXPECT_EQ(m.member("undo").text, "4");
  // A refusal passes an empty message to music_fix_undo, so the note from the earlier fix is still
  // there.
  EXPECT_EQ(m.member("stale").as_string(), "Music routing changed. Run the check again on your Gaming PC.");

  // OBS does not answer: the change may or may not have happened.
  r = run.music_check(32);
  ASSERT_EQ(r.size(), 3u) << run.rx_.output();
  // Waits for the offer, not just for "musiccheck": that member is already present from the
  // earlier result, while "fix" returns only with a result that is not stale.
  ASSERT_TRUE(run.wait_state([](const std::string& s) { return musiccheck(s).has("fix"); }, state)) << state;
  run.plugin_mc("silent");
  c = run.post("{\"do\":\"fix\",\"id\":8}");
  EXPECT_EQ(c.status, 504);
  EXPECT_EQ(c.body, "{\"error\":\"OBS didn't answer. Check the tracks in OBS before trying again.\"}");
  m = musiccheck(curl(run.panel_, "GET", "/api/state").body);
  EXPECT_EQ(m.member("stale").as_string(), "OBS didn't answer. Check the tracks in OBS before trying again.");
  EXPECT_FALSE(m.has("fix"));

  // OBS's scene or settings change after a check.
  r = run.music_check(33);
  ASSERT_EQ(r.size(), 3u) << run.rx_.output();
  ASSERT_TRUE(run.wait_state([](const std::string& s) { return musiccheck(s).has("fix"); }, state)) << state;
  kvtest::write_file(run.rx_.home() + "/program", "obsgen=2\n");
  ASSERT_TRUE(run.wait_piece("Your scene or settings in OBS changed since this check. Run it again on your Gaming PC.",
                             state))
      << state;
  EXPECT_FALSE(musiccheck(state).has("fix")) << state;
  c = run.post("{\"do\":\"fix\",\"id\":8}");
  EXPECT_EQ(c.status, 409);
  // This text is produced only before a command is sent, so it also shows that OBS was not asked.
  EXPECT_EQ(c.body, kOutOfDate);

  // The sender restarts the feed after a check: a new sending generation.
  r = run.music_check(34);
  ASSERT_EQ(r.size(), 3u) << run.rx_.output();
  ASSERT_TRUE(run.wait_state([](const std::string& s) { return musiccheck(s).has("fix"); }, state)) << state;
  // Kept to compare with the feed value that a check gets after the restart.
  const std::string feed_before = member(r[0], "feed");
  sender.reset();
  // The drop has to be seen before the second sender starts; otherwise the two senders could pass
  // for one unbroken feed.
  ASSERT_TRUE(run.wait_state([](const std::string& s) { return !has(s, "\"feed\":\"receiving\""); }, state)) << state;
  sender = std::make_unique<kvtest::FfmpegSender>(run.rx_.srt_url(), o);
  ASSERT_TRUE(run.wait_piece("Korvanel restarted sending since this check. Run it again on your Gaming PC.", state))
      << state;
  EXPECT_FALSE(musiccheck(state).has("fix")) << state;
  c = run.post("{\"do\":\"fix\",\"id\":8}");
  EXPECT_EQ(c.status, 409);
  EXPECT_EQ(c.body, kOutOfDate);
  // A new prepare reply must carry another feed value, so that a check is tied to the feed it was
  // prepared for.
  EXPECT_NE(member(run.music_check(35)[0], "feed"), feed_before);


  // A fix asked while another request to OBS runs (a slow check sample) is told to try again.
  std::string diagnosis = kvtest::read_file(run.rx_.home() + "/answer-14");
  // Swaps the 23-character prefix for one with 4000 where 0 stood, which slows the sample's answer
  // enough for another request to arrive meanwhile.
  kvtest::write_file(run.rx_.home() + "/answer-14", "1 music.diagnosis 60 4000 " + diagnosis.substr(23));
  // music_check blocks until its replies are in, so it needs its own thread. That thread writes
  // `r`, which must not be read before the join.
  std::thread gaming_pc([&] { r = run.music_check(36); });
  bool sampling = false;
  for (std::optional<std::string> l; !sampling && (l = run.obs_->read_line(30000));)
    sampling = l->rfind("request 14 ", 0) == 0 && has(*l, " P00000024");
  // Undo needs no valid offer, so the request gets as far as the command whatever state the stored
  // result is in.
  c = run.post("{\"do\":\"undo\"}");
  // Joined before the next ASSERT, because a failing ASSERT returns from the test, and destroying
  // a thread that is still joinable ends the program.
  gaming_pc.join();
  ASSERT_TRUE(sampling) << run.rx_.output();
  EXPECT_EQ(c.status, 409);
  EXPECT_EQ(c.body, "{\"error\":\"Korvanel is busy. Try again.\"}");
  // The refused undo did not disturb the check, which still got its three replies.
  EXPECT_EQ(r.size(), 3u);

  sender.reset();
  EXPECT_EQ(run.rx_.stop(), 0);
}

// The panel page's Music check card as a streamer meets it: the result's lines, then the fix
// button and the undo button, in headless Chromium.
TEST(E2E, MusicCardWalkThroughAsANewUser) {
  if (kvtest::chromium_program().empty()) GTEST_SKIP() << "Debian's chromium is not installed (tools/deps.sh)";
  kvos::FileInfo info;
  if (!kvos::path_info("/usr/bin/chromedriver", true, &info)) GTEST_SKIP() << "chromium-driver is not installed (tools/deps.sh)";
  MusicFixRun run;
  ASSERT_TRUE(run.start()) << run.rx_.output();
  kvtest::SenderOptions o;
  o.width = 320;
  o.height = 180;
  o.rate = 30;
  kvtest::FfmpegSender sender(run.rx_.srt_url(), o);
  std::string state;
  ASSERT_TRUE(run.wait_piece("\"feed\":\"receiving\"", state)) << run.rx_.output();
  ASSERT_EQ(run.music_check(41).size(), 3u) << run.rx_.output();
  // Written before the browser starts, so the click on the fix button finds its reply ready. The
  // mask 1 stands for track 1 and makes the undo button appear.
  run.plugin_mc("1 {\"t\":\"mc.ok\",\"did\":\"fix\",\"tracks\":1,\"undo\":1,\"on_air\":false}");

  // Declared before the walker process object, so both directories are destroyed after it.
  kvtest::TempDir work, profile;
  // Goes to the build directory so that the picture is still there when the temporary directories
  // are gone.
  const std::string shot = kvtest::build_dir() + "/music-card.png";
  const std::string url = "http://127.0.0.1:" + std::to_string(run.panel_.port()) + "/live.html?k=" + run.panel_.key();
  // One step per line, with tab-separated fields. The waitfile step holds the browser between the
  // two clicks until the loop below has changed the plug-in's reply from fix to undo.
  const std::string steps =
      "open\t" + url + "\n" + "wait\tmusic-ready\tPick your music app, then choose Music on its own track.\n" +
      "wait\tmusic-source\tChecked 'Spotify' (name match) on your Streaming PC.\n" +
      "wait\tmusic-lines\tYour music is on the VOD track (track 2). Twitch will mute or flag your VODs.\n" +
      "click\tbtn-music-fix\n" + "wait\tkv-msg\tThe music is off the tracks that should stay music-free.\n" +
      "wait\tmusic-stale\tMusic routing changed. Run the check again on your Gaming PC.\n" +
      "waitfile\t" + kvtest::peer_path(work.file("undo-answer")) + "\n" + "click\tbtn-music-undo\n" +
      "wait\tkv-msg\tThe music tracks are back as they were.\n" +
      "wait\tmusic-stale\tMusic routing put back. Run the check again on your Gaming PC.\n" + "shot\t" + kvtest::peer_path(shot) + "\n";
  kvtest::write_file(work.file("steps"), steps);
  std::vector<std::string> argv = {"/usr/bin/python3", kvtest::LiveReceiver::peer_script("panel_walk.py"), work.file("steps")};
  for (const std::string& f : kvtest::chromium_test_flags(profile.path())) argv.push_back(f);
  kvtest::Child walker(argv);
  std::string said, last;
  while (std::optional<std::string> line = walker.read_line(120000)) {
    said += *line + "\n";
    last = *line;
    if (line->rfind("seen music-stale Music routing changed", 0) == 0) {
      // The new reply has to be in place before the undo-answer file appears, since that file
      // releases the click on undo. The other way round, the click could still meet the fix reply,
      // whose mask 1 would keep the undo on offer.
      run.plugin_mc("1 {\"t\":\"mc.ok\",\"did\":\"undo\",\"tracks\":1,\"undo\":0,\"on_air\":false}");
      kvtest::write_file(work.file("undo-answer"), "");
    }
    // Either line settles the walk: the screenshot is its last step, and a failure ends it early.
    if (line->rfind("shot ", 0) == 0 || line->rfind("fail", 0) == 0) break;
  }
  // Passes only if the walk got as far as the screenshot; on failure the collected output shows
  // where it stopped.
  EXPECT_EQ(last, "shot " + kvtest::peer_path(shot)) << said;
  while (std::optional<std::string> line = walker.read_line(30000)) said += *line + "\n";
  EXPECT_EQ(walker.wait(30000), 0) << said;
  // The undo reply carried the mask 0, so nothing is left to undo.
  EXPECT_FALSE(musiccheck(curl(run.panel_, "GET", "/api/state").body).has("undo"));
  sender.stop();
  EXPECT_EQ(run.rx_.stop(), 0);
}

}  // namespace
