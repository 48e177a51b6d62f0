// Check sync along the whole road: the ffmpeg command line sends a dark picture that flashes white
// on the check's cue pattern, with 1 kHz beeps a chosen time after each flash, over SRT to a real
// Korvanel; in the libobs host the plug-in's Gaming PC source plays that feed in the program scene
// and a capture card stand-in shows the gaming PC's screen: each OBS frame it draws is white when
// the feed picture due at that frame's own time is a flash picture, as the receiver timed it. The
// card library's own check must find the beeps that chosen time after the flashes.
#include <obs.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "plugin/card/card_check.h"
#include "plugin/card/card_mode.h"
#include "plugin/card/check_mix.h"
#include "plugin/card/local_ops.h"
#include "plugin/sources/obs_sources.h"
#include "testing/json_reply.h"
#include "testing/live_receiver.h"
#include "testing/obs/cue_feed.h"
#include "testing/obs/flash_source.h"
#include "testing/obs/obs_host.h"
#include "testing/temp_dir.h"
#include "testing/sanitizer.h"

namespace {

constexpr double kLeadS = 5.0;     // no flash before this
constexpr double kStartS = 4.0;    // the check starts once the feed is this far
constexpr double kTailS = 3.0;     // dark and quiet after the last beep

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
#if defined(KV_ADDRESS_SANITIZER)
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
  const std::vector<double> starts = kvtest::cue_flash_starts(kLeadS, 3);
  std::vector<double> last_end(planted.size());
  for (std::size_t i = 0; i < planted.size(); ++i)
    ASSERT_TRUE(kvtest::make_cue_feed(dir.file("feed" + std::to_string(i) + ".ts"), starts, planted[i], kTailS,
                                      &last_end[i]))
        << "the ffmpeg command line with libx264 is needed";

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
    auto feed = std::make_shared<kvtest::FeedClock>(block);
    auto picture = std::make_shared<kvtest::CardPicture>(feed, starts, std::llround(frame_ms * 1e6));
    kvtest::flash_source_follow(card, [picture](std::int64_t frame_ns) { return picture->white_at(frame_ns); });
    kvtest::SenderOptions send;
    send.input_file = dir.file("feed" + std::to_string(i) + ".ts");
    send.output_args = {"-flush_packets", "1"};  // each picture leaves at once, as from a live sender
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
    const double late = kvtest::median(lates);
    SCOPED_TRACE("flashes drawn late (ms):" + kvtest::ms_list_text(lates));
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
