// The capture card's Check sync and the self sync check, each started from the panel and run over
// the whole chain: the ffmpeg command line plays the gaming PC, sending over SRT to the real
// Korvanel a dark picture that flashes on the cue pattern with beeps planted 120 ms after each
// flash; the built module, loaded in the libobs test host, plays that feed in its own Gaming PC
// source, and a capture card stand-in draws what the gaming PC's screen showed at each OBS frame.
// The Python sender is the gaming PC's control link: it polls, sees the receiver's offer and acks
// it; the receiver then starts the plug-in's check, and the panel's finish brings its result.
#include <obs.h>
#include <util/platform.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/child.h"
#include "testing/chromium.h"
#include "testing/json_reply.h"
#include "testing/temp_dir.h"
#include "testing/obs/cue_feed.h"
#include "testing/obs/flash_source.h"
#include "testing/obs/module_beside_receiver.h"
#include "testing/sanitizer.h"

namespace {

const std::string kModulePath = KV_RECEIVER_MODULE_PATH;
constexpr double kPlantedMs = 120;
// The gaming PC flashes and beeps on the cue pattern from 2 s of its feed until well past the end
// of a check that started late, as it keeps doing until the check is over.
constexpr double kLeadS = 2.0, kTailS = 1.0;
constexpr int kPeriods = 9;
constexpr double kAskAtS = 1.5;  // the panel asks for the check once the feed is this far
constexpr double kCheckS = 15;   // as long as the receiver has the plug-in measure

using kvtest::text_has;
using kvtest::reply_member;

std::int64_t now_ns() { return static_cast<std::int64_t>(os_gettime_ns()); }

class PanelCheckChain : public kvtest::ModuleBesideReceiver {
 protected:
  void SetUp() override {
    kvtest::ModuleBesideReceiver::SetUp();
    if (IsSkipped()) return;
#if defined(KV_ADDRESS_SANITIZER)
    // The chain is timed to within one OBS frame: sender, receiver and OBS all run in real time,
    // which the sanitizer's slowdown of the receiver and the plug-in does not hold to.
    GTEST_SKIP() << "the whole chain's checks are measured in the normal build";
#endif
    for (const char* tool : {"/usr/bin/ffmpeg", "/usr/bin/python3"})
      if (!std::filesystem::exists(tool)) GTEST_SKIP() << tool << " is needed";
    kvtest::register_flash_source();
    ASSERT_EQ(host_->load_obs_filters(), "");
    starts_ = kvtest::cue_flash_starts(kLeadS, kPeriods);
    ASSERT_TRUE(kvtest::make_cue_feed(feed_dir_.file("feed.ts"), starts_, kPlantedMs, kTailS, &last_beep_end_s_))
        << "the ffmpeg command line with libx264 is needed";
    obs_video_info ovi{};
    ASSERT_TRUE(obs_get_video_info(&ovi));
    frame_ms_ = 1000.0 * ovi.fps_den / ovi.fps_num;
  }

  void TearDown() override {
    // The card stops reading the feed block before the receiver goes.
    if (card_) kvtest::flash_source_follow(card_, {});
    if (side_) {
      EXPECT_EQ(side_->rx.stop(), 0);
    }
    side_.reset();
    if (card_) {
      obs_source_remove(card_);
      obs_source_release(card_);
    }
    if (pc_) {
      obs_source_remove(pc_);
      obs_source_release(pc_);
    }
    if (scene_) drop_scene(scene_);
  }

  // The receiver, the module loaded beside it, its Gaming PC source and the card stand-in (which
  // follows the feed from now on) in the program scene; OBS off air as the panel sees it.
  void show(const std::string& name) {
    side_ = std::make_unique<kvtest::PanelReceiver>(name);
    ASSERT_TRUE(side_->up());
    kvtest::PanelReceiver& side = *side_;
    scene_ = obs_scene_create("Korvanel sync scene");
    ASSERT_TRUE(load_module_showing(kModulePath, scene_));
    obs_data_t* settings = obs_data_create();
    obs_data_set_string(settings, "name", side.rx.name().c_str());
    pc_ = obs_source_create("korvanel_dorezo", "Korvanel Gaming PC", settings, nullptr);
    obs_data_release(settings);
    ASSERT_NE(pc_, nullptr) << "the module's Gaming PC source";
    card_ = obs_source_create(kvtest::kTestFlashKind, "Card", nullptr, nullptr);
    ASSERT_NE(card_, nullptr);
    obs_scene_add(scene_, pc_);
    obs_scene_add(scene_, card_);
    ASSERT_TRUE(host_->pump_until([&] { return obs_source_active(card_); }, 10000));
    const kvbridge::RxBlock* block = side.rx.feed_block();
    ASSERT_NE(block, nullptr);
    feed_ = std::make_shared<kvtest::FeedClock>(block);
    picture_ = std::make_shared<kvtest::CardPicture>(feed_, starts_, std::llround(frame_ms_ * 1e6));
    kvtest::flash_source_follow(card_, [picture = picture_](std::int64_t frame_ns) { return picture->white_at(frame_ns); });
    ASSERT_TRUE(wait_state(side.panel, "\"live\":\"no\"")) << side.panel.api("GET", "/api/state").body;
  }

  // A panel action on /api/card while OBS runs.
  kvtest::HttpReply card_post(kvtest::PanelReceiver& side, const std::string& body) {
    return panel_call(side.panel, "POST", "/api/card", body);
  }

  // The whole check from the panel: the gaming PC's feed starts, the panel asks for the check
  // with `ask` while the gaming PC runs `script` (which acks the offer; the ask waits until the
  // script made the file `ready` when one is named), and `finish` is posted 15 s after the check
  // started; its reply.
  kvtest::HttpReply run_check(kvtest::PanelReceiver& side, const std::string& ask, const std::string& script,
                              const std::string& ready, const std::string& finish) {
    kvtest::SenderOptions send;
    send.input_file = feed_dir_.file("feed.ts");
    send.output_args = {"-flush_packets", "1"};  // each picture leaves at once, as from a live sender
    kvtest::FfmpegSender sender(side.rx.srt_url(), send);
    EXPECT_TRUE(sender.started());
    if (!host_->pump_until([&] { return feed_->feed_s_now() >= kAskAtS; }, 30000)) {
      ADD_FAILURE() << "the feed never came through\n" << side.rx.output();
      return {};
    }
    std::vector<std::string> lines;
    std::atomic<bool> acked{false};
    std::thread gaming_pc([&] {
      lines = side.rx.login_script(script);
      acked = true;
    });
    if (!ready.empty()) host_->pump_until([&] { return acked.load() || std::filesystem::exists(ready); }, 60000);
    const kvtest::HttpReply started = panel_call(side.panel, "POST", "/api/card", ask);
    const std::int64_t started_ns = now_ns();
    const double started_s = feed_->feed_s_now();
    host_->pump_until([&] { return acked.load(); }, 60000);
    gaming_pc.join();
    SCOPED_TRACE(side.rx.output());
    EXPECT_EQ(started.status, 200) << started.body;
    EXPECT_EQ(started.body.rfind("{\"ok\":1,\"secs\":15,\"reply\":{", 0), 0u) << started.body;
    std::string offer;
    for (const std::string& l : lines)
      if (l.rfind("offer ", 0) == 0) offer = l.substr(6);
    EXPECT_TRUE(text_has(offer, ",\"secs\":20")) << "the offer in the status replies: " << offer;
    const std::vector<std::string> r = kvtest::recv_replies(lines);
    if (r.empty()) {
      ADD_FAILURE() << "the gaming PC's ack got no reply";
    } else {
      EXPECT_EQ(r.back(), "{\"t\":\"card.sync.ack\",\"ok\":1}");
    }
    if (started.status != 200) return started;
    std::printf("the check started at %.2f s of the feed\n", started_s);

    host_->pump_until([&] { return now_ns() - started_ns >= static_cast<std::int64_t>(kCheckS * 1e9); },
                      static_cast<int>(kCheckS * 1000) + 5000);
    EXPECT_LT(feed_->feed_s_now(), last_beep_end_s_) << "the gaming PC flashed and beeped until the check's end";
    const kvtest::HttpReply result = card_post(side, finish);
    drawn_late_ms_ = picture_->late_ms(started_ns - static_cast<std::int64_t>(1e9), now_ns());
    sender.stop();
    return result;
  }

  kvtest::TempDir feed_dir_;
  std::unique_ptr<kvtest::PanelReceiver> side_;
  std::vector<double> starts_;
  double last_beep_end_s_ = 0, frame_ms_ = 0;
  obs_scene_t* scene_ = nullptr;
  obs_source_t* pc_ = nullptr;
  obs_source_t* card_ = nullptr;
  std::shared_ptr<kvtest::FeedClock> feed_;
  std::shared_ptr<kvtest::CardPicture> picture_;
  std::vector<double> drawn_late_ms_;
};

TEST_F(PanelCheckChain, CardSyncFromThePanelMeasuresThePlantedOffsetAndItsApplyReachesTheSummary) {
  ASSERT_NO_FATAL_FAILURE(show("panel-card-sync"));
  kvtest::PanelReceiver& side = *side_;
  // The gaming PC sends in capture-card mode (its polls say so); the streamer picks the card and
  // turns card sync on, as on the panel's capture-card page.
  kvtest::HttpReply r = card_post(side, "{\"do\":\"list\"}");
  ASSERT_EQ(r.status, 200) << r.body;
  const std::size_t at = r.body.find("\"sources\":[");
  ASSERT_NE(at, std::string::npos) << r.body;
  int index = -1, n = 0;
  for (std::size_t p = r.body.find("{\"name\":", at); p != std::string::npos; p = r.body.find("{\"name\":", p + 1), ++n)
    if (r.body.compare(p, 15, "{\"name\":\"Card\",") == 0) index = n;
  ASSERT_GE(index, 0) << r.body;
  r = card_post(side, "{\"do\":\"set\",\"i\":" + std::to_string(index) + "}");
  ASSERT_EQ(r.status, 200) << r.body;
  r = card_post(side, "{\"do\":\"enable\",\"on\":1}");
  ASSERT_EQ(r.status, 200) << r.body;

  r = run_check(side, "{\"do\":\"sync\"}", "cardack {\"t\":\"status\",\"card\":1} | ,\"ok\":1\n", "",
                "{\"do\":\"finish\",\"apply\":1}");
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_EQ(r.body.rfind("{\"ok\":1,\"reply\":{\"t\":\"card.result\",", 0), 0u) << r.body;
  SCOPED_TRACE(r.body);
  EXPECT_EQ(reply_member(r.body, "measured"), "true");
  const std::string d_text = reply_member(r.body, "d_ms");
  ASSERT_FALSE(d_text.empty());
  const double d = std::stod(d_text);
  // The check reports the beeps' distance from the flashes with its -8 ms extra. The card draws
  // each flash in the OBS frame nearest its due time: at most half a frame off, and by how much is
  // known, so the offset is known to the onsets' millisecond too.
  const double late = kvtest::median(drawn_late_ms_);
  SCOPED_TRACE("flashes drawn late (ms):" + kvtest::ms_list_text(drawn_late_ms_));
  std::printf("planted %.0f ms: the panel's Check sync measured %.1f ms (expected %.0f within a frame; %.1f for the "
              "card's flashes drawn %.1f ms late)\n",
              kPlantedMs, d, kPlantedMs - 8, kPlantedMs - 8 - late, late);
  EXPECT_LE(std::fabs(d - (kPlantedMs - 8)), frame_ms_ + 2);
  ASSERT_GE(drawn_late_ms_.size(), 6u) << "the card drew the flashes of the check";
  EXPECT_LE(std::fabs(d - (kPlantedMs - 8 - late)), 2.5);

  // The sound is late: the result offers Apply, which puts the picture delay on the card.
  const std::string ticket = reply_member(r.body, "ticket");
  ASSERT_FALSE(ticket.empty());
  ASSERT_NE(ticket, "0");
  const std::string plan = reply_member(r.body.substr(r.body.find("\"plan\":")), "picture_ms");
  ASSERT_FALSE(plan.empty());
  EXPECT_LE(std::fabs(std::stod(plan) - (kPlantedMs - 8)), frame_ms_ + 2);
  const kvtest::HttpReply applied = card_post(side, "{\"do\":\"apply\",\"ticket\":" + ticket + "}");
  EXPECT_EQ(applied.status, 200) << applied.body;
  EXPECT_EQ(applied.body.rfind("{\"ok\":1,\"reply\":{\"t\":\"card.applied\",\"ok\":true,\"applied\":true,\"picture_ms\":" +
                                   plan + ",",
                               0),
            0u)
      << applied.body;
  // The card sync summary of the panel's state (from the card state the plug-in publishes).
  EXPECT_TRUE(wait_state(side.panel, ",\"card_sync_done\":1,\"card_sync_ms\":" + plan))
      << side.panel.api("GET", "/api/state").body;
}

// The same chain clicked through the panel page in headless Chromium, as a user would: the card
// looked for, chosen and put under Korvanel's care; Check sync run on the planted offset, its
// verdict and offset shown in words, and Apply putting the picture delay in place. The card section
// is saved as a picture at each stage after the page checked that nothing in it is cut off.
TEST_F(PanelCheckChain, PanelPageChoosesTheCardRunsCheckSyncAndAppliesIt) {
  if (kvtest::chromium_program().empty()) GTEST_SKIP() << "Debian's chromium is not installed (tools/deps.sh)";
  if (!std::filesystem::exists("/usr/bin/chromedriver")) GTEST_SKIP() << "chromium-driver is not installed (tools/deps.sh)";
  ASSERT_NO_FATAL_FAILURE(show("panel-card-walk"));
  kvtest::PanelReceiver& side = *side_;
  kvtest::TempDir work, profile;
  const std::vector<std::string> shots = {work.file("card-chosen.png"), work.file("card-verdict.png"),
                                          work.file("card-applied.png")};
  const std::string feeding = work.file("feeding");
  const std::string url = "http://127.0.0.1:" + std::to_string(side.panel.port()) + "/live.html?k=" + side.panel.key();
  const std::string steps =
      "open\t" + url + "\n" + "wait\tkv-link\tconnected\n" + "click\tbtn-cap-list\n" +
      "wait\tkv-msg\tChoose your card in the list.\n" + "pick\tcap-pick\tCard\n" + "click\tbtn-cap-use\n" +
      "wait\tkv-msg\tThe card is chosen.\n" + "wait\tcap-name\tCard\n" + "click\tcap-sync-on\n" +
      "wait\tkv-msg\tKorvanel manages the card's delay.\n" + "wait\tcap-delay\tNot synced yet: run Check sync.\n" +
      "shotof\tcard-capture\t" + shots[0] + "\n" +
      // Check sync once the gaming PC's flashing feed runs.
      "waitfile\t" + feeding + "\n" + "click\tbtn-cap-check\n" + "wait\tcap-check-state\tMeasuring\n" +
      "wait\tcap-check-state\tDone.\n" + "wait\tcap-offset\tThe sound arrives \n" +
      "wait\tbtn-cap-apply\tApply: the card picture waits \n" + "shotof\tcard-capture\t" + shots[1] + "\n" +
      "click\tbtn-cap-apply\n" + "wait\tkv-msg\tApplied: the card picture waits \n" +
      "wait\tcap-delay\tThe card picture waits \n" + "wait\tcap-verdict\tApplied: the card picture waits \n" +
      // The local delays list what OBS has: here no camera and no mic.
      "click\tbtn-local-list\n" + "wait\tlocal-state\tNo camera delay. No mic offset.\n" +
      "wait\tlocal-cam\tOBS has no camera\n" + "shotof\tcard-capture\t" + shots[2] + "\n";
  kvtest::write_file(work.file("steps"), steps);
  std::vector<std::string> argv = {"/usr/bin/python3", kvtest::LiveReceiver::peer_script("panel_walk.py"),
                                   work.file("steps")};
  for (const std::string& f : kvtest::chromium_test_flags(profile.path())) argv.push_back(f);
  kvtest::Child walker(argv);
  // The walker's lines, read beside OBS's own thread, which carries out the card commands.
  std::mutex lines_lock;
  std::vector<std::string> said;
  std::atomic<bool> walked{false};
  std::thread reader([&] {
    while (std::optional<std::string> line = walker.read_line(240000)) {
      std::lock_guard<std::mutex> l(lines_lock);
      said.push_back(*line);
    }
    walked = true;
  });
  auto has_line = [&](const std::string& line) {
    std::lock_guard<std::mutex> l(lines_lock);
    return std::find(said.begin(), said.end(), line) != said.end();
  };
  auto all_said = [&] {
    std::lock_guard<std::mutex> l(lines_lock);
    std::string all;
    for (const std::string& line : said) all += line + "\n";
    return all;
  };
  const bool chosen = host_->pump_until([&] { return has_line("shot " + shots[0]) || walked.load(); }, 120000);
  EXPECT_TRUE(chosen && has_line("shot " + shots[0])) << all_said();

  kvtest::SenderOptions send;
  send.input_file = feed_dir_.file("feed.ts");
  send.output_args = {"-flush_packets", "1"};
  kvtest::FfmpegSender sender(side.rx.srt_url(), send);
  EXPECT_TRUE(sender.started());
  EXPECT_TRUE(host_->pump_until([&] { return feed_->feed_s_now() >= kAskAtS; }, 30000)) << side.rx.output();
  std::vector<std::string> pc_lines;
  std::thread gaming_pc([&] { pc_lines = side.rx.login_script("cardack {\"t\":\"status\",\"card\":1} | ,\"ok\":1\n"); });
  kvtest::write_file(feeding, "");
  host_->pump_until([&] { return walked.load(); }, 180000);
  gaming_pc.join();
  if (!walked.load()) walker.kill_now();
  reader.join();
  sender.stop();
  const std::string all = all_said();
  SCOPED_TRACE(all + side.rx.output());
  EXPECT_TRUE(has_line("walked"));
  EXPECT_EQ(walker.wait(30000), 0);
  for (const std::string& shot : shots) EXPECT_TRUE(has_line("shot " + shot)) << shot;
  // The offset the page shows is the planted one, within a frame (the check's -8 ms extra included).
  const std::string seen = "seen cap-offset The sound arrives ";
  const std::size_t at = all.find(seen);
  ASSERT_NE(at, std::string::npos);
  const double shown = std::atof(all.c_str() + at + seen.size());
  std::printf("planted %.0f ms: the page showed the sound %.0f ms after the picture\n", kPlantedMs, shown);
  EXPECT_LE(std::fabs(shown - (kPlantedMs - 8)), frame_ms_ + 2);
  // The page's Apply reached the card: the panel's state carries the applied card sync.
  EXPECT_TRUE(wait_state(side.panel, ",\"card_sync_done\":1,\"card_sync_ms\":")) << side.panel.api("GET", "/api/state").body;
  if (const char* keep = std::getenv("KV_KEEP_SHOTS"))
    for (const std::string& shot : shots)
      if (std::filesystem::exists(shot))
        std::filesystem::copy_file(shot, std::string(keep) + "/" + std::filesystem::path(shot).filename().string(),
                                   std::filesystem::copy_options::overwrite_existing);
}

TEST_F(PanelCheckChain, SelfSyncFromThePanelMeasuresThePlantedOffset) {
  ASSERT_NO_FATAL_FAILURE(show("panel-self-sync"));
  kvtest::PanelReceiver& side = *side_;
  // The gaming PC says first that it captures the whole screen, then waits for the offer.
  const std::string polled = side.rx.home() + "/polled";
  const kvtest::HttpReply r =
      run_check(side, "{\"do\":\"selfsync\"}",
                "ask {\"t\":\"status\",\"selfstim\":1}\ntouch " + polled +
                    "\ncardack {\"t\":\"status\",\"selfstim\":1} | ,\"ok\":1\n",
                polled, "{\"do\":\"self_finish\"}");
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_EQ(r.body.rfind("{\"ok\":1,\"reply\":{\"t\":\"self.result\",", 0), 0u) << r.body;
  SCOPED_TRACE(r.body);
  const std::string result = r.body.substr(r.body.find("\"reply\":"));
  EXPECT_EQ(reply_member(result, "ok"), "true");
  const std::string d_text = reply_member(result, "d_ms");
  ASSERT_FALSE(d_text.empty());
  const double d = std::stod(d_text);
  std::printf("planted %.0f ms: the panel's self sync check measured %.1f ms\n", kPlantedMs, d);
  // No extra here: the Gaming PC source's own picture and sound.
  EXPECT_LE(std::fabs(d - kPlantedMs), frame_ms_ + 2);
  EXPECT_EQ(reply_member(r.body, "verdict"), "\"picture_early\"");
  EXPECT_EQ(side.rx.stop(), 0);
}

}  // namespace
