#include "plugin/card/card_check.h"

#include <gtest/gtest.h>
#include <util/platform.h>

#include <cmath>
#include <string>
#include <vector>

#include "plugin/card/card_mode.h"
#include "plugin/card/check_verdict.h"
#include "testing/obs/flash_source.h"
#include "testing/obs/obs_host.h"
#include "testing/obs/test_sources.h"
#include "testing/obs/tone_source.h"
#include "testing/temp_dir.h"

namespace kvcard {
namespace {

constexpr std::int64_t kMs = 1'000'000;

TEST(CheckRecordingBlocks, BlocksLandWhereTheirTimeSays) {
  std::vector<float> buffer(10, 0.0f);
  std::int64_t start = 0, end = 0;
  const float block[4] = {1, 2, 3, 4};
  const int rate = 1000;  // one sample per ms
  EXPECT_TRUE(record_block(buffer, &start, &end, rate, 5 * kMs, block, 4));
  EXPECT_EQ(start, 5 * kMs);
  EXPECT_EQ(end, 4);
  EXPECT_TRUE(record_block(buffer, &start, &end, rate, 13 * kMs, block, 4));  // index 8: two fit
  EXPECT_EQ(buffer[8], 1);
  EXPECT_EQ(buffer[9], 2);
  EXPECT_EQ(end, 12);
  EXPECT_FALSE(record_block(buffer, &start, &end, rate, 3 * kMs - 4 * kMs, block, 4)) << "before the start";
  EXPECT_FALSE(record_block(buffer, &start, &end, rate, 3'000 * kMs, block, 4)) << "3 s away";
  EXPECT_FALSE(record_block(buffer, &start, &end, 0, 6 * kMs, block, 4)) << "rate 0";
  EXPECT_EQ(end, 12);
  std::int64_t s2 = 0, e2 = 0;
  std::vector<float> empty;
  EXPECT_FALSE(record_block(empty, &s2, &e2, rate, 1, block, 4));
  EXPECT_EQ(check_seconds(4), 15);
  EXPECT_EQ(check_seconds(5), 5);
  EXPECT_EQ(check_seconds(30), 30);
  EXPECT_EQ(check_seconds(31), 15);
}

std::string member(const std::string& json, const std::string& name) {
  const auto at = json.find("\"" + name + "\":");
  if (at == std::string::npos) return "";
  const auto from = at + name.size() + 3;
  const auto to = json.find_first_of(",}", from);
  return json.substr(from, to - from);
}

// Check sync through OBS's real renderer and mixer: a card whose picture flashes on the cue
// pattern and a 1 kHz tone that beeps X ms after each flash, both timed from OBS's clock.
class SourceLive : public kvtest::ObsHostTest {
 protected:
  void SetUp() override {
    ObsHostTest::SetUp();
    if (IsSkipped()) return;
    kvtest::register_flash_source();
    kvtest::register_tone_source();
    mode().reset();
    mode().closing.store(false);
    mode().env = CardEnv{};
    mode().env.config_dir = dir_.path();
    mode().check.start = card_check_start;
    mode().check.finish = card_check_finish;
    card_check_attach(mode());
    card_ = made_.make(kvtest::kTestFlashKind, "Card");
    beeps_ = made_.make(kvtest::kToneKind, "Beeps", R"({"amp":0.4,"lead_ms":150})");
    kvtest::tone_source_beeps(beeps_, {});
    made_.make("korvanel_dorezo", "Gaming PC");
    obs_scene_t* scene = made_.scene("Program");
    obs_scene_add(scene, card_);
    obs_scene_add(scene, beeps_);
    obs_set_output_source(0, obs_scene_get_source(scene));
    ASSERT_TRUE(host_->pump_until([&] { return obs_source_active(card_); }, 10000));
  }
  void TearDown() override {
    if (IsSkipped()) return;
    card_check_detach(mode());
    obs_set_output_source(0, nullptr);
    made_.clear();
    mode().check = CheckParts{};
    mode().env = CardEnv{};
  }
  static CardMode& mode() { return card_mode(); }
  std::string run(const char* kind, const std::string& request = "{}") { return mode().command(kind, request); }

  // One check with the beeps `x_ms` after the flashes; the card.result.
  std::string check_with(double x_ms) {
    EXPECT_NE(run("card.set", R"({"source":"Card"})").find("card.state"), std::string::npos);
    const std::string started = run("card.start", R"({"secs":15})");
    EXPECT_NE(started.find("card.started"), std::string::npos) << started;
    const auto base = static_cast<std::int64_t>(os_gettime_ns()) + 700 * kMs;
    // OBS draws frames on a steady grid from its last frame time: a flash put 1 ms before a grid
    // point shows in that frame, so the picture is not late by a varying part of a frame.
    obs_video_info ovi{};
    obs_get_video_info(&ovi);
    const std::int64_t frame = 1'000'000'000ll * ovi.fps_den / ovi.fps_num;
    const auto grid = static_cast<std::int64_t>(obs_get_video_frame_time());
    auto on_grid = [&](std::int64_t t) { return grid + ((t - grid + frame - 1) / frame) * frame - kMs; };
    std::vector<std::pair<std::int64_t, std::int64_t>> flashes, beeps;
    std::int64_t last = 0;
    for (int i = 0; i < 9; ++i) {
      const double s = (i / 3) * kCuePeriodS + kCueOffsetsS[i % 3];
      const std::int64_t at = on_grid(base + std::llround(s * 1e9));
      flashes.push_back({at, at + 120 * kMs});
      const std::int64_t b = at + std::llround(x_ms * kMs);
      beeps.push_back({b, b + 80 * kMs});
      last = std::max(last, b + 80 * kMs);
    }
    kvtest::flash_source_set(card_, flashes);
    kvtest::tone_source_beeps(beeps_, beeps);
    // The mix runs behind the clock by OBS's audio buffering: wait well past the last beep.
    host_->pump_until([&] { return static_cast<std::int64_t>(os_gettime_ns()) > last + 1500 * kMs; }, 30000);
    return run("card.finish");
  }

  kvtest::TempDir dir_;
  kvtest::MadeSources made_;
  obs_source_t* card_ = nullptr;
  obs_source_t* beeps_ = nullptr;
};

TEST_F(SourceLive, CheckSyncMeasuresPlantedOffsets) {
  if (IsSkipped()) return;
  obs_video_info ovi{};
  ASSERT_TRUE(obs_get_video_info(&ovi));
  const double frame_ms = 1000.0 * ovi.fps_den / ovi.fps_num;
  for (double x : {-200.0, -100.0, -40.0, 0.0, 16.0, 40.0, 120.0, 300.0}) {
    const std::string r = check_with(x);
    SCOPED_TRACE(r);
    ASSERT_NE(r.find("\"t\":\"card.result\""), std::string::npos);
    EXPECT_EQ(member(r, "measured"), "true");
    const double d = std::stod(member(r, "d_ms"));
    // A flash shows in the first frame at or after its time: up to one frame late.
    EXPECT_LE(std::fabs(d - (x - 8)), frame_ms + 2) << "planted " << x << " ms";
    const int s = static_cast<int>(std::lround(d));
    if (std::abs(s) <= 15) {
      EXPECT_EQ(member(r, "verdict"), "1");
      EXPECT_EQ(member(r, "ticket"), "0");
    } else {
      EXPECT_EQ(member(r, "verdict"), s > 0 ? "2" : "3");
      EXPECT_NE(member(r, "ticket"), "0");
      const long raw = std::lround(std::fabs(std::stod(member(r, "d_raw_ms"))));
      if (s > 0) {
        EXPECT_EQ(member(r, "filter"), "\"Render Delay\"");
        EXPECT_EQ(member(r, "picture_ms").empty(), false);
      } else {
        EXPECT_NE(r.find("\"sound_ms\":" + std::to_string(raw) + ",\"short_ms\""), std::string::npos);
      }
    }
    EXPECT_NE(r.find("\"beep_ms\":["), std::string::npos);
    EXPECT_NE(run("card.finish").find("\"code\":\"idle\""), std::string::npos) << "the check ended";
  }
}

}  // namespace
}  // namespace kvcard
