// The self sync check over the whole chain: the ffmpeg command line sends a dark picture that
// flashes on the sync cue pattern with 1 kHz beeps planted X ms from the flashes, over SRT to a real
// Korvanel; in the libobs host the plug-in's own Gaming PC source plays it in the program scene, and
// the check finds X within one OBS frame with the verdict of the 25 ms rule.
//
// Run by hand (--gtest_also_run_disabled_tests): on the shared build machine (load average 20 to 45
// on 15 cores) every run so far came out "unclear": all beeps arrived on the cue pattern, but only
// 5 to 8 of 9 flashes, with the picture some 100 ms behind the sound and only 2 to 4 pairs agreeing.
// Whether the load or the chain makes the picture late is not settled.
#include <gtest/gtest.h>
#include <util/platform.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>

#include "plugin/card/check_verdict.h"
#include "plugin/card/self_sync.h"
#include "plugin/sources/obs_sources.h"
#include "testing/live_receiver.h"
#include "testing/json_reply.h"
#include "testing/obs/obs_host.h"
#include "testing/temp_dir.h"

namespace kvcard {
namespace {

using kvtest::reply_member;

// "between(mod(t-<shift>,P),o,o+<len>)" summed over the three cue moments, from t = shift on.
std::string cue_expr(double shift_s, double len_s) {
  std::string e = "gte(t-" + std::to_string(shift_s) + ",0)*(";
  for (int i = 0; i < 3; ++i) {
    char part[160];
    std::snprintf(part, sizeof part, "%sbetween(mod(t-%.6f,%.6f),%.6f,%.6f)", i ? "+" : "", shift_s, kCuePeriodS,
                  kCueOffsetsS[i], kCueOffsetsS[i] + len_s);
    e += part;
  }
  return e + ")";
}

// 13 s of a dark 640x360 picture at 30 fps flashing white for 120 ms on the cue pattern from 1 s,
// and beeps of 80 ms `x_ms` after each flash.
bool cue_feed(const std::string& path, double x_ms) {
  const std::string video =
      "color=c=black:s=640x360:r=30,drawbox=x=0:y=0:w=iw:h=ih:color=white:t=fill:enable='" + cue_expr(1.0, 0.12) + "'";
  const std::string sound =
      "aevalsrc='if(" + cue_expr(1.0 + x_ms / 1000.0, 0.08) + ",0.4*sin(2*PI*1000*t),0)':s=48000:c=stereo";
  return kvtest::run_ffmpeg({"-f", "lavfi", "-i", video, "-f", "lavfi", "-i", sound, "-map", "0", "-map", "1", "-t",
                             "13", "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-g", "30",
                             "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "192k", "-f", "mpegts", path}) == 0;
}

TEST(SelfSyncChain, DISABLED_PlantedOffsetsThroughTheRealReceiverAndGamingPcSource) {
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
    EXPECT_TRUE(self_command("start 20", &answer)) << answer;
    {
      kvtest::SenderOptions send;
      send.input_file = dir.file("feed" + std::to_string(static_cast<int>(x)) + ".ts");
      kvtest::FfmpegSender sender(rx.srt_url(), send);
      host->pump_until([&] { return sender.wait(0) != -1; }, 60000);
      host->pump(1500);  // the last pictures and sound the receiver still holds
    }
    self_command("finish", &answer);
    SCOPED_TRACE(answer);
    std::printf("planted %.0f ms: %s\n", x, answer.c_str());
    EXPECT_EQ(reply_member(answer, "ok"), "true");
    const double d = std::stod(reply_member(answer, "d_ms"));
    EXPECT_LE(std::fabs(d - x), frame_ms + 2) << "planted " << x << " ms";
    EXPECT_EQ(reply_member(answer, "verdict"), std::string("\"") + self_sync_verdict(true, d, "").verdict + "\"");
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
