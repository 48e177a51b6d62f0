// "Yes, this is my home network" in the real Korvanel's panel while OBS has only just started: the
// plug-in's live-state block is there, but no live state has been published in it yet. The change
// stays refused, with words that say to wait for OBS rather than to stop a stream that is not
// running; once OBS's state is heard, a running stream is refused as before.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "receiver/bridge/obs_state_block.h"
#include "receiver/bridge/rx_feed.h"
#include "receiver/bridge/text_slot_blocks.h"
#include "testing/child.h"
#include "testing/live_receiver.h"
#include "testing/panel_client.h"
#include "testing/successors.h"
#include "testing/temp_dir.h"

namespace {

// The stand-in plug-in takes its "program" file whole: it is replaced, never written in place.
void put_program(const kvtest::TempDir& dir, const std::string& text) {
  const std::string tmp = dir.file("program.tmp");
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
  }
  std::filesystem::rename(tmp, dir.file("program"));
}

constexpr const char* kNotHeard =
    "{\"error\":\"OBS has not told the Receiver its state yet (OBS may still be starting): try again in a moment.\"}";
constexpr const char* kBusy = "{\"error\":\"Confirm OBS is idle and stop the stream and recording first.\"}";

TEST(E2E, PanelHomeMarkWaitsForObsFirstLiveState) {
  kvtest::LiveReceiverOptions options;
  options.extra_args = {"--ui"};
  kvtest::LiveReceiver rx("homemark", options);
  ASSERT_TRUE(rx.start());
  ASSERT_TRUE(rx.wait_for("panel: http://127.0.0.1:", 20000));
  kvtest::PanelClient panel(rx.data_dir());
  ASSERT_TRUE(panel.wait_for_files());
  ASSERT_TRUE(panel.visit());

  kvtest::TempDir import;
  put_program(import, "quiet=1\n");
  kvtest::Child obs({kvtest::helper_program("kv_fake_plugin"), "--rx", kvbridge::rx_block_name(rx.name(), false),
                     "--obs", kvbridge::kObsStateBlockName, "--card", kvbridge::kCardBlockName, "--import",
                     import.path()},
                    rx.environment());
  ASSERT_EQ(obs.read_line(), "ready");

  for (const char* body : {"{\"mark\":\"home\"}", "{\"mark\":\"forget\"}"}) {
    const kvtest::HttpReply r = panel.api("POST", "/api/network", body);
    EXPECT_EQ(r.status, 409) << body;
    EXPECT_EQ(r.body, kNotHeard) << body;
  }

  // OBS's first live state says it streams: from then on the refusal asks to stop the stream.
  put_program(import, "quiet=0 streaming=1\n");
  kvtest::HttpReply heard;
  ASSERT_TRUE(kvtest::wait_until_true(
      [&] {
        heard = panel.api("POST", "/api/network", "{\"mark\":\"home\"}");
        return heard.body != kNotHeard;
      },
      30000))
      << heard.body;
  EXPECT_EQ(heard.status, 409);
  EXPECT_EQ(heard.body, kBusy);
  EXPECT_FALSE(std::filesystem::exists(rx.data_dir() + "/network-marks.txt"));
  obs.kill_now();
  EXPECT_EQ(rx.stop(), 0);
}

}  // namespace
