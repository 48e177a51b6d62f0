// Check sync along the whole road: the ffmpeg command line sends a dark picture that flashes white
// on the check's cue pattern, with 1 kHz beeps a chosen time after each flash, over SRT to a real
// Korvanel; in the libobs host the plug-in's Gaming PC source plays that feed in the program scene
// and a capture card stand-in shows the gaming PC's screen: it flashes when the receiver has the
// flash pictures due (the receiver itself hides sync cues from viewers, so the flashes reach OBS
// only through the card, as they would from the gaming PC's screen). The card library's own check
// must find the beeps that chosen time after the flashes.
#include <obs.h>
#include <util/platform.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "plugin/card/card_check.h"
#include "plugin/card/card_mode.h"
#include "plugin/card/check_mix.h"
#include "plugin/card/check_verdict.h"
#include "plugin/card/local_ops.h"
#include "plugin/sources/obs_sources.h"
#include "receiver/bridge/rx_reader.h"
#include "testing/json_member.h"
#include "testing/live_receiver.h"
#include "testing/obs/flash_source.h"
#include "testing/obs/obs_host.h"
#include "testing/temp_dir.h"

namespace {

constexpr std::int64_t kMs = 1'000'000;
constexpr int kW = 640, kH = 360, kRate = 60;
constexpr double kLeadS = 5.0;     // no flash before this
constexpr double kFlashS = 0.12, kBeepS = 0.08;
constexpr double kTailS = 3.0;     // dark and quiet after the last beep
// Grey opening pictures that tell the feed's picture numbers apart (longer than the receiver's
// start, whose first pictures are not published).
constexpr double kMarkS = 4.0;

// Every picture the receiver publishes in its feed block is watched; the due time of the last
// grey opening picture pins down when every later picture of the feed is due.
class GreyEndWatch {
 public:
  explicit GreyEndWatch(const kvbridge::RxBlock* block) : block_(block) {
    thread_ = std::thread([this] { run(); });
  }
  ~GreyEndWatch() {
    stop_ = true;
    thread_.join();
  }
  // The due time (ns) of the feed's last grey picture, 0 while not seen.
  std::int64_t last_grey_due() const { return last_grey_due_.load(); }

 private:
  void run() {
    kvbridge::RxPicture pic;
    std::int64_t last = kvbridge::rx_load(block_->frame_counter);
    std::int64_t grey_due = 0;
    while (!stop_) {
      const std::int64_t c = kvbridge::rx_load(block_->frame_counter);
      if (c != last && kvbridge::rx_read_picture(block_, false, pic) == kvbridge::RxPictureRead::ok &&
          pic.width == kW && pic.height == kH) {
        last = pic.counter;
        long sum = 0;
        for (int i = 0; i < 256; ++i) sum += pic.i420[static_cast<std::size_t>(kW) * (kH / 2) + i * 2];
        const long mean = sum / 256;
        if (mean > 70 && mean < 180) {
          grey_due = pic.time_ns;
        } else if (mean < 40 && grey_due != 0 && last_grey_due_.load() == 0) {
          last_grey_due_.store(grey_due);
        }
      }
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  }
  const kvbridge::RxBlock* block_;
  std::atomic<bool> stop_{false};
  std::atomic<std::int64_t> last_grey_due_{0};
  std::thread thread_;
};

// The flash starts of one feed (seconds of the feed's own time): the cue pattern three times over,
// each start put on a 30 fps picture of the 60 fps feed so that every flash meets OBS's 30 fps
// frame grid at the same place and the card shows each one late by the same part of a frame.
std::vector<double> flash_starts() {
  std::vector<double> out;
  for (int i = 0; i < 9; ++i) {
    const double s = kLeadS + (i / 3) * kvcard::kCuePeriodS + kvcard::kCueOffsetsS[i % 3];
    out.push_back(std::ceil(s * 30.0 - 1e-9) / 30.0);
  }
  return out;
}

std::string seconds_text(double s) {
  char b[32];
  std::snprintf(b, sizeof b, "%.6f", s);
  return b;
}

// Sum of "between(t,from,until)" for every window; commas escaped for ffmpeg's filter graph.
std::string windows_expr(const std::vector<double>& starts, double shift_s, double length_s) {
  std::string e;
  for (double a : starts) {
    if (!e.empty()) e += "+";
    e += "between(t\\," + seconds_text(a + shift_s - 0.004) + "\\," + seconds_text(a + shift_s + length_s - 0.004) + ")";
  }
  return e;
}

// The feed file: the flashing picture and beeps `x_ms` after each flash, H.264 and AAC in MPEG-TS as
// the gaming PC sends them.
bool make_cue_feed(const std::string& path, double x_ms, double* last_beep_end_s) {
  const std::vector<double> starts = flash_starts();
  const double x = x_ms / 1000.0;
  *last_beep_end_s = starts.back() + x + kBeepS;
  const double seconds = *last_beep_end_s + kTailS;
  const std::string video = "color=c=black:s=" + std::to_string(kW) + "x" + std::to_string(kH) +
                            ":r=" + std::to_string(kRate) +
                            ",drawbox=x=0:y=0:w=iw:h=ih:color=0x808080:t=fill:enable=lt(t\\," + seconds_text(kMarkS - 0.004) +
                            "),drawbox=x=0:y=0:w=iw:h=ih:color=white:t=fill:enable=" + windows_expr(starts, 0, kFlashS);
  const std::string sound = "aevalsrc=exprs=0.4*sin(2*PI*1000*t)*(" + windows_expr(starts, x, kBeepS) +
                            "):c=stereo:s=48000";
  return kvtest::run_ffmpeg({"-f", "lavfi", "-i", video, "-f", "lavfi", "-i", sound, "-map", "0:v", "-map", "1:a",
                             "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-g",
                             std::to_string(kRate), "-pix_fmt", "yuv420p", "-c:a", "aac", "-ac", "2", "-b:a", "128k",
                             "-t", seconds_text(seconds), "-f", "mpegts", path},
                            120000) == 0;
}

std::string member(const std::string& json, const std::string& name) { return kvtest::json_member_text(json, name); }

// The card library wired as the module's load wires it, for this test's life.
struct CardCheckWired {
  explicit CardCheckWired(const std::string& config_dir) {
    kvcard::CardMode& mode = kvcard::card_mode();
    mode.reset();
    mode.closing.store(false);
    mode.env = kvcard::CardEnv{};
    mode.env.config_dir = config_dir;
    kvcard::local_delay().reset(config_dir);
    mode.check.start = kvcard::card_check_start;
    mode.check.finish = kvcard::card_check_finish;
    mode.check.sound_restore = kvcard::card_sound_restore;
    mode.check.lost_mix_restore = kvcard::card_lost_mix_restore;
    kvcard::card_check_attach(mode);
  }
  ~CardCheckWired() {
    kvcard::CardMode& mode = kvcard::card_mode();
    kvcard::card_check_detach(mode);
    mode.check = kvcard::CheckParts{};
    mode.env = kvcard::CardEnv{};
  }
  std::string run(const char* kind, const std::string& request = "{}") {
    return kvcard::card_mode().command(kind, request);
  }
};

TEST(SourceLive, CheckSyncMeasuresTheFfmpegSendersOffsetThroughTheRealReceiver) {
#if defined(__SANITIZE_ADDRESS__)
  // The chain is timed to within one OBS frame: sender, receiver and OBS all run in real time,
  // which the sanitizer's slowdown of the receiver and the plug-in does not hold to.
  GTEST_SKIP() << "the whole chain's check sync is measured in the normal build";
#endif
  for (const char* tool : {"/usr/bin/ffmpeg", "/usr/bin/python3"})
    if (!std::filesystem::exists(tool)) GTEST_SKIP() << tool << " is needed";
  std::string why_not;
  kvtest::ObsHost* host = kvtest::ObsHost::get(&why_not);
  if (!host) GTEST_SKIP() << "no libobs test host: " << why_not;
  kvsources::register_sources();
  kvtest::register_flash_source();
  ASSERT_EQ(host->load_obs_filters(), "");

  kvtest::TempDir dir;
  const std::vector<double> planted = {0.0, 120.0};
  std::vector<double> last_end(planted.size());
  for (std::size_t i = 0; i < planted.size(); ++i)
    ASSERT_TRUE(make_cue_feed(dir.file("feed" + std::to_string(i) + ".ts"), planted[i], &last_end[i]))
        << "the ffmpeg command line with libx264 is needed";
  const std::vector<double> starts = flash_starts();

  kvtest::LiveReceiver rx("card-chain");
  ASSERT_TRUE(rx.start());
  ASSERT_TRUE(rx.pair_and_login());
  const kvbridge::RxBlock* block = rx.feed_block();
  ASSERT_NE(block, nullptr);
  ASSERT_TRUE(rx.wait_for("media listener opening", 20000)) << rx.output();

  CardCheckWired card_check(dir.path());
  obs_data_t* settings = obs_data_create();
  obs_data_set_string(settings, "name", rx.name().c_str());
  obs_source_t* pc = obs_source_create(kvsources::kGameSourceId, "Gaming PC", settings, nullptr);
  obs_data_release(settings);
  ASSERT_NE(pc, nullptr);
  obs_source_t* card = obs_source_create(kvtest::kTestFlashKind, "Card", nullptr, nullptr);
  ASSERT_NE(card, nullptr);
  obs_scene_t* scene = obs_scene_create("Program");
  obs_scene_add(scene, pc);
  obs_scene_add(scene, card);
  obs_set_output_source(0, obs_scene_get_source(scene));
  ASSERT_TRUE(host->pump_until([&] { return obs_source_active(card); }, 10000));

  obs_video_info ovi{};
  ASSERT_TRUE(obs_get_video_info(&ovi));
  const double frame_ms = 1000.0 * ovi.fps_den / ovi.fps_num;
  for (std::size_t i = 0; i < planted.size(); ++i) {
    const double x = planted[i];
    SCOPED_TRACE("planted " + std::to_string(x) + " ms");
    kvtest::flash_source_set(card, {});
    EXPECT_NE(card_check.run("card.set", R"({"source":"Card"})").find("card.state"), std::string::npos);
    GreyEndWatch watch(block);
    kvtest::SenderOptions send;
    send.input_file = dir.file("feed" + std::to_string(i) + ".ts");
    kvtest::FfmpegSender sender(rx.srt_url(), send);
    ASSERT_TRUE(sender.started());
    ASSERT_TRUE(host->pump_until([&] { return watch.last_grey_due() != 0; }, 30000)) << rx.output();
    // The check starts as the grey opening ends, well before the first flash.
    const std::string started = card_check.run("card.start", R"({"secs":15})");
    ASSERT_NE(started.find("card.started"), std::string::npos) << started;
    const std::int64_t grey_due = watch.last_grey_due();
    const double last_grey_s = std::ceil(kMarkS * kRate - 1e-6) / kRate - 1.0 / kRate;
    auto due_of = [&](double feed_s) { return grey_due + std::llround((feed_s - last_grey_s) * 1e9); };
    // The card shows the gaming PC's screen: white while the receiver has a flash picture due.
    std::vector<std::pair<std::int64_t, std::int64_t>> windows;
    for (double a : starts) windows.push_back({due_of(a), due_of(a + kFlashS)});
    kvtest::flash_source_set(card, windows);
    ASSERT_GT(windows.front().first, static_cast<std::int64_t>(os_gettime_ns()) + 400 * kMs)
        << "the first flash is well ahead";
    // Past the last beep, with room for OBS's sound buffering.
    const std::int64_t done = due_of(last_end[i]) + 1500 * kMs;
    host->pump_until([&] { return static_cast<std::int64_t>(os_gettime_ns()) > done; }, 60000);
    const std::string r = card_check.run("card.finish");
    SCOPED_TRACE(r);
    ASSERT_NE(r.find("\"t\":\"card.result\""), std::string::npos);
    EXPECT_EQ(member(r, "measured"), "true");
    const std::string d = member(r, "d_ms");
    ASSERT_FALSE(d.empty());
    std::printf("planted %.0f ms: check sync measured %s ms (expected %.0f ms within a frame)\n", x, d.c_str(), x - 8);
    // The card shows a flash in the first OBS frame at or after its due time: up to a frame late.
    EXPECT_LE(std::fabs(std::stod(d) - (x - 8)), frame_ms + 2);
    EXPECT_NE(card_check.run("card.finish").find("\"code\":\"idle\""), std::string::npos) << "the check ended";
    host->pump_until([&] { return sender.wait(0) != -1; }, 30000);
    EXPECT_TRUE(sender.sent_all(30000));
  }

  obs_set_output_source(0, nullptr);
  obs_scene_release(scene);
  obs_source_remove(card);
  obs_source_release(card);
  obs_source_remove(pc);
  obs_source_release(pc);
  EXPECT_TRUE(rx.wait_for("Sender stopped or link lost: listening again", 15000)) << rx.output();
  EXPECT_EQ(rx.stop(), 0);
}

}  // namespace
