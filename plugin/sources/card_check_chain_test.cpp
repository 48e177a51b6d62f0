// Check sync along the whole road: the ffmpeg command line sends a dark picture that flashes white
// on the check's cue pattern, with 1 kHz beeps a chosen time after each flash, over SRT to a real
// Korvanel; in the libobs host the plug-in's Gaming PC source plays that feed in the program scene
// and a capture card stand-in shows the gaming PC's screen: each OBS frame it draws is white when
// the feed picture due at that frame's own time is a flash picture, as the receiver timed it. The
// card library's own check must find the beeps that chosen time after the flashes.
#include <obs.h>
#include <util/platform.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "plugin/card/card_check.h"
#include "plugin/card/card_mode.h"
#include "plugin/card/check_mix.h"
#include "plugin/card/check_verdict.h"
#include "plugin/card/local_ops.h"
#include "plugin/card/onsets.h"
#include "plugin/sources/obs_sources.h"
#include "receiver/bridge/rx_reader.h"
#include "testing/json_reply.h"
#include "testing/live_receiver.h"
#include "testing/obs/flash_source.h"
#include "testing/obs/obs_host.h"
#include "testing/temp_dir.h"

namespace {

constexpr int kW = 640, kH = 360, kRate = 60;
constexpr double kLeadS = 5.0;     // no flash before this
constexpr double kStartS = 4.0;    // the check starts once the feed is this far
constexpr double kFlashS = 0.12, kBeepS = 0.08;
constexpr double kTailS = 3.0;     // dark and quiet after the last beep
// Every picture carries its own number in a row of squares along its bottom, white for a bit set.
constexpr int kCodeBits = 12, kCodeBox = 32, kCodeStep = 48, kCodeX = 16, kCodeY = kH - 48;

// The number a feed picture carries, -1 when a square is neither clearly white nor clearly dark.
int picture_number(const std::uint8_t* y_plane) {
  int n = 0;
  for (int k = 0; k < kCodeBits; ++k) {
    long sum = 0;
    const int x0 = kCodeX + k * kCodeStep + kCodeBox / 4, y0 = kCodeY + kCodeBox / 4;
    for (int y = y0; y < y0 + kCodeBox / 2; ++y)
      for (int x = x0; x < x0 + kCodeBox / 2; ++x) sum += y_plane[static_cast<std::size_t>(y) * kW + x];
    const long mean = sum / (kCodeBox / 2 * kCodeBox / 2);
    if (mean > 170) n |= 1 << k;
    else if (mean >= 80) return -1;
  }
  return n;
}

// Where the feed stands at a moment of the monotonic clock (OBS's clock): the newest numbered
// picture in the feed block and its due time, both the receiver's own, say which feed picture is
// due then. No thread has to catch any one picture: every reading of any picture gives the same
// answer.
class FeedClock {
 public:
  // Pictures written before now, and an earlier feed's pictures published after now, do not count.
  explicit FeedClock(const kvbridge::RxBlock* block)
      : block_(block), counter_(kvbridge::rx_load(block->frame_counter)) {}
  // The feed time (s) due at `now_ns`; NaN while no picture of this feed was read.
  double feed_s_at(std::int64_t now_ns) {
    std::lock_guard lock(mutex_);
    if (kvbridge::rx_read_picture(block_, false, pic_) == kvbridge::RxPictureRead::ok && pic_.counter > counter_ &&
        pic_.width == kW && pic_.height == kH) {
      // The last pictures of the feed before may still come out after this clock was made; this
      // feed's are taken from its opening on.
      if (const int n = picture_number(pic_.i420.data()); n >= 0 && (number_ >= 0 || n < kStartS * kRate)) {
        counter_ = pic_.counter;
        number_ = n;
        due_ns_ = pic_.time_ns;
      }
    }
    if (number_ < 0) return std::nan("");
    return static_cast<double>(number_) / kRate + static_cast<double>(now_ns - due_ns_) / 1e9;
  }
  double feed_s_now() { return feed_s_at(static_cast<std::int64_t>(os_gettime_ns())); }

 private:
  const kvbridge::RxBlock* block_;
  std::mutex mutex_;
  kvbridge::RxPicture pic_;
  std::int64_t counter_;
  int number_ = -1;
  std::int64_t due_ns_ = 0;
};

// The card stand-in's picture: a card frame shows what the gaming PC's screen showed at the middle
// of the frame's span, so each flash shows in the card frame nearest the time its first picture is
// due. What it drew is kept: how late each flash's first white frame is against that due time.
class CardPicture {
 public:
  CardPicture(std::shared_ptr<FeedClock> feed, std::vector<double> starts, std::int64_t frame_ns)
      : feed_(std::move(feed)), starts_(std::move(starts)), half_ns_(frame_ns / 2), late_ms_(starts_.size()) {}
  bool white_at(std::int64_t frame_ns) {
    const double at = feed_->feed_s_at(frame_ns + half_ns_);
    for (std::size_t k = 0; k < starts_.size(); ++k) {
      if (at >= starts_[k] - 1e-6 && at < starts_[k] + kFlashS - 1e-6) {
        std::lock_guard lock(mutex_);
        if (!late_ms_[k]) late_ms_[k] = (at - starts_[k]) * 1e3 - static_cast<double>(half_ns_) / 1e6;
        return true;
      }
    }
    return false;
  }
  // How late (ms) each flash was drawn; empty when one was never drawn.
  std::vector<double> late_ms() {
    std::lock_guard lock(mutex_);
    std::vector<double> out;
    for (const auto& l : late_ms_) {
      if (!l) return {};
      out.push_back(*l);
    }
    return out;
  }

 private:
  std::shared_ptr<FeedClock> feed_;
  std::vector<double> starts_;
  std::int64_t half_ns_;
  std::mutex mutex_;
  std::vector<std::optional<double>> late_ms_;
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

// Sum of "between(t,from,until)" for every window, each opened `early_s` ahead; commas escaped for
// ffmpeg's filter graph.
std::string windows_expr(const std::vector<double>& starts, double shift_s, double length_s, double early_s) {
  std::string e;
  for (double a : starts) {
    if (!e.empty()) e += "+";
    e += "between(t\\," + seconds_text(a + shift_s - early_s) + "\\," + seconds_text(a + shift_s + length_s - early_s) + ")";
  }
  return e;
}

// The feed file: the flashing picture and beeps `x_ms` after each flash, H.264 and AAC in MPEG-TS as
// the gaming PC sends them. A flash window opens 4 ms early so that the picture on its start is in
// it; a beep starts exactly on its time.
bool make_cue_feed(const std::string& path, double x_ms, double* last_beep_end_s) {
  const std::vector<double> starts = flash_starts();
  const double x = x_ms / 1000.0;
  *last_beep_end_s = starts.back() + x + kBeepS;
  const double seconds = *last_beep_end_s + kTailS;
  std::string video = "color=c=black:s=" + std::to_string(kW) + "x" + std::to_string(kH) + ":r=" + std::to_string(kRate) +
                      ",drawbox=x=0:y=0:w=iw:h=ih:color=white:t=fill:enable=" + windows_expr(starts, 0, kFlashS, 0.004) +
                      ",drawbox=x=0:y=" + std::to_string(kCodeY - 16) + ":w=iw:h=ih:color=black:t=fill";
  for (int k = 0; k < kCodeBits; ++k)
    video += ",drawbox=x=" + std::to_string(kCodeX + k * kCodeStep) + ":y=" + std::to_string(kCodeY) +
             ":w=" + std::to_string(kCodeBox) + ":h=" + std::to_string(kCodeBox) +
             ":color=white:t=fill:enable=mod(floor(n/" + std::to_string(1 << k) + ")\\,2)";
  const std::string sound = "aevalsrc=exprs=0.4*sin(2*PI*1000*t)*(" + windows_expr(starts, x, kBeepS, 0) +
                            "):c=stereo:s=48000";
  return kvtest::run_ffmpeg({"-f", "lavfi", "-i", video, "-f", "lavfi", "-i", sound, "-map", "0:v", "-map", "1:a",
                             "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-g",
                             std::to_string(kRate), "-pix_fmt", "yuv420p", "-c:a", "aac", "-ac", "2", "-b:a", "128k",
                             "-t", seconds_text(seconds), "-f", "mpegts", path},
                            120000) == 0;
}

std::string member(const std::string& json, const std::string& name) { return kvtest::reply_member(json, name); }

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
  // However the test ends, the card stops reading the feed block before the receiver goes.
  struct Unfollow {
    obs_source_t* card;
    ~Unfollow() {
      if (card) kvtest::flash_source_follow(card, {});
    }
  } unfollow{card};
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
    kvtest::flash_source_follow(card, {});
    EXPECT_NE(card_check.run("card.set", R"({"source":"Card"})").find("card.state"), std::string::npos);
    auto feed = std::make_shared<FeedClock>(block);
    auto picture = std::make_shared<CardPicture>(feed, starts, std::llround(frame_ms * 1e6));
    kvtest::flash_source_follow(card, [picture](std::int64_t frame_ns) { return picture->white_at(frame_ns); });
    kvtest::SenderOptions send;
    send.input_file = dir.file("feed" + std::to_string(i) + ".ts");
    kvtest::FfmpegSender sender(rx.srt_url(), send);
    ASSERT_TRUE(sender.started());
    ASSERT_TRUE(host->pump_until([&] { return feed->feed_s_now() >= kStartS; }, 30000)) << rx.output();
    // The check starts well before the first flash.
    const std::string started = card_check.run("card.start", R"({"secs":15})");
    ASSERT_NE(started.find("card.started"), std::string::npos) << started;
    ASSERT_LT(feed->feed_s_now(), starts.front() - 0.4) << "the first flash is well ahead";
    // Past the last beep, with room for OBS's sound buffering.
    ASSERT_TRUE(host->pump_until([&] { return feed->feed_s_now() > last_end[i] + 1.5; }, 60000)) << rx.output();
    const std::string r = card_check.run("card.finish");
    SCOPED_TRACE(r);
    ASSERT_NE(r.find("\"t\":\"card.result\""), std::string::npos);
    EXPECT_EQ(member(r, "measured"), "true");
    const std::string d = member(r, "d_ms");
    ASSERT_FALSE(d.empty());
    // The card draws each flash in the OBS frame nearest its due time, at most half a frame off;
    // how far off it drew them is known, so the measured offset is known to the onsets' millisecond.
    // The check takes the median of its pairs, so the flashes' median lateness is what it must find.
    const std::vector<double> lates = picture->late_ms();
    ASSERT_EQ(lates.size(), starts.size()) << "the card drew every flash";
    const double late = kvcard::median_of(lates.data(), static_cast<int>(lates.size()));
    std::string drawn;
    for (double l : lates) drawn += " " + seconds_text(l).substr(0, seconds_text(l).find('.') + 2);
    SCOPED_TRACE("flashes drawn late (ms):" + drawn);
    std::printf("planted %.0f ms: check sync measured %s ms (expected %.0f ms within a frame; %.1f ms for the card's "
                "flashes drawn %.1f ms late)\n",
                x, d.c_str(), x - 8, x - 8 - late, late);
    EXPECT_LE(std::fabs(std::stod(d) - (x - 8)), frame_ms + 2);
    EXPECT_LE(std::fabs(std::stod(d) - (x - 8 - late)), 2.5);
    EXPECT_NE(card_check.run("card.finish").find("\"code\":\"idle\""), std::string::npos) << "the check ended";
    host->pump_until([&] { return sender.wait(0) != -1; }, 30000);
    EXPECT_TRUE(sender.sent_all(30000));
  }

  kvtest::flash_source_follow(card, {});
  unfollow.card = nullptr;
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
