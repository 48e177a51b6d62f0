// The real Korvanel keeps its drop-check lines in dropcheck-live.log of its data folder.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <regex>
#include <thread>

#include "receiver/bridge/obs_state_block.h"
#include "receiver/bridge/rx_feed.h"
#include "receiver/bridge/text_slot_blocks.h"
#include "testing/child.h"

#include "receiver/bridge/rx_block.h"
#include "testing/live_receiver.h"
#include "testing/temp_dir.h"

namespace kvsupport {
namespace {

TEST(DropcheckLog, RealReceiverLogsACastStart) {
  kvtest::LiveReceiver rx("dropcheck");
  ASSERT_TRUE(rx.start());
  ASSERT_TRUE(rx.pair_and_login());
  // The gaming PC's status poll names a new cast: the status monitor logs its start.
  kvtest::TempDir dir;
  kvtest::write_file(dir.file("script.txt"), "seal {\"t\":\"status\",\"v\":3,\"cast\":7}\nrecv\n");
  std::string result;
  for (const std::string& l : kvtest::LiveReceiver::run_python(
           "login_sender.py", {"--port", std::to_string(rx.control_port()), "--labels", rx.labels(), "--key",
                               rx.pairing_key(), "--version", "4", "--script", dir.file("script.txt")}))
    if (l.rfind("result ", 0) == 0) result = l.substr(7);
  EXPECT_EQ(result, "done");
  ASSERT_TRUE(rx.wait_for("cast 7 start", 30000)) << rx.output();
  // The console line and the log line are written by the same cycle; the file follows at once.
  const std::string log = rx.data_dir() + "/dropcheck-live.log";
  std::string text;
  for (int i = 0; i < 200 && text.find("cast 7 start") == std::string::npos; ++i) {
    text = kvtest::read_file(log);
    if (text.find("cast 7 start") == std::string::npos) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_NE(text.find(" live cast 7 start (from "), std::string::npos) << text;
  EXPECT_EQ(rx.stop(), 0);
}

// A minute of a live feed while OBS streams: the minute line in dropcheck-live.log, in its fixed
// format, counts the seconds the feed was lost while the sender was held still.
TEST(DropcheckLog, AMinuteLineOfALiveFeedCountsItsLostSeconds) {
  kvtest::LiveReceiver rx("dropcheck-minute");
  ASSERT_TRUE(rx.start_ready_for_feed());
  kvtest::Child obs({kvtest::helper_program("kv_fake_plugin"), "--rx", kvbridge::rx_block_name(rx.name(), false),
                     "--obs", kvbridge::kObsStateBlockName, "--card", kvbridge::kCardBlockName, "--streaming"},
                    rx.environment());
  ASSERT_EQ(obs.read_line(), "ready");
  kvtest::SenderOptions s;
  s.width = 320;
  s.height = 180;
  s.rate = 30;
  auto feed = std::make_unique<kvtest::FfmpegSender>(rx.srt_url(), s);
  ASSERT_TRUE(rx.wait_for("arriving", 30000)) << rx.output();
  // Live first: a sender held still before its first picture is shown ends as a link that never
  // got going, not as a lost feed.
  const kvbridge::RxBlock* block = rx.feed_block();
  ASSERT_NE(block, nullptr);
  for (int i = 0; i < 1500 && kvbridge::rx_load(block->frame_counter) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_GT(kvbridge::rx_load(block->frame_counter), 0) << rx.output();
  // Held still, the sender stops sending: the feed is lost, and each second of that is counted.
  ASSERT_TRUE(feed->hold_still(true));
  const bool lost = rx.wait_for("Lost the feed from", 30000);
  const std::string ring = rx.data_dir() + "/receiver-stats.ring";
  bool lost_second = false;
  for (int i = 0; lost && i < 600 && !lost_second; ++i) {
    lost_second = kvtest::read_file(ring).find(",lost,") != std::string::npos;
    if (!lost_second) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  feed->hold_still(false);
  ASSERT_TRUE(lost) << rx.output();
  ASSERT_TRUE(lost_second) << "no second was recorded as lost";
  // The receiver gave that connection up; the sender comes back on a new one.
  feed.reset();
  feed = std::make_unique<kvtest::FfmpegSender>(rx.srt_url(), s);
  ASSERT_TRUE(rx.wait_for("arriving", 30000, 2)) << rx.output();
  ASSERT_TRUE(rx.wait_for(" live min 1 ", 150000)) << rx.output();
  const std::string log = rx.data_dir() + "/dropcheck-live.log";
  std::string line;
  for (int i = 0; i < 200 && line.empty(); ++i) {
    const std::string text = kvtest::read_file(log);
    const std::size_t at = text.find(" live min 1 ");
    if (at != std::string::npos && text.find('\n', at) != std::string::npos)
      line = text.substr(text.rfind('\n', at) == std::string::npos ? 0 : text.rfind('\n', at) + 1,
                         text.find('\n', at) - (text.rfind('\n', at) == std::string::npos ? 0 : text.rfind('\n', at) + 1));
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const std::regex format(
      "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ live min 1 secs 60 fps_min \\d+ missing \\d+ late \\d+ moves \\d+ "
      "sound_gaps \\d+ holds \\d+ gap_max_ms \\d+\\.\\d delay_ms (-|\\d+-\\d+) lost_s ([1-9]\\d*) av_ms (-|-?\\d+) "
      "ctl_logins \\d+ ctl_quiet \\d+ \\| cast \\d+: \\d+ dropped in 1 min, worst gap \\d+\\.\\d ms");
  EXPECT_TRUE(std::regex_match(line, format)) << line;
  EXPECT_EQ(rx.stop(), 0);
}

}  // namespace
}  // namespace kvsupport
