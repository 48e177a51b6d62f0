// The self sync check over the whole chain: the ffmpeg command line sends a dark picture that
// flashes on the sync cue pattern with 1 kHz beeps planted X ms from the flashes, over SRT to a real
// Korvanel; in the libobs host the plug-in's own Gaming PC source plays it in the program scene, and
// the check finds X within one OBS frame with the verdict of the 25 ms rule.
#include <gtest/gtest.h>
#include <util/platform.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "plugin/card/check_verdict.h"
#include "plugin/card/self_sync.h"
#include "plugin/card/self_sync_test_support.h"
#include "plugin/sources/obs_sources.h"
#include "receiver/bridge/rx_reader.h"
#include "testing/live_receiver.h"
#include "testing/json_reply.h"
#include "testing/obs/obs_host.h"
#include "testing/temp_dir.h"

namespace kvcard {
namespace {

using kvtest::reply_member;

constexpr int kFeedFps = 30;
constexpr double kFeedSeconds = 20, kFirstCueS = 3.0, kFlashS = 0.12, kBeepS = 0.08;

// The feed picture number of each flash's first white picture: the first picture at or after each
// moment of the cue pattern from kFirstCueS on (the receiver's clock warms up before). The beeps are
// timed from these pictures, not from the pattern's moments, which mostly fall between two
// pictures: so each beep is exactly X after the first picture that shows its flash, and every
// flash meets OBS's frames at the same point. Unless that point lies right on the edge between two
// OBS frames: then each flash goes to the one or the other, and the pairs fall into two groups one
// frame apart, of which the check counts the larger. With 14 flashes that group always holds the
// 6 the check needs.
std::vector<int> flash_pictures() {
  std::vector<int> out;
  for (int period = 0;; ++period) {
    for (double offset : kCueOffsetsS) {
      const double at = kFirstCueS + period * kCuePeriodS + offset;
      if (at + 0.5 + 0.3 + kBeepS > kFeedSeconds) return out;  // room for the latest beep
      out.push_back(static_cast<int>(std::ceil(at * kFeedFps - 1e-6)));
    }
  }
}

// kFeedSeconds of a dark 640x360 picture at kFeedFps flashing white for kFlashS on the cue pattern,
// and 1 kHz beeps of kBeepS `x_ms` after each flash's first picture, over a faint noise floor as a
// game's sound has. The replay (-re) must send the pictures one by one, as a live sender does: the
// feed block keeps only the newest three, and a burst of more loses pictures and so flashes. Two
// things make ffmpeg send bursts, both kept out here: digital silence, whose sound frames are so
// small that the muxer packs a dozen into one packet, and the muxer's default of several sound
// frames per packet; the replay reads such a packet's frames one by one at their own pace and
// holds back the pictures stored after them, then sends those all at once.
bool cue_feed(const std::string& path, double x_ms) {
  std::string flashes, beeps;
  for (int n : flash_pictures()) {
    const int last = n + static_cast<int>(std::lround(kFlashS * kFeedFps)) - 1;
    flashes += (flashes.empty() ? "" : "+") + ("between(n," + std::to_string(n) + "," + std::to_string(last) + ")");
    char beep[96];
    const double at = static_cast<double>(n) / kFeedFps + x_ms / 1000.0;
    std::snprintf(beep, sizeof beep, "%sbetween(t,%.6f,%.6f)", beeps.empty() ? "" : "+", at, at + kBeepS);
    beeps += beep;
  }
  const std::string video = "color=c=black:s=640x360:r=" + std::to_string(kFeedFps) +
                            ",drawbox=x=0:y=0:w=iw:h=ih:color=white:t=fill:enable='" + flashes + "'";
  const std::string sound =
      "aevalsrc='if(" + beeps + ",0.4*sin(2*PI*1000*t),0)+0.001*(2*random(0)-1)':s=48000:c=stereo";
  return kvtest::run_ffmpeg({"-f", "lavfi", "-i", video, "-f", "lavfi", "-i", sound, "-map", "0", "-map", "1", "-t",
                             std::to_string(kFeedSeconds), "-c:v", "libx264", "-preset", "ultrafast", "-tune",
                             "zerolatency", "-g", std::to_string(kFeedFps), "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a",
                             "192k", "-pes_payload_size", "0", "-f", "mpegts", path}) == 0;
}

// True once the newest picture and the newest sound in the feed block are both due: everything the
// receiver had of a feed has gone on to the source by then.
bool feed_block_played_out(const kvbridge::RxBlock* block) {
  if (!block) return true;
  const std::int64_t now = static_cast<std::int64_t>(os_gettime_ns());
  const int slot = kvbridge::rx_slot_of(kvbridge::rx_load(block->frame_counter));
  const std::int64_t written = kvbridge::rx_load(block->ring_written);
  const std::int64_t sound_end =
      kvbridge::rx_ring_frame_time(written, kvbridge::rx_load(block->ring_anchor_frame),
                                   kvbridge::rx_load(block->ring_anchor_ns), kvbridge::kRxSampleRate);
  return kvbridge::rx_load(block->slot_time_ns[slot]) < now && sound_end < now;
}

TEST(SelfSyncChain, PlantedOffsetsThroughTheRealReceiverAndGamingPcSource) {
  for (const char* tool : {"/usr/bin/ffmpeg", "/usr/bin/python3"})
    if (!std::filesystem::exists(tool)) GTEST_SKIP() << tool << " is needed";
  std::string why_not;
  kvtest::ObsHost* host = kvtest::ObsHost::get(&why_not);
  if (!host) GTEST_SKIP() << "no libobs test host: " << why_not;
  kvsources::register_sources();
  SelfSyncEnv& env = self_sync_env();
  env = SelfSyncEnv{};
  env.live = [] { return false; };
  env.on_air = [] { return kvplugin::OnAirSnapshot{}; };
  env.card_check_running = [] { return false; };
  self_sync_attach();

  const double offsets[] = {-200, -60, 0, 25, 80, 300};
  kvtest::TempDir dir;
  for (double x : offsets)
    ASSERT_TRUE(cue_feed(dir.file("feed" + std::to_string(static_cast<int>(x)) + ".ts"), x))
        << "the ffmpeg command line with libx264 is needed";

  kvtest::LiveReceiver rx("self-sync");
  ASSERT_TRUE(rx.start());
  ASSERT_TRUE(rx.pair_and_login());
  ASSERT_TRUE(rx.wait_for("media listener opening", 20000)) << rx.output();
  const kvbridge::RxBlock* block = rx.feed_block();
  ASSERT_NE(block, nullptr);
  obs_data_t* settings = obs_data_create();
  obs_data_set_string(settings, "name", rx.name().c_str());
  obs_source_t* kv = obs_source_create(kvsources::kGameSourceId, "Korvanel Gaming PC", settings, nullptr);
  obs_data_release(settings);
  ASSERT_NE(kv, nullptr);
  obs_scene_t* scene = obs_scene_create("Program");
  obs_scene_add(scene, kv);
  obs_set_output_source(0, obs_scene_get_source(scene));

  obs_video_info ovi{};
  EXPECT_TRUE(obs_get_video_info(&ovi));
  const double frame_ms = 1000.0 * ovi.fps_den / ovi.fps_num;
  for (double x : offsets) {
    SCOPED_TRACE(x);
    std::string answer;
    EXPECT_TRUE(self_command("start 30", &answer)) << answer;
    {
      kvtest::SenderOptions send;
      send.input_file = dir.file("feed" + std::to_string(static_cast<int>(x)) + ".ts");
      send.output_args = {"-flush_packets", "1"};  // each picture leaves at once, not when a packet is full
      kvtest::FfmpegSender sender(rx.srt_url(), send);
      EXPECT_TRUE(host->pump_until([&] { return sender.wait(0) != -1; }, 60000));
      EXPECT_TRUE(host->pump_until([&] { return feed_block_played_out(block); }, 20000));
    }
    self_command("finish", &answer);
    SCOPED_TRACE(answer);
    std::printf("planted %.0f ms: %s\n", x, answer.c_str());
    EXPECT_EQ(reply_member(answer, "ok"), "true");
    const double d = std::stod(reply_member(answer, "d_ms"));
    EXPECT_LE(std::fabs(d - x), frame_ms + 2) << "planted " << x << " ms";
    EXPECT_TRUE(verdict_fits_rounded_d(reply_member(answer, "verdict"), d)) << "planted " << x << " ms";
    EXPECT_EQ(reply_member(answer, "tap_indirect"), "0");
  }
  obs_set_output_source(0, nullptr);
  obs_scene_release(scene);
  self_sync_detach();
  obs_source_release(kv);
  self_sync_env() = SelfSyncEnv{};
}

}  // namespace
}  // namespace kvcard
