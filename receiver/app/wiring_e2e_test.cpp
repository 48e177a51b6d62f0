// What the running program itself does once a gaming PC pairs: the name it gives, the answers of
// the parts it does not have, every new pairing code on the console, a second pairing against
// OBS's live state and the listener taking the new pairing's passphrase. All through the real
// Korvanel, the Python gaming PC and, where a feed is needed, the ffmpeg command line.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/program.h"
#include "platform/host_names.h"
#include "receiver/bridge/obs_state_block.h"
#include "receiver/bridge/rx_feed.h"
#include "receiver/bridge/text_slot_blocks.h"
#include "receiver/link/paired_pcs.h"
#include "testing/child.h"
#include "testing/live_receiver.h"

namespace kvrx {
namespace {

// The plain answers of a login script, in order.
std::vector<std::string> answers(const std::vector<std::string>& lines, std::string* result) {
  std::vector<std::string> out;
  for (const std::string& l : lines) {
    if (l.rfind("recv ", 0) == 0) out.push_back(l.substr(5));
    if (l.rfind("status ", 0) == 0) out.push_back(l.substr(7));
    if (l.rfind("result ", 0) == 0 && result) *result = l.substr(7);
  }
  return out;
}

TEST(WiringE2E, PairingNamesThisPcAndPartsNotBuiltAnswerWhileTheLinkStaysUp) {
  kvtest::LiveReceiver rx("wiring-kinds");
  ASSERT_TRUE(rx.start());
  ASSERT_TRUE(rx.pair_and_login());
  // p2.done carries this computer's own name, not a placeholder.
  EXPECT_EQ(rx.receiver_name(), kvlink::clean_pc_name(kvos::host_name()));
  EXPECT_NE(rx.receiver_name(), "?");

  struct Case {
    const char* message;
    const char* answer;
  };
  const Case cases[] = {
      {R"({"t":"cam.state","cast":1,"seq":7,"gen":1,"on":1})", R"({"t":"cam.ack","seq":7,"ok":1})"},
      // Go live and end stream are built: an unconfirmed one is refused at once.
      {R"({"t":"golive"})", R"({"t":"req.fail","why":"Not confirmed"})"},
      {R"({"t":"endlive","confirm":"go-live"})", R"({"t":"req.fail","why":"Not confirmed"})"},
      {R"({"t":"brb.get","id":3,"brb_v":1})",
       R"({"t":"brb.reply","result":"unavailable","id":3,"brb":{"available":false,"state":"off","remaining_s":0,"countdown":false,"image":false,"epoch":0,"last_id":0}})"},
      {R"({"t":"set_brb_active","id":4,"epoch":1,"active":true})",
       R"({"t":"brb.reply","result":"unavailable","id":4,"brb":{"available":false,"state":"off","remaining_s":0,"countdown":false,"image":false,"epoch":0,"last_id":0}})"},
      // Be Right Back is built: without a presenter it is unavailable; a malformed upload is refused.
      {R"({"t":"brbpic.begin","size":10})", R"({"t":"brbpic.ack","op":"begin","ok":0,"why":"args","pic":""})"},
      // The slate is built: the active gaming PC's settings are kept.
      {R"({"t":"brbslate.set","preset":"night"})", R"({"t":"brbslate.ack","ok":1,"v":3,"pic":""})"},
      {R"({"t":"edit.index","v":1,"seq":5})", R"({"t":"edit.refused","v":1,"code":"bad_field"})"},  // edit.index carries no seq
      {R"({"t":"dest.get"})", R"({"t":"dest","list":[]})"},
      // Destinations are built: a list without its counter is out of date.
      {R"({"t":"dest.set","n":1})", R"({"t":"dest.fail","why":"Out of date. Try again."})"},
      {R"({"t":"preview.get"})", R"({"t":"preview","src":"none"})"},
      // Checks are built: a start without its id and ticket is refused as invalid.
      {R"({"t":"check.start"})",
       R"({"t":"check.result","id":0,"code":16,"deadline_ns":0,"context":0,"feed":0,"why":"The check request is invalid."})"},
      // The check handshake is built: an ack without an offer is stale.
      {R"({"t":"card.sync.ack"})", R"({"t":"card.sync.ack","ok":0,"why":"stale"})"},
      // diag.collect is built: its chunked answer is checked by the diagnostics end-to-end test.
  };
  std::string script;
  for (const Case& c : cases) script += std::string("seal ") + c.message + "\nrecv\n";
  script += "status 1\n";  // the link is still up after all of them
  std::string result;
  const std::vector<std::string> got = answers(rx.login_script(script), &result);
  EXPECT_EQ(result, "done") << rx.output();
  std::string all;
  for (const std::string& g : got) all += g + "\n";
  ASSERT_EQ(got.size(), std::size(cases) + 1) << all << rx.output();
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(got[i], cases[i].answer) << cases[i].message;
  EXPECT_NE(got.back().find("\"t\":\"status\""), std::string::npos) << got.back();

  // An unknown kind still ends the session without an answer.
  const std::vector<std::string> unknown = rx.login_script("seal {\"t\":\"no.such.kind\"}\neof\n");
  EXPECT_NE(std::find(unknown.begin(), unknown.end(), "closed"), unknown.end()) << rx.output();
  EXPECT_EQ(rx.stop(), 0);
}

// Every code the receiver draws is shown: after a typo, after one PC's flood, and what is said when
// the window closes for good.
TEST(WiringE2E, EveryNewPairingCodeIsShownAndAClosedWindowSaysHowToGoOn) {
  struct Case {
    const char* name;
    std::vector<const char*> wrong_sources;  // one wrong try from each, the newest code each time
    const char* right_source;                // then the newest code from there
    const char* right_result;                // "done" or the refusal
  };
  const Case cases[] = {
      {"typo", {"127.0.0.1"}, "127.0.0.1", "done"},
      {"one PC floods", {"127.0.0.2", "127.0.0.2", "127.0.0.2"}, "127.0.0.2", "p2.closed"},
      {"another PC after a flood", {"127.0.0.2", "127.0.0.2", "127.0.0.2"}, "127.0.0.3", "done"},
      {"window closed",
       {"127.0.0.2", "127.0.0.2", "127.0.0.2", "127.0.0.3", "127.0.0.3", "127.0.0.3", "127.0.0.4", "127.0.0.4",
        "127.0.0.4"},
       "127.0.0.5",
       "p2.closed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kvtest::LiveReceiver rx("wiring-codes");
    ASSERT_TRUE(rx.start());
    ASSERT_TRUE(rx.wait_for("type this code:", 20000)) << rx.output();
    std::vector<std::string> shown = {rx.printed_code()};
    for (std::size_t i = 0; i < c.wrong_sources.size(); ++i) {
      EXPECT_EQ(rx.pair_with(shown.back(), {"--wrong-digit", "2", "--source", c.wrong_sources[i]}), "p2.fail");
      const bool last_of_window = i + 1 == 9;
      if (last_of_window) break;
      // The code that was tried is never used again: a new one is shown at once.
      ASSERT_TRUE(rx.wait_for("type this code:", 20000, static_cast<int>(shown.size()) + 1)) << rx.output();
      shown.push_back(rx.printed_code());
    }
    const std::string result = rx.pair_with(shown.back(), {"--source", c.right_source});
    EXPECT_EQ(result.substr(0, result.find(' ')), c.right_result) << rx.output();
    if (c.wrong_sources.size() >= 9) {
      EXPECT_TRUE(rx.wait_for("pairing closed", 10000)) << rx.output();
      EXPECT_EQ(rx.count("start the receiver again with --pair"), 1) << rx.output();
    }
    EXPECT_EQ(rx.stop(), 0);
  }
}

// The plug-in's stand-in publishes OBS's state (live or idle) for the receiver's session.
std::unique_ptr<kvtest::Child> obs_stand_in(const kvtest::LiveReceiver& rx, bool live) {
  std::vector<std::string> argv{kvtest::helper_program("kv_fake_plugin"), "--rx",
                                kvbridge::rx_block_name(rx.name(), false), "--obs", kvbridge::kObsStateBlockName,
                                "--card", kvbridge::kCardBlockName};
  if (live) argv.push_back("--streaming");
  auto child = std::make_unique<kvtest::Child>(argv, rx.environment());
  EXPECT_EQ(child->read_line(), "ready");
  return child;
}

TEST(WiringE2E, ASecondPairingStaysInactiveWhileObsIsLiveAndTakesTheListenerWhenIdle) {
  kvtest::LiveReceiver rx("wiring-second");
  ASSERT_TRUE(rx.start());
  ASSERT_TRUE(rx.pair_and_login());
  const std::string first_pass = rx.passphrase();
  ASSERT_EQ(rx.stop(), 0);

  {
    std::unique_ptr<kvtest::Child> obs = obs_stand_in(rx, true);
    ASSERT_TRUE(rx.start(30000, {"--pair"}));
    ASSERT_TRUE(rx.wait_for("type this code:", 20000)) << rx.output();
    const std::string result = rx.pair_with(rx.printed_code(), {"--name", "Second Rig"});
    ASSERT_EQ(result.rfind("done ", 0), 0u) << result << rx.output();
    EXPECT_TRUE(rx.wait_for("paired Second Rig; it stays inactive", 10000)) << rx.output();
    EXPECT_EQ(rx.stop(), 0);
    obs->kill_now();
  }

  std::unique_ptr<kvtest::Child> obs = obs_stand_in(rx, false);
  ASSERT_TRUE(rx.start(30000, {"--pair"}));
  ASSERT_TRUE(rx.wait_for("media listener opening", 20000)) << rx.output();
  ASSERT_TRUE(rx.wait_for("type this code:", 20000)) << rx.output();
  const kvbridge::RxBlock* block = rx.feed_block();
  ASSERT_NE(block, nullptr);
  const std::uint32_t generation = kvbridge::rx_load(block->pc_generation);
  const std::string result = rx.pair_with(rx.printed_code(), {"--name", "Third Rig"});
  ASSERT_EQ(result.rfind("done ", 0), 0u) << result << rx.output();
  EXPECT_EQ(rx.count("stays inactive"), 0) << rx.output();
  // Requests still addressed to the first gaming PC's generation are now refused by the plug-in.
  EXPECT_EQ(kvbridge::rx_load(block->pc_generation), generation + 1);
  // The listener that waited with the first pairing's passphrase now takes the new one.
  const std::string new_pass = kvtest::LiveReceiver::result_field(result, "pass");
  ASSERT_NE(new_pass, first_pass);
  kvtest::SenderOptions o;
  o.width = 320;
  o.height = 240;
  o.rate = 30;
  // The listener takes the new key when it opens again after the pairing; a sender that came
  // before that is refused by the SRT handshake and, like a gaming PC, tries again.
  bool arrived = false;
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       !arrived && std::chrono::steady_clock::now() < until;) {
    kvtest::FfmpegSender sender(rx.srt_url(new_pass), o);
    while (!(arrived = rx.count("Feed from Third Rig arriving") > 0) && sender.wait(100) == -1 &&
           std::chrono::steady_clock::now() < until) {
    }
    sender.stop();
  }
  EXPECT_TRUE(arrived) << rx.output();
  EXPECT_EQ(rx.stop(), 0);
}

// A pairing made while the active gaming PC's feed runs never cuts that feed, OBS idle or not: the
// new gaming PC stays inactive (the user switches in the panel) and the listener keeps the key of
// the one that sends.
TEST(WiringE2E, APairingWhileAFeedRunsLeavesTheFeedAndItsKeyAlone) {
  kvtest::LiveReceiver rx("wiring-pair-feed");
  ASSERT_TRUE(rx.start());
  ASSERT_TRUE(rx.pair_and_login());
  const std::string first_pass = rx.passphrase();
  ASSERT_EQ(rx.stop(), 0);

  std::unique_ptr<kvtest::Child> obs = obs_stand_in(rx, false);
  ASSERT_TRUE(rx.start(30000, {"--pair"}));
  ASSERT_TRUE(rx.wait_for("media listener opening", 20000)) << rx.output();
  ASSERT_TRUE(rx.wait_for("type this code:", 20000)) << rx.output();
  kvtest::SenderOptions o;
  o.width = 320;
  o.height = 240;
  o.rate = 30;
  {
    kvtest::FfmpegSender first(rx.srt_url(first_pass), o);
    ASSERT_TRUE(rx.wait_for("arriving: h264 video", 20000)) << rx.output();
    const std::string result = rx.pair_with(rx.printed_code(), {"--name", "Third Rig"});
    ASSERT_EQ(result.rfind("done ", 0), 0u) << result << rx.output();
    EXPECT_TRUE(rx.wait_for("paired Third Rig; it stays inactive while Gaming Rig is sending", 10000)) << rx.output();
    // The running feed goes on: its status lines keep coming after the pairing.
    const int lines = rx.count("From Gaming Rig");
    EXPECT_TRUE(rx.wait_for("From Gaming Rig", 20000, lines + 2)) << rx.output();
    EXPECT_EQ(rx.count("restarting the receiver with the new key"), 0) << rx.output();
    first.stop();
  }
  ASSERT_TRUE(rx.wait_for("listening again", 20000)) << rx.output();
  // The listener still takes the active gaming PC's key.
  kvtest::FfmpegSender again(rx.srt_url(first_pass), o);
  EXPECT_TRUE(rx.wait_for("Feed from Gaming Rig arriving", 20000, 2)) << rx.output();
  again.stop();
  EXPECT_EQ(rx.stop(), 0);
}

// A sender that ends cleanly is a lost feed, as one whose link broke: one lost line, and the state
// the status monitor publishes says so.
TEST(WiringE2E, ACleanlyEndedSenderIsDeclaredLostOnce) {
  kvtest::LiveReceiver rx("wiring-lost");
  ASSERT_TRUE(rx.start());
  ASSERT_TRUE(rx.pair_and_login());
  ASSERT_TRUE(rx.wait_for("media listener opening", 20000)) << rx.output();
  kvtest::SenderOptions o;
  o.width = 320;
  o.height = 240;
  o.rate = 30;
  kvtest::FfmpegSender sender(rx.srt_url(), o);
  ASSERT_TRUE(rx.wait_for("arriving: h264 video", 20000)) << rx.output();
  // Only a feed the viewers saw can be lost: the sender ends once a picture went out to OBS.
  const kvbridge::RxBlock* block = rx.feed_block();
  ASSERT_NE(block, nullptr);
  for (int i = 0; i < 3000 && kvbridge::rx_load(block->frame_counter) < 1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_GE(kvbridge::rx_load(block->frame_counter), 1) << rx.output();
  sender.stop();  // as a user ends it: ffmpeg closes its output and the connection
  ASSERT_TRUE(rx.wait_for("Lost the feed from your gaming PC", 20000)) << rx.output();
  ASSERT_TRUE(rx.wait_for("listening again", 20000)) << rx.output();
  EXPECT_EQ(kvbridge::rx_load(block->feed_state), 2u);
  EXPECT_EQ(rx.stop(), 0);
  EXPECT_EQ(rx.count("Lost the feed from your gaming PC"), 1) << rx.output();
  // The drop-check log has the feed's start and end.
  std::string log;
  if (std::FILE* f = std::fopen((rx.data_dir() + "/dropcheck-live.log").c_str(), "rb")) {
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) log.append(buf, n);
    std::fclose(f);
  }
  EXPECT_NE(log.find(" live feed arriving\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" live feed ended (Sender stopped or link lost)\n"), std::string::npos) << log;
}

}  // namespace
}  // namespace kvrx
