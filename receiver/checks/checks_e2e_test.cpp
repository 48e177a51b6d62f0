// The checks through the real Korvanel: the Python sender logs in and drives check.prepare and
// tagged status polls, the panel arms safe test cues with POST /api/test, and the plug-in's
// stand-in publishes OBS idle or streaming.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/named_objects.h"
#include "receiver/bridge/obs_state_block.h"
#include "receiver/bridge/rx_feed.h"
#include "receiver/bridge/text_slot_blocks.h"
#include "testing/child.h"
#include "testing/chromium.h"
#include "testing/live_receiver.h"
#include "testing/machine_lock.h"
#include "testing/panel_client.h"
#include "testing/temp_dir.h"

namespace {

using kvtest::LiveReceiver;
using kvtest::PanelClient;

// A plain substring search, so callers quote the whole key: "\"cue\":" does not match inside
// "cue_tag":1, because the closing quote has to follow cue.
bool has(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

std::unique_ptr<kvtest::Child> obs_stand_in(const LiveReceiver& rx, bool streaming) {
  std::vector<std::string> argv{kvtest::helper_program("kv_fake_plugin"), "--rx", kvbridge::rx_block_name(rx.name(), false),
                                "--obs", kvbridge::kObsStateBlockName, "--card", kvbridge::kCardBlockName};
  if (streaming) argv.push_back("--streaming");
  auto child = std::make_unique<kvtest::Child>(argv, rx.environment());
  // EXPECT rather than ASSERT: gtest's ASSERT macros return without a value, so they don't compile
  // in a function that returns one.
  EXPECT_EQ(child->read_line(), "ready");
  return child;
}

// Waits until GET /api/state holds the piece (the panel polls the same way).
bool wait_state(const PanelClient& panel, const std::string& piece) {
  // The deadline is looked at between requests, so a GET under way when the 30 s run out is still
  // judged. On a timeout the result is false and the caller decides what to print.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < end) {
    if (has(panel.api("GET", "/api/state").body, piece)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return false;
}

// The lines the script printed that start with "recv ".
std::vector<std::string> replies(const std::vector<std::string>& lines) {
  // Other output, such as "offer " lines, is dropped and the order is kept, so r[i] is the reply
  // to the i-th ask when each ask got one. That is why the tests assert the size before they
  // index.
  std::vector<std::string> out;
  for (const std::string& l : lines)
    if (l.rfind("recv ", 0) == 0) out.push_back(l.substr(5));
  return out;
}

// One receiver with its panel client. The member order matters: panel is built from rx.data_dir(),
// and C++ initialises members in the order of their declaration, so rx has to stay above panel.
// Destruction runs the other way, panel first.
struct CheckRun {
  // Arguments passed here replace the default instead of adding to it, so a test that wants more
  // flags has to repeat "--ui" itself.
  explicit CheckRun(const std::string& tag, std::vector<std::string> args = {"--ui"})
      : rx(tag, kvtest::LiveReceiverOptions{"", std::move(args), {}, {}}), panel(rx.data_dir()) {}
  // The steps build on each other and the first failure ends the chain: the receiver runs, it
  // prints its panel address, the panel's files are there, the panel is visited, and then the
  // sender pairs and logs in. Callers print rx.output() on false, as the result doesn't say which
  // step failed.
  bool start() {
    if (!rx.start() || !rx.wait_for("panel: http://127.0.0.1:", 20000)) return false;
    return panel.wait_for_files() && panel.visit() && rx.pair_and_login();
  }
  LiveReceiver rx;
  PanelClient panel;
};

// Two files keep the sender script and this thread in step. The script touches "polled" after its
// first poll, the test then arms the run and writes "armed", and the script goes on. So r[0] is
// from before the arming and r[1] and r[2] are from after it.
TEST(E2E, SafeTestCuesArmFromThePanelAndTheTaggedPollsCarryTheCue) {
  CheckRun run("checks-cues");
  ASSERT_TRUE(run.start()) << run.rx.output();
  std::unique_ptr<kvtest::Child> obs = obs_stand_in(run.rx, false);
  ASSERT_TRUE(wait_state(run.panel, "\"live\":\"no\"")) << run.panel.api("GET", "/api/state").body;
  const std::string step = run.rx.home() + "/polled", go = run.rx.home() + "/armed";
  // A tagged poll, then (once the panel armed the run) two more, an untagged "want_test" poll and a
  // prepare without a feed.
  std::vector<std::string> lines;
  // login_script returns once the script has ended, and the script waits in the middle for a file
  // this thread writes, so it needs a thread of its own. The thread fills lines by reference;
  // nothing may read them before join().
  std::thread sender([&] {
    lines = run.rx.login_script(
        "ask {\"t\":\"status\",\"cue_tag\":1}\n"
        "touch " + kvtest::peer_path(step) + "\n"
        "waitfile " + kvtest::peer_path(go) + "\n"
        "ask {\"t\":\"status\",\"cue_tag\":1}\n"
        "ask {\"t\":\"status\",\"cue_tag\":1}\n"
        "ask {\"t\":\"check.prepare\"}\n"
        "ask {\"t\":\"check.start\",\"id\":1e3,\"kind\":\"stream\",\"context\":1,\"feed\":1}\n"
        "ask {\"t\":\"status\",\"cue_tag\":0,\"want_test\":3}\n"
        "ask {\"t\":\"status\",\"cue_tag\":0,\"want_test\":3,\"dc_play_min\":12,\"dc_play_pauses\":true}\n");
  });
  // The result is kept instead of asserted here. A failing ASSERT returns from the test, and
  // destroying a std::thread that was not joined ends the whole process.
  const bool polled = kvtest::wait_for_file(step, 60000);
  kvtest::HttpReply armed{};
  if (polled) armed = run.panel.api("POST", "/api/test", "{}");
  // Written even when the first poll never came, so that a script standing at its waitfile can
  // finish and join() returns.
  kvtest::write_file(go, "");
  sender.join();
  ASSERT_TRUE(polled) << run.rx.output();
  EXPECT_EQ(armed.status, 200) << armed.body;
  EXPECT_EQ(armed.body, "{\"ok\":1}");

  const std::vector<std::string> r = replies(lines);
  // Seven asks give seven replies; touch and waitfile add no "recv " line.
  ASSERT_EQ(r.size(), 7u) << run.rx.output();
  EXPECT_FALSE(has(r[0], "\"cue\":")) << r[0];
  // Cuts out the whole member with its digits. The searched text is 7 characters long, so the
  // number starts at at + 7 and ends before the first non-digit: from ,"cue":42,"x" the cut is
  // ,"cue":42. The second poll has to carry the same piece, which shows that one armed run keeps
  // its cue from poll to poll.
  const std::size_t at = r[1].find(",\"cue\":");
  ASSERT_NE(at, std::string::npos) << r[1];
  const std::string cue = r[1].substr(at, r[1].find_first_not_of("0123456789", at + 7) - at);
  EXPECT_TRUE(has(r[2], cue)) << r[2];
  // Without a feed no picture was looked at: no sync point yet.
  EXPECT_FALSE(has(r[1], "\"sp_v\"")) << r[1];
  // No feed was started in this test, so the prepare gets code 11 and zeros for context and feed.
  EXPECT_EQ(r[3],
            "{\"t\":\"check.result\",\"id\":0,\"code\":11,\"deadline_ns\":0,\"context\":0,\"feed\":0,\"why\":\"The "
            "private feed changed or disconnected. Start again.\"}");
  // The id was sent as 1e3, which JSON reads as 1000, yet the expected answer has id 0 and code
  // 16.
  EXPECT_TRUE(has(r[4], "\"id\":0,\"code\":16,")) << r[4];
  // Both last polls have cue_tag 0 and still ask for a test with want_test 3, so the reply has to
  // say why there is none. The extra dc_play members in the last poll must not change that.
  const std::string untagged = ",\"test_why\":\"Check unavailable until both PCs support safe test cues. Install the "
                               "same Korvanel version on both PCs.\"";
  EXPECT_TRUE(has(r[5], untagged)) << r[5];
  EXPECT_TRUE(has(r[6], untagged)) << r[6];
  EXPECT_EQ(run.rx.count("tagged cue run armed"), 0);
  const std::string state = run.panel.api("GET", "/api/state").body;
  // The last poll's values turn up in the panel's state, with the JSON true written as 1.
  EXPECT_TRUE(has(state, ",\"dc_play_min\":12,\"dc_play_pauses\":1")) << state;
  EXPECT_FALSE(has(state, "\"sp_v\"")) << state;
  EXPECT_EQ(run.rx.stop(), 0);
}

TEST(E2E, SafeTestCuesAndCheckStartsAreRefusedWhileObsStreams) {
  CheckRun run("checks-live");
  ASSERT_TRUE(run.start()) << run.rx.output();
  std::unique_ptr<kvtest::Child> obs = obs_stand_in(run.rx, true);
  // The refusal comes once the stand-in's live state is published; the panel asks the same way.
  kvtest::HttpReply refused{};
  const std::string why = "Stop active OBS outputs and close the LIVE Studio projector before running the check.";
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < end) {
    refused = run.panel.api("POST", "/api/test", "{}");
    if (refused.status == 409 && has(refused.body, "Stop active")) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.body, "{\"error\":\"" + why + "\"}");
  // Runs without a second thread, since this script waits for no file.
  const std::vector<std::string> r = replies(run.rx.login_script(
      "ask {\"t\":\"status\",\"cue_tag\":1}\n"
      "ask {\"t\":\"check.prepare\"}\n"
      "ask {\"t\":\"check.start\",\"id\":7,\"kind\":\"stream\",\"context\":1,\"feed\":1}\n"));
  ASSERT_EQ(r.size(), 3u) << run.rx.output();
  EXPECT_FALSE(has(r[0], "\"cue\":")) << r[0];
  // prepare sends no id and is answered with 0, while the start below gets its own 7 back. Both
  // carry code 5 and the same words as the panel's refusal.
  EXPECT_EQ(r[1], "{\"t\":\"check.result\",\"id\":0,\"code\":5,\"deadline_ns\":0,\"context\":0,\"feed\":0,\"why\":\"" +
                      why + "\"}");
  EXPECT_EQ(r[2], "{\"t\":\"check.result\",\"id\":7,\"code\":5,\"deadline_ns\":0,\"context\":0,\"feed\":0,\"why\":\"" +
                      why + "\"}");
  EXPECT_EQ(run.rx.stop(), 0);
}

// Reads one member by scanning text, not by parsing JSON. The first match of the quoted name
// counts, and the value runs to the next comma or brace: in {"id":77,"code":1} the name code gives
// 1. Strings keep their quotes, and an object or a text with a comma is cut short. A missing
// member gives "", which atoi turns into 0, so callers that must tell the two apart test for empty
// first.
std::string member(const std::string& text, const std::string& name) {
  const std::size_t at = text.find("\"" + name + "\":");
  if (at == std::string::npos) return "";
  const std::size_t v = at + name.size() + 3;
  return text.substr(v, text.find_first_of(",}", v) - v);
}

// The sequence is prepare, start, at least 21 s of feed, sample, and then the same check once OBS
// is live. The context and feed numbers from the prepare reply have to go back in each start.
TEST(E2E, StreamCheckOverALiveFeedCarriesInventoryAndMeasuredTransport) {
  CheckRun run("checks-stream");
  ASSERT_TRUE(run.start()) << run.rx.output();
  const std::string plugin_dir = run.rx.home();  // the stand-in's scripted answers
  // The plug-in's answer to every check step: success, its inventory in slot B, a 60 s deadline.
  kvtest::write_file(plugin_dir + "/answer-14", "1 stream.inventory 60 0 {\"sources\":[{\"n\":\"Gaming PC\"}]}\n");
  std::vector<std::string> argv{kvtest::helper_program("kv_fake_plugin"), "--rx", kvbridge::rx_block_name(run.rx.name(), false),
                                "--obs", kvbridge::kObsStateBlockName, "--card", kvbridge::kCardBlockName, "--import",
                                plugin_dir};
  kvtest::Child obs(argv, run.rx.environment());
  ASSERT_EQ(obs.read_line(), "ready");
  kvtest::SenderOptions o;
  o.width = 320;
  o.height = 180;
  o.rate = 30;
  kvtest::FfmpegSender sender(run.rx.srt_url(), o);
  // Both waits have to come before the prepare: without a feed it is answered with code 11, and
  // with OBS streaming with code 5, as the two tests above show.
  ASSERT_TRUE(wait_state(run.panel, "\"feed\":\"receiving\"")) << run.rx.output();
  ASSERT_TRUE(wait_state(run.panel, "\"live\":\"no\""));

  std::vector<std::string> r = replies(run.rx.login_script("ask {\"t\":\"check.prepare\"}\n"));
  ASSERT_EQ(r.size(), 1u) << run.rx.output();
  EXPECT_EQ(member(r[0], "code"), "1") << r[0];
  // Kept as text, because they are pasted unchanged into the next requests. A fresh receiver's
  // first context is expected to be 1; of the feed number the test asks only that it isn't 0.
  const std::string context = member(r[0], "context"), feed = member(r[0], "feed");
  EXPECT_EQ(context, "1");
  ASSERT_NE(feed, "0") << r[0];

  const std::string sampled = run.rx.home() + "/started", go = run.rx.home() + "/sample";
  std::vector<std::string> lines;
  // Start and sample go through one script and so one login, with the wait for the file between
  // them. The transport is therefore measured while the sender stays in its session.
  std::thread gaming_pc([&] {
    lines = run.rx.login_script("ask {\"t\":\"check.start\",\"id\":77,\"kind\":\"stream\",\"context\":" + context +
                                ",\"feed\":" + feed + "}\ntouch " + kvtest::peer_path(sampled) + "\nwaitfile " + kvtest::peer_path(go) +
                                "\nask {\"t\":\"check.sample\",\"id\":77}\n");
  });
  // The transport is measured over at least 20 s of the feed after the start.
  const bool started = kvtest::wait_for_file(sampled, 60000);
  // Taken after the start was answered, so the time before it doesn't count. 21 s leaves one
  // second over the 20 the measurement needs.
  const auto from = std::chrono::steady_clock::now();
  while (started && std::chrono::steady_clock::now() - from < std::chrono::seconds(21)) {
    // Returns at once while the feed is receiving. If that state stays away for 30 s the loop
    // gives up, and the checks on the sample report the failure.
    if (!wait_state(run.panel, "\"feed\":\"receiving\"")) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the panel's own pace
  }
  // Written whether or not the start was seen, so the script's waitfile ends and the thread can be
  // joined before the first ASSERT.
  kvtest::write_file(go, "");
  gaming_pc.join();
  ASSERT_TRUE(started) << run.rx.output();
  r = replies(lines);
  ASSERT_EQ(r.size(), 2u) << run.rx.output();
  EXPECT_EQ(member(r[0], "code"), "1") << r[0];
  EXPECT_EQ(member(r[1], "code"), "1") << r[1];
  // The expected text stops after the first digit of window_ms on purpose, as the exact length
  // varies: a window of 21034 ms matches.
  EXPECT_TRUE(has(r[1], ",\"inventory\":{\"sources\":[{\"n\":\"Gaming PC\"}]},\"transport\":{\"picture\":\"receiving\","
                        "\"link\":{\"state\":\"measured\",\"window_ms\":2"))
      << r[1];

  // OBS goes live: a start is refused, a sample still reaches the plug-in.
  kvtest::write_file(plugin_dir + "/program", "streaming=1\n");
  // The state has to reach the receiver before the next request, or the start of check 78 could
  // still be accepted.
  ASSERT_TRUE(wait_state(run.panel, "\"live\":\"yes\"")) << run.panel.api("GET", "/api/state").body;
  r = replies(run.rx.login_script("ask {\"t\":\"check.start\",\"id\":78,\"kind\":\"stream\",\"context\":" + context +
                                  ",\"feed\":" + feed + "}\nask {\"t\":\"check.sample\",\"id\":77}\n"));
  ASSERT_EQ(r.size(), 2u) << run.rx.output();
  EXPECT_EQ(member(r[0], "code"), "5") << r[0];
  EXPECT_TRUE(has(r[1], "\"code\":5,")) << r[1];  // through the plug-in, then refused as OBS is live
  // Counts the kind-14 requests that name this check: 4d is 77 in hexadecimal, the id used above.
  // Other lines are skipped. asked is tested before each read, so no further read blocks once the
  // second match is in; if the lines stop coming, the loop ends and the count falls short.
  int asked = 0;
  for (std::optional<std::string> l; asked < 2 && (l = obs.read_line(30000));)
    if (l->rfind("request 14 ", 0) == 0) asked += has(*l, "P0000004d") ? 1 : 0;
  EXPECT_EQ(asked, 2);
  sender.stop();
  EXPECT_EQ(run.rx.stop(), 0);
}

// A feed whose flashes (drawbox under enable) come every 1.3 s and whose 1 kHz beeps are planted
// a given number of ms from them; a run of safe test cues armed from the panel measures it. It plays
// the feed in real time, so its name is one of the live tests' (run few at a time, after the rest).
class PlantedSyncPointE2E : public ::testing::TestWithParam<int> {};

// Each value gets its own receiver and its own media file. The offset is built into the file,
// measured by a run armed from the panel, and then compared both in the panel's state and in the
// reply to the gaming PC.
TEST_P(PlantedSyncPointE2E, IsMeasuredWithinOneFrame) {
  const int planted = GetParam();
  // Gives each offset a tag without a minus sign and keeps opposite values apart: -120 becomes
  // 1120, while 120 stays 120.
  CheckRun run("checks-sync" + std::to_string(planted < 0 ? 1000 - planted : planted));
  ASSERT_TRUE(run.start()) << run.rx.output();
  const std::string file = run.rx.home() + "/cues.ts";
  char beeps[200];
  // A 30 ms beep starts whenever t + 13 - offset is a multiple of 1.3. The 13 is ten whole
  // periods, so it leaves the phase alone and keeps the value given to mod positive. With 120 the
  // beeps start at 0.12 s and 1.42 s, each 120 ms after a flash; with -200 the text reads
  // 13--0.200 and they start at 1.1 s, 200 ms before the flash at 1.3 s. The commas are escaped
  // because a bare comma separates filters in ffmpeg.
  std::snprintf(beeps, sizeof beeps, "aevalsrc=if(lt(mod(t+13-%.3f\\,1.3)\\,0.03)\\,0.5*sin(2*PI*1000*t)\\,0):s=48000",
                planted / 1000.0);
  // At 60 pictures a second the 1.3 s period is exactly 78 frames, so each flash begins on a frame
  // boundary and adds no drift of its own. A flash of 0.1 s covers 6 frames. The file is made in
  // full before the feed starts, so encoding can't disturb the timing.
  ASSERT_EQ(kvtest::run_ffmpeg({"-f", "lavfi", "-i", "color=c=black:size=320x180:rate=60", "-f", "lavfi", "-i", beeps,
                                "-vf", "drawbox=x=0:y=0:w=iw:h=ih:color=white:t=fill:enable='lt(mod(t\\,1.3)\\,0.1)'",
                                "-t", "40", "-map", "0:v", "-map", "1:a", "-c:v", "libx264", "-preset", "ultrafast",
                                "-tune", "zerolatency", "-g", "60", "-pix_fmt", "yuv420p", "-c:a", "aac", "-ac", "2",
                                "-b:a", "128k", "-f", "mpegts", file},
                               120000),
            0);
  // Has to be idle, since arming the cues is refused while OBS streams.
  std::unique_ptr<kvtest::Child> obs = obs_stand_in(run.rx, false);
  kvtest::SenderOptions o;
  o.input_file = file;
  kvtest::FfmpegSender sender(run.rx.srt_url(), o);
  ASSERT_TRUE(wait_state(run.panel, "\"feed\":\"receiving\"")) << run.rx.output();
  ASSERT_TRUE(wait_state(run.panel, "\"live\":\"no\""));

  const std::string polled = run.rx.home() + "/polled", measured = run.rx.home() + "/measured";
  std::vector<std::string> lines;
  // The same exchange by files as in the cue test: the first poll comes before the run is armed,
  // the second after the panel has seen a result.
  std::thread gaming_pc([&] {
    lines = run.rx.login_script("ask {\"t\":\"status\",\"cue_tag\":1}\ntouch " + kvtest::peer_path(polled) + "\nwaitfile " + kvtest::peer_path(measured) +
                                "\nask {\"t\":\"status\",\"cue_tag\":1}\n");
  });
  const bool ok = kvtest::wait_for_file(polled, 60000);
  // Without the first poll nothing is armed and armed stays empty; the ASSERT after the join then
  // reports it.
  const kvtest::HttpReply armed = ok ? run.panel.api("POST", "/api/test", "{}") : kvtest::HttpReply{};
  // Six cues agree once the run has seen about 8 s of the feed.
  std::string state;
  // Six flashes 1.3 s apart take 7.8 s, so 30 s leaves ample room. state keeps the last body,
  // which the checks below read and print even if the loop timed out.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (ok && std::chrono::steady_clock::now() < end) {
    state = run.panel.api("GET", "/api/state").body;
    // Empty until the receiver reports pairs, hence the test before atoi.
    const std::string pairs = member(state, "sp_pairs");
    if (!pairs.empty() && std::atoi(pairs.c_str()) >= 6 && has(state, "\"sp_run\":1")) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the panel's own pace
  }
  // Comes after the loop, so the second poll is sent when the result is already there; released
  // earlier, it could be answered without sp_ms.
  kvtest::write_file(measured, "");
  gaming_pc.join();
  ASSERT_TRUE(ok) << run.rx.output();
  EXPECT_EQ(armed.body, "{\"ok\":1}");
  const std::string sp_ms = member(state, "sp_ms");
  ASSERT_FALSE(sp_ms.empty()) << state;
  // One frame at 60 pictures a second is 1000 / 60, about 16.7 ms. Positive values mean that the
  // beep comes after the flash.
  EXPECT_NEAR(std::atof(sp_ms.c_str()), planted, 16.7) << state;
  const int verdict = std::atoi(member(state, "sp_v").c_str());
  const double ms = std::atof(sp_ms.c_str());
  // The expected verdict follows the measured value, not the planted one. With 35 planted, a
  // measured 41 is within the tolerance and already on the far side of the limit, so the verdict
  // has to be 2 there and 1 at 39. Exactly 40 or -40 still counts as 1.
  EXPECT_EQ(verdict, ms > 40 ? 2 : (ms < -40 ? 3 : 1)) << state;
  const std::vector<std::string> r = replies(lines);
  ASSERT_EQ(r.size(), 2u) << run.rx.output();
  const std::string reply_ms = member(r[1], "sp_ms");
  ASSERT_FALSE(reply_ms.empty()) << r[1];
  // Held to the planted value with the same tolerance instead of to the panel's number, because
  // the two were read at different moments of a running measurement.
  EXPECT_NEAR(std::atof(reply_ms.c_str()), planted, 16.7) << r[1];
  EXPECT_TRUE(has(r[1], ",\"sp_run\":1")) << r[1];
  sender.stop();
  EXPECT_EQ(run.rx.stop(), 0);
}

// All offsets are below half the 1.3 s period (650 ms), so the nearest beep to a flash is the
// planted one: at 300 ms the previous beep is 1000 ms before that flash. A new value has to stay
// inside that range. -40 and 35 lie close enough to the verdict limits for either side to come up.
INSTANTIATE_TEST_SUITE_P(, PlantedSyncPointE2E, ::testing::Values(-200, -120, -40, 0, 35, 120, 300));

// The continuous test mode hands out cue ids on its own, but never while OBS is on air: a tagged
// run would put test beeps into the live stream.
TEST(E2E, ContinuousTestModeGivesNoCueWhileObsStreams) {
  // Nothing is posted to /api/test in this test; any cue that shows up comes from --av-check.
  CheckRun run("checks-avcheck", {"--ui", "--av-check"});
  ASSERT_TRUE(run.start()) << run.rx.output();
  const std::string dir = run.rx.home();
  kvtest::write_file(dir + "/program", "streaming=1\n");
  std::vector<std::string> argv{kvtest::helper_program("kv_fake_plugin"), "--rx", kvbridge::rx_block_name(run.rx.name(), false),
                                "--obs", kvbridge::kObsStateBlockName, "--card", kvbridge::kCardBlockName, "--import", dir};
  kvtest::Child obs(argv, run.rx.environment());
  ASSERT_EQ(obs.read_line(), "ready");
  // Without this wait a missing cue would prove little, since the receiver might not have seen any
  // OBS state yet.
  ASSERT_TRUE(wait_state(run.panel, "\"live\":\"yes\""));
  std::vector<std::string> r = replies(run.rx.login_script("ask {\"t\":\"status\",\"cue_tag\":1}\n"));
  ASSERT_EQ(r.size(), 1u) << run.rx.output();
  EXPECT_FALSE(has(r[0], "\"cue\":")) << r[0];
  kvtest::write_file(dir + "/program", "streaming=0\n");
  ASSERT_TRUE(wait_state(run.panel, "\"live\":\"no\""));
  // Both polls go through the same login and differ in cue_tag alone, so the tag decides between
  // them.
  r = replies(run.rx.login_script("ask {\"t\":\"status\",\"cue_tag\":1}\nask {\"t\":\"status\",\"cue_tag\":0}\n"));
  ASSERT_EQ(r.size(), 2u) << run.rx.output();
  EXPECT_TRUE(has(r[0], ",\"cue\":")) << r[0];
  EXPECT_FALSE(has(r[1], "\"cue\":")) << r[1];  // only a tagging gaming PC gets one
  EXPECT_EQ(run.rx.stop(), 0);
}


// The plug-in stand-in with its scripted answers in the receiver's home folder.
std::unique_ptr<kvtest::Child> card_stand_in(const LiveReceiver& rx) {
  std::vector<std::string> argv{kvtest::helper_program("kv_fake_plugin"), "--rx", kvbridge::rx_block_name(rx.name(), false),
                                "--obs", kvbridge::kObsStateBlockName, "--card", kvbridge::kCardBlockName, "--import",
                                rx.home()};
  auto child = std::make_unique<kvtest::Child>(argv, rx.environment());
  EXPECT_EQ(child->read_line(), "ready");
  return child;
}

// The argument of the next kind-11 request the stand-in took.
std::string next_command(kvtest::Child& obs) {
  for (int i = 0; i < 50; ++i) {
    const std::optional<std::string> line = obs.read_line(15000);
    if (!line) return "(none)";
    if (line->rfind("request 11 ", 0) == 0) return line->substr(line->find(' ', 11) + 1);
  }
  return "(none)";
}

kvtest::HttpReply card_post(const PanelClient& panel, const std::string& body) {
  return panel.api("POST", "/api/card", body);
}

TEST(E2E, CardCommandsReachThePluginAsTheirTexts) {
  CheckRun run("checks-card");
  ASSERT_TRUE(run.start()) << run.rx.output();
  std::unique_ptr<kvtest::Child> obs = card_stand_in(run.rx);
  ASSERT_TRUE(wait_state(run.panel, "\"live\":\"no\""));
  const std::string uuid = "0a1b2c3d-4e5f-6789-abcd-abcdef012345";
  struct Case {
    std::string body, command;
  };
  // The pairs cover the defaults and the limits. A set without a value becomes
  // 18446744073709551615, the largest 64-bit number; "Card" with a capital is not taken as card
  // and becomes auto; 500 ms is the largest delay that passes.
  for (const Case& c : std::vector<Case>{{"{\"do\":\"set\"}", "set 18446744073709551615"},
                                         {"{\"do\":\"audio\",\"use\":\"Card\"}", "audio auto"},
                                         {"{\"do\":\"local_apply\",\"uuid\":\"" + uuid + "\",\"ms\":500}",
                                          "local apply " + uuid + " 500"},
                                         {"{\"do\":\"finish\",\"apply\":1}", "finish 1"},
                                         {"{\"do\":\"local_mic_undo\"}", "local micundo"}}) {
    SCOPED_TRACE(c.body);
    const kvtest::HttpReply r = card_post(run.panel, c.body);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, "{\"ok\":1,\"reply\":reply:" + c.command + "}");
    EXPECT_EQ(next_command(*obs), c.command);
  }
  // The same with curl and the token, as a script of the user's would call it.
  const std::string origin = "http://127.0.0.1:" + std::to_string(run.panel.port());
  // The -w text begins with a line break, which ends the body's line and puts the status code on a
  // line of its own. That is why exactly two lines are read below.
  kvtest::Child curl({"/usr/bin/curl", "-s", "-H", "Origin: " + origin, "-H", "X-KV-Token: " + run.panel.token(), "-H",
                      "Sec-Fetch-Site: same-origin", "--data", "{\"do\":\"audio\",\"use\":\"card\"}", "-w",
                      "\n%{http_code}\n", origin + "/api/card"});
  EXPECT_EQ(curl.read_line(30000), "{\"ok\":1,\"reply\":reply:audio card}");
  EXPECT_EQ(curl.read_line(30000), "200");
  EXPECT_EQ(next_command(*obs), "audio card");
  // Refused in the receiver: nothing reaches the plug-in before the next good command.
  for (const std::string& bad : {"{\"do\":\"local_apply\",\"uuid\":\"" + uuid + "\",\"ms\":501}",
                                 "{\"do\":\"local_apply\",\"uuid\":\"" + uuid.substr(1) + "\",\"ms\":5}"}) {
    // Each body has one wrong part: 501 is one past the delay accepted above, and substr(1) leaves
    // 35 of the uuid's 36 characters. Both give the same message.
    const kvtest::HttpReply r = card_post(run.panel, bad);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "{\"error\":\"Pick a camera and a delay from 0 to 500 ms.\",\"code\":\"badarg\"}");
  }
  // The names are matched with their case: "sync" in small letters is a valid command in the
  // handshake test.
  EXPECT_EQ(card_post(run.panel, "{\"do\":\"SYNC\"}").body, "{\"error\":\"do\"}");
  EXPECT_EQ(card_post(run.panel, "not json").status, 400);
  EXPECT_EQ(card_post(run.panel, "{\"do\":\"list\"}").status, 200);
  // Had one of the refused bodies been passed on, its command would be read here instead of
  // "list".
  EXPECT_EQ(next_command(*obs), "list");
  // The plug-in's refusal and an OBS that does not answer.
  kvtest::write_file(run.rx.home() + "/answer-11-clear", "0 Nothing to clear\n");
  // The leading 0 in the scripted answer marks a refusal: the text after it becomes the error and
  // the status is 409. A leading 1, as in the handshake test, is a success.
  kvtest::HttpReply r = card_post(run.panel, "{\"do\":\"clear\"}");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, "{\"error\":\"Nothing to clear\"}");
  kvtest::write_file(run.rx.home() + "/answer-11-enable", "silent\n");
  r = card_post(run.panel, "{\"do\":\"enable\",\"on\":1}");
  EXPECT_EQ(r.status, 504);
  EXPECT_EQ(r.body, "{\"error\":\"OBS didn't answer. Is OBS open with Korvanel?\"}");

  // GET keeps the card state fresh; in capture-card mode the sound line and the summary come too.
  const std::string state = "{\"t\":\"card.state\",\"source_uuid\":\"" + uuid +
                            "\",\"kv_db\":-40,\"card_db\":-40,\"peak\":0.7,\"use\":\"dorezo\","
                            "\"sync\":{\"done\":1,\"picture_ms\":112}}";
  kvtest::write_file(run.rx.home() + "/card-state", state + "\n");
  // Compares the beginning alone, as the state behind it may not have arrived yet.
  EXPECT_EQ(run.panel.api("GET", "/api/card").body.rfind("{\"present\":1,\"state\":", 0), 0u);
  // The poll with "card":1 has to come before the loop below: the sound member is expected once
  // the gaming PC has reported that mode.
  const std::vector<std::string> polls = replies(run.rx.login_script("ask {\"t\":\"status\",\"card\":1}\n"));
  ASSERT_EQ(polls.size(), 1u) << run.rx.output();
  std::string got;
  const std::string sound = ",\"sound\":{\"line\":\"Your capture card still shows the picture. Korvanel sound from your "
                            "Gaming PC is disconnected.\",\"source\":\"dorezo\",\"lan_ok\":0,\"can_switch\":0,"
                            "\"offer_back\":0}}";
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < end) {
    got = run.panel.api("GET", "/api/card").body;
    if (got == "{\"present\":1,\"state\":" + state + sound) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_EQ(got, "{\"present\":1,\"state\":" + state + sound);
  // The summary comes from the sync member of the card state: done 1 and picture_ms 112 appear as
  // card_sync_done and card_sync_ms, here in the panel's state and below in the reply to the
  // gaming PC.
  EXPECT_TRUE(wait_state(run.panel, ",\"card_sync_done\":1,\"card_sync_ms\":112"));
  const std::vector<std::string> card_poll = replies(run.rx.login_script("ask {\"t\":\"status\",\"card\":1}\n"));
  ASSERT_EQ(card_poll.size(), 1u);
  EXPECT_TRUE(has(card_poll[0], ",\"card_sync_done\":1,\"card_sync_ms\":112")) << card_poll[0];
  EXPECT_EQ(run.rx.stop(), 0);
}

// Goes through one accepted self check, then the refusals, an offer nobody takes and a cancel.
// Each part depends on the gaming PC's latest poll and on the commands before it having been read,
// so the order of the blocks matters.
TEST(E2E, CheckHandshakeWithTheGamingPc) {
  CheckRun run("checks-handshake");
  ASSERT_TRUE(run.start()) << run.rx.output();
  kvtest::write_file(run.rx.home() + "/answer-11-self", "1 {\"t\":\"self.ok\"}\n");
  std::unique_ptr<kvtest::Child> obs = card_stand_in(run.rx);
  ASSERT_TRUE(wait_state(run.panel, "\"live\":\"no\""));
  const std::string polled = run.rx.home() + "/polled";
  std::vector<std::string> lines;
  // The script has to be polling while the POST below is still open, because that POST is answered
  // after the gaming PC has acknowledged the offer. The last ask acknowledges an id that was not
  // offered.
  std::thread gaming_pc([&] {
    lines = run.rx.login_script("ask {\"t\":\"status\",\"selfstim\":1}\ntouch " + kvtest::peer_path(polled) +
                                "\ncardack {\"t\":\"status\",\"selfstim\":1} | ,\"ok\":1\n"
                                "ask {\"t\":\"card.sync.ack\",\"id\":5,\"ok\":1}\n");
  });
  const bool ready = kvtest::wait_for_file(polled, 60000);
  kvtest::HttpReply started{};
  // The clock starts right before the POST, so the time measured is the request's own and not the
  // wait for the first poll.
  const auto from = std::chrono::steady_clock::now();
  if (ready) started = card_post(run.panel, "{\"do\":\"selfsync\",\"hold\":0}");
  const auto took = std::chrono::steady_clock::now() - from;
  gaming_pc.join();
  ASSERT_TRUE(ready) << run.rx.output();
  EXPECT_EQ(started.status, 200) << started.body;
  EXPECT_EQ(started.body, "{\"ok\":1,\"secs\":15,\"reply\":{\"t\":\"self.ok\"}}");
  EXPECT_GE(took, std::chrono::seconds(2));  // the gaming PC's window comes up first
  EXPECT_EQ(next_command(*obs), "self check");
  // hold 0 becomes "nohold". OBS records for 15 s while the offer below asks for 20 s of stimulus;
  // with the 2 s of lead, 2 + 15 = 17 s still fits.
  EXPECT_EQ(next_command(*obs), "self start 15 nohold");
  ASSERT_EQ(lines.size() > 3, true) << run.rx.output();
  std::vector<std::string> offer;
  for (const std::string& l : lines)
    if (l.rfind("offer ", 0) == 0) offer.push_back(l.substr(6));
  // The offer may not be printed more than once, however many polls the script made.
  ASSERT_EQ(offer.size(), 1u);
  EXPECT_TRUE(has(offer[0], ",\"secs\":20,\"self\":1}")) << offer[0];
  const std::vector<std::string> r = replies(lines);
  ASSERT_GE(r.size(), 2u);
  // Counted from the end, because the number of poll replies before the acknowledgement isn't
  // fixed.
  EXPECT_EQ(r[r.size() - 2], "{\"t\":\"card.sync.ack\",\"ok\":1}");
  EXPECT_EQ(r.back(), "{\"t\":\"card.sync.ack\",\"ok\":0,\"why\":\"stale\"}");

  // A camera check needs the receiver without OBS.
  kvtest::HttpReply camera = card_post(run.panel, "{\"do\":\"selfsync\",\"target\":\"camera\"}");
  EXPECT_EQ(camera.status, 409);
  EXPECT_TRUE(has(camera.body, "\"code\":\"role\"")) << camera.body;
  // An older gaming PC's poll: refused before anything is asked of OBS.
  replies(run.rx.login_script("ask {\"t\":\"status\"}\n"));
  // The poll before this one had no selfstim member, and that latest poll decides: the same
  // request succeeded earlier in this test. The poll's reply isn't needed, so the result of
  // replies() is dropped.
  kvtest::HttpReply old = card_post(run.panel, "{\"do\":\"selfsync\"}");
  EXPECT_EQ(old.status, 409);
  EXPECT_TRUE(has(old.body, "\"code\":\"oldplay\"")) << old.body;

  // "selfstim" as a text is not the whole-screen capture the check needs.
  replies(run.rx.login_script("ask {\"t\":\"status\",\"selfstim\":\"1\"}\n"));
  old = card_post(run.panel, "{\"do\":\"selfsync\"}");
  EXPECT_EQ(old.status, 409);
  EXPECT_TRUE(has(old.body, "\"code\":\"window\"")) << old.body;
  EXPECT_EQ(card_post(run.panel, "{\"do\":\"list\"}").status, 200);
  EXPECT_EQ(next_command(*obs), "list");  // neither refusal asked anything of OBS

  // Nobody takes the offer: 504 after 8 s and the status replies stop offering.
  const kvtest::HttpReply unanswered = card_post(run.panel, "{\"do\":\"sync\"}");
  EXPECT_EQ(unanswered.status, 504);
  EXPECT_EQ(unanswered.body,
            "{\"error\":\"Couldn't start the check on the PC you play on. Is Korvanel open there?\",\"code\":\"noplay\"}");
  // OBS was asked for its "check" before the offer went out. The next command read below is
  // "cancel", so the unanswered offer led to no start.
  EXPECT_EQ(next_command(*obs), "check");
  std::vector<std::string> after = replies(run.rx.login_script("ask {\"t\":\"status\",\"selfstim\":1}\n"));
  ASSERT_EQ(after.size(), 1u);
  EXPECT_FALSE(has(after[0], "\"card_sync\"")) << after[0];
  // A cancel tells the gaming PC to stop.
  EXPECT_EQ(card_post(run.panel, "{\"do\":\"cancel\"}").body, "{\"ok\":1,\"reply\":reply:cancel}");
  EXPECT_EQ(next_command(*obs), "cancel");
  // The stop reaches the gaming PC in the reply to its next status poll, hence the new login.
  after = replies(run.rx.login_script("ask {\"t\":\"status\",\"selfstim\":1}\n"));
  ASSERT_EQ(after.size(), 1u);
  EXPECT_TRUE(has(after[0], ",\"stop\":1}")) << after[0];
  EXPECT_EQ(run.rx.count("panel: capture-card sync check cancelled"), 1);
  EXPECT_EQ(run.rx.stop(), 0);
}

TEST(E2E, CameraCheckWithoutObs) {
  // Declared first so that it is released last, after the receiver below is gone.
  kvtest::MachineLock camera(kvtest::k_camera_lock);  // a broker another test runs would take its pictures
  CheckRun run("checks-camera", {"--ui", "--standalone-camera"});
  ASSERT_TRUE(run.start()) << run.rx.output();
  const std::string polled = run.rx.home() + "/polled";
  std::vector<std::string> lines;
  std::thread gaming_pc([&] {
    lines = run.rx.login_script("ask {\"t\":\"status\",\"selfstim\":1}\ntouch " + kvtest::peer_path(polled) +
                                "\ncardack {\"t\":\"status\",\"selfstim\":1} | ,\"ok\":1\n");
  });
  // The LIVE Studio projector's status, as the OBS plug-in would copy it there.
  kvos::SharedMapping proj =
      kvos::SharedMapping::create(kvbridge::kProjBlockName, kvbridge::kTextBlockSize, kvos::SharedMapping::IfLive::refuse);
  ASSERT_TRUE(proj);
  // The version goes in before the magic, so the block doesn't carry its mark while the version is
  // still missing.
  auto* block = static_cast<kvbridge::ProjBlock*>(proj.data());
  block->version = kvbridge::kTextBlockVersion;
  kvbridge::obs_store32(block->magic, kvbridge::kProjMagic);
  // Each call stamps the text with the current monotonic time, so a status counts as written at
  // that moment.
  auto projector = [&](const char* status) {
    kvbridge::text_slot_write(block->slot_a, 0, 0, kvos::system_clock().mono_ns(), status);
  };
  const bool ready = kvtest::wait_for_file(polled, 60000);
  kvtest::HttpReply on_air{}, r{};
  // Both requests are made while the script keeps polling for an offer. The first is refused
  // because the projector is active and must not use up the script's acknowledgement; the second,
  // with the projector idle, is the one it answers.
  if (ready) {
    projector("{\"avail\":true,\"active\":true}");
    on_air = card_post(run.panel, "{\"do\":\"selfsync\",\"target\":\"camera\"}");
    projector("{\"avail\":true,\"active\":false}");
    r = card_post(run.panel, "{\"do\":\"selfsync\",\"target\":\"camera\"}");
  }
  gaming_pc.join();
  EXPECT_EQ(on_air.status, 409) << on_air.body;
  EXPECT_TRUE(has(on_air.body, "\"code\":\"onair\"")) << on_air.body;
  ASSERT_TRUE(ready) << run.rx.output();
  EXPECT_EQ(r.status, 200) << r.body;
  // Stays empty if no offer was printed, and the ASSERT below catches that before the id is used
  // in the expected texts.
  std::string id;
  for (const std::string& l : lines)
    if (l.rfind("offer ", 0) == 0) id = member(l.substr(6), "id");
  ASSERT_FALSE(id.empty()) << run.rx.output();
  // The same id has to appear in the offer, in this reply and in the receiver's log line, which
  // ties the three to one check.
  EXPECT_EQ(r.body, "{\"ok\":1,\"secs\":20,\"target\":\"camera\",\"id\":" + id + "}");
  EXPECT_EQ(run.rx.count("panel: camera self check: the gaming PC is flashing and beeping for 20 s (#" + id + ")"), 1);
  // Within the 24 s of the acknowledged one.
  replies(run.rx.login_script("ask {\"t\":\"status\",\"selfstim\":1}\n"));
  // The poll just before keeps the gaming PC current, so the refusal is due to the running check
  // and not to a missing PC.
  r = card_post(run.panel, "{\"do\":\"selfsync\",\"target\":\"camera\"}");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, "{\"error\":\"A sync check is already running.\",\"code\":\"running\"}");
  EXPECT_EQ(card_post(run.panel, "{\"do\":\"self_cancel\"}").body, "{\"ok\":1,\"target\":\"camera\"}");
  EXPECT_EQ(run.rx.stop(), 0);
}

TEST(E2E, VodGuideIsServedByThePanel) {
  CheckRun run("checks-vod");
  ASSERT_TRUE(run.start()) << run.rx.output();
  const kvtest::HttpReply page = run.panel.get("/vod-guide.html");
  EXPECT_EQ(page.status, 200);
  EXPECT_TRUE(has(page.head, "text/html")) << page.head;
  EXPECT_TRUE(has(page.body, "Keep music off your VODs: 2 settings in OBS"));
  // The placeholder has to be gone and the script that sets the token has to stand in the page
  // instead.
  EXPECT_FALSE(has(page.body, "<!--KV_TOKEN-->"));
  EXPECT_TRUE(has(page.body, "window.KV_TOKEN="));
  // The path is matched exactly: neither another case nor a trailing slash finds the page.
  EXPECT_EQ(run.panel.get("/VOD-guide.html").status, 404);
  EXPECT_EQ(run.panel.get("/vod-guide.html/").status, 404);

  // In a real browser at 400 px wide: the ticks survive a reload, nothing scrolls sideways, and a
  // profile whose site data is blocked shows both unticked without a script error.
  const std::string chromium = kvtest::chromium_program();
  // GTEST_SKIP returns from the test, so without Chromium the HTTP checks above have run and
  // nothing below does.
  if (chromium.empty()) GTEST_SKIP() << "Chromium is not installed";
  const std::string url = "http://127.0.0.1:" + std::to_string(run.panel.port()) + "/vod-guide.html?k=" + run.panel.key();
  // What comes before "--" is for the Python script, what follows is the browser's command line.
  // Each profile name is a folder of its own in the receiver's home, so both runs start with no
  // stored ticks.
  auto browse = [&](const std::string& profile, std::vector<std::string> more) {
    std::vector<std::string> args{"--url", url};
    args.insert(args.end(), more.begin(), more.end());
    args.push_back("--");
    args.push_back(chromium);
    args.push_back("--headless");
    for (const std::string& f : kvtest::chromium_test_flags(run.rx.home() + "/" + profile)) args.push_back(f);
    return LiveReceiver::run_python("vod_guide_browser.py", args, 120000);
  };
  const std::vector<std::string> ticks = browse("profile-ticks", {"--shot", "vod-guide-400.png"});
  // Compared as a whole and in order, so an additional line fails as well. The reload line is the
  // one that shows the ticks were stored: they are set by the clicks and still there afterwards.
  const std::vector<std::string> want{"load a=0 b=0 sideways=0 width=400 title=Keep music off your VODs",
                                      "clicked a=1 b=1 stored={\"a\":true,\"b\":true}",
                                      "reload a=1 b=1",
                                      "errors 0",
                                      "shot vod-guide-400.png",
                                      "done"};
  EXPECT_EQ(ticks, want);
  const std::vector<std::string> blocked = browse("profile-blocked", {"--blocked"});
  // The parentheses around the vector are needed: the preprocessor splits macro arguments at
  // commas inside braces, but not inside parentheses.
  EXPECT_EQ(blocked, (std::vector<std::string>{"load a=0 b=0 sideways=0 width=400 title=Keep music off your VODs",
                                               "reload a=0 b=0", "errors 0", "done"}));
  EXPECT_EQ(run.rx.stop(), 0);
}

TEST(E2E, AVodGuideInThePanelsFolderWins) {
  // Declared before the run, so the folder is removed after the receiver has been destroyed.
  kvtest::TempDir ui;
  kvtest::write_file(ui.file("live.html"), "<html><body><!--KV_TOKEN-->live</body></html>");
  kvtest::write_file(ui.file("vod-guide.html"), "<html><body><!--KV_TOKEN-->my own guide</body></html>");
  CheckRun run("checks-vod-file", {"--ui", "--ui-root", ui.path()});
  ASSERT_TRUE(run.start()) << run.rx.output();
  const kvtest::HttpReply page = run.panel.get("/vod-guide.html");
  EXPECT_EQ(page.status, 200);
  // Both halves are needed: the folder's own text is there, and the built-in guide's title, which
  // the test above finds at the same address, is not.
  EXPECT_TRUE(has(page.body, "my own guide")) << page.body;
  EXPECT_FALSE(has(page.body, "Keep music off your VODs"));
  EXPECT_EQ(run.rx.stop(), 0);
}

}  // namespace
