// Stream destinations through the real Korvanel: the independent Python sender seals six
// destinations under its connection's secret; the receiver keeps them in destinations.bin, lists
// them back with the keys hidden on the link and in the panel, keeps them across a restart, and
// asks OBS (the plug-in's stand-in) to apply them.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "receiver/bridge/obs_state_block.h"
#include "receiver/bridge/rx_feed.h"
#include "receiver/bridge/text_slot_blocks.h"
#include "testing/child.h"
#include "testing/live_receiver.h"
#include "testing/panel_client.h"
#include "testing/temp_dir.h"

namespace {

using kvtest::LiveReceiver;
using kvtest::PanelClient;

// Keeps the sender's "recv " lines and cuts those five characters off, which leaves the bare JSON.
// The order is kept, so the test can match reply n with request n.
std::vector<std::string> recvs(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines)
    if (l.rfind("recv ", 0) == 0) out.push_back(l.substr(5));
  return out;
}
// Puts the whole transcript into a failure message, since a wrong reply count says little without
// the lines around it.
std::string joined(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) s += l + "\n";
  return s;
}

// The keys stand apart from the list because the test later searches the stored file and the log
// for each of them.
const char* const kKeys[] = {"live_twitch_0123456789", "yt-key-abcd-efgh-ijkl", "kick_key_secret_9",
                             "own-server-key-77",      "tiktok-secret-x1",      "custom-key-zz"};

// The entries differ on purpose: "Twitch" is capitalised, "Own" names no platform, and only TikTok
// carries an enabled flag, set to false. kListed shows what becomes of them: a lower-case name,
// "custom", and enabled 1 wherever the flag was left out.
std::string six_destinations() {
  return std::string("{\"list\":[") +
         "{\"name\":\"Twitch\",\"platform\":\"Twitch\",\"server\":\"rtmp://live.twitch.tv/app\",\"key\":\"" + kKeys[0] +
         "\"},{\"name\":\"YouTube\",\"platform\":\"youtube\",\"server\":\"rtmp://a.rtmp.youtube.com/live2?backup=1\","
         "\"key\":\"" + kKeys[1] +
         "\"},{\"name\":\"Kick\",\"platform\":\"kick\",\"server\":\"rtmps://fa723fc1b171.global-contribute.live-video.net/app\","
         "\"key\":\"" + kKeys[2] +
         "\"},{\"name\":\"Own\",\"server\":\"rtmp://own.example/live\",\"key\":\"" + kKeys[3] +
         "\"},{\"name\":\"TikTok\",\"platform\":\"tiktok\",\"server\":\"rtmp://push.tiktok.example/live\",\"key\":\"" +
         kKeys[4] + "\",\"enabled\":false},{\"name\":\"Spare\",\"platform\":\"custom\",\"server\":\"rtmp://spare.example/x\","
         "\"key\":\"" + kKeys[5] + "\"}]}";
}

// The same six entries in the same order as they come back, with has_key in place of the key
// itself. The link, the panel and the restarted receiver are all compared with this one string.
const std::string kListed =
    "[{\"name\":\"Twitch\",\"platform\":\"twitch\",\"server\":\"rtmp://live.twitch.tv/app\",\"has_key\":1,\"enabled\":1},"
    "{\"name\":\"YouTube\",\"platform\":\"youtube\",\"server\":\"rtmp://a.rtmp.youtube.com/live2?backup=1\","
    "\"has_key\":1,\"enabled\":1},"
    "{\"name\":\"Kick\",\"platform\":\"kick\",\"server\":\"rtmps://fa723fc1b171.global-contribute.live-video.net/app\","
    "\"has_key\":1,\"enabled\":1},"
    "{\"name\":\"Own\",\"platform\":\"custom\",\"server\":\"rtmp://own.example/live\",\"has_key\":1,\"enabled\":1},"
    "{\"name\":\"TikTok\",\"platform\":\"tiktok\",\"server\":\"rtmp://push.tiktok.example/live\",\"has_key\":1,"
    "\"enabled\":0},"
    "{\"name\":\"Spare\",\"platform\":\"custom\",\"server\":\"rtmp://spare.example/x\",\"has_key\":1,\"enabled\":1}]";

TEST(E2E, DestinationsRoundTripThroughTheLinkTheFileThePanelAndARestart) {
  LiveReceiver rx("dest", kvtest::LiveReceiverOptions{"", {"--ui"}, {}, {}});
  PanelClient panel(rx.data_dir());
  ASSERT_TRUE(rx.start());
  ASSERT_TRUE(rx.pair_and_login());
  kvtest::TempDir files;
  const std::string list = files.file("six.json");
  kvtest::write_file(list, six_destinations());

  // No OBS: saved, and OBS takes the list when it opens.
  const std::string peer_list = kvtest::peer_path(list);
  // Four requests in one session: a save with counter 1, the same counter again, counter 2 with
  // "flip", and a question for the list. The second is refused as out of date and the third as
  // damaged.
  auto lines = rx.login_script("destset 1 " + peer_list + "\ndestset 1 " + peer_list + "\ndestset 2 " + peer_list +
                               " flip\nask {\"t\":\"dest.get\"}\n");
  auto got = recvs(lines);
  // Asserted rather than expected, because the indexing below would run past the end if a reply
  // were missing.
  ASSERT_EQ(got.size(), 4u) << joined(lines) << rx.output();
  EXPECT_EQ(got[0], "{\"t\":\"dest.ok\",\"count\":6,\"applied\":0,\"text\":\"OBS picks it up when it's open.\"}");
  EXPECT_EQ(got[1], "{\"t\":\"dest.fail\",\"why\":\"Out of date. Try again.\"}");
  EXPECT_EQ(got[2], "{\"t\":\"dest.fail\",\"why\":\"The platform list didn't arrive intact. Try again.\"}");
  // Asked after the two refusals, so this also shows that neither of them changed the stored list.
  EXPECT_EQ(got[3], "{\"t\":\"dest\",\"list\":" + kListed + "}");
  // Exactly one save is logged for three attempts, and five are on because TikTok came disabled.
  EXPECT_EQ(rx.count("Vive Devaro: 6 platforms saved (5 on)"), 1) << rx.output();

  const std::string stored = kvtest::read_file(rx.data_dir() + "/destinations.bin");
  EXPECT_EQ(stored.substr(0, 4), "KVD1");
  for (const char* key : kKeys) {
    // The list must be on disk to survive the restart, but not one of the six keys may be readable
    // there or in the receiver's output.
    EXPECT_EQ(stored.find(key), std::string::npos) << key << " is in the file in the clear";
    EXPECT_EQ(rx.output().find(key), std::string::npos) << key << " is in the log";
  }

  // The panel lists the same, keys hidden.
  ASSERT_TRUE(rx.wait_for("panel: http://127.0.0.1:", 20000));
  ASSERT_TRUE(panel.wait_for_files() && panel.visit());
  const kvtest::HttpReply reply = panel.api("GET", "/api/dest");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "{\"t\":\"dest\",\"list\":" + kListed + "}");
  EXPECT_NE(panel.api("GET", "/api/state").body.find(",\"plats\":[]"), std::string::npos);

  // After a restart, with the plug-in's stand-in: the stored list, and the apply answered.
  ASSERT_EQ(rx.stop(), 0);
  // The second start uses the same data folder and there is no new pairing, so the login below
  // also depends on what the first run stored.
  ASSERT_TRUE(rx.start());
  std::vector<std::string> argv{kvtest::helper_program("kv_fake_plugin"), "--rx",
                                kvbridge::rx_block_name(rx.name(), false), "--obs", kvbridge::kObsStateBlockName,
                                "--card", kvbridge::kCardBlockName};
  kvtest::Child obs(argv, rx.environment());
  ASSERT_EQ(obs.read_line(), "ready");
  lines = rx.login_script("ask {\"t\":\"dest.get\"}\ndestset 1 " + peer_list + "\n");
  got = recvs(lines);
  ASSERT_EQ(got.size(), 2u) << joined(lines) << rx.output();
  // Asked before the new save, so the list can only come from the earlier run.
  EXPECT_EQ(got[0], "{\"t\":\"dest\",\"list\":" + kListed + "}");
  EXPECT_EQ(got[1], "{\"t\":\"dest.ok\",\"count\":6,\"applied\":1,\"text\":\"ok\"}") << "a new session starts its counter anew";
  obs.kill_now();
  EXPECT_EQ(rx.stop(), 0);
}

}  // namespace
