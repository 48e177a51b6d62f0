// The program pictures: the thumbnail size rule, the thumbnail block drawn from OBS's rendered
// callback in the real libobs host, the block's ownership rules and the panel preview's pacing.
#include "plugin/core/thumbnail.h"

#include <graphics/vec4.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "receiver/bridge/rx_block.h"
#include "testing/manual_clock.h"
#include "testing/obs/obs_host.h"
#include "testing/obs/test_sources.h"

namespace {

using kvplugin::thumb_size;
using kvplugin::ThumbSize;

TEST(ThumbSize, KeepsTheProgramsShapeWithinTheBlock) {
  const struct {
    std::uint32_t w, h;
    ThumbSize size;
  } cases[] = {
      {1920, 1080, {480, 270}}, {1080, 1920, {150, 270}}, {3440, 1440, {480, 200}}, {1, 1, {270, 270}},
      {1280, 720, {480, 270}},  {640, 360, {480, 270}},   {1000, 1001, {268, 270}}, {481, 1, {480, 2}},
      {0, 720, {0, 0}},         {1280, 0, {0, 0}},
  };
  for (const auto& c : cases) {
    const ThumbSize s = thumb_size(c.w, c.h);
    EXPECT_EQ(s.width, c.size.width) << c.w << "x" << c.h;
    EXPECT_EQ(s.height, c.size.height) << c.w << "x" << c.h;
  }
}

// A program picture: the left half one colour, the right half another (BGRA as OBS keeps it).
constexpr std::uint32_t kLeft = 0xFF2050E0;   // ARGB: r=0x20 g=0x50 b=0xE0
constexpr std::uint32_t kRight = 0xFFE0A010;  // r=0xE0 g=0xA0 b=0x10
struct PatternSource {
  std::uint32_t width, height;
};

void draw_rect(gs_effect_t* solid, std::uint32_t argb, float x, float y, std::uint32_t w, std::uint32_t h) {
  vec4 colour;
  vec4_from_rgba(&colour, ((argb >> 16) & 0xFF) | (argb & 0xFF00) | ((argb & 0xFF) << 16) | (argb & 0xFF000000));
  gs_effect_set_vec4(gs_effect_get_param_by_name(solid, "color"), &colour);
  gs_matrix_push();
  gs_matrix_translate3f(x, y, 0.0f);
  while (gs_effect_loop(solid, "Solid")) gs_draw_sprite(nullptr, 0, w, h);
  gs_matrix_pop();
}

void register_pattern() {
  static bool done = false;
  if (done) return;
  done = true;
  obs_source_info info{};
  info.id = "kv_test_pattern";
  info.type = OBS_SOURCE_TYPE_INPUT;
  info.output_flags = OBS_SOURCE_VIDEO | OBS_SOURCE_CUSTOM_DRAW;  // it draws with its own effect
  info.get_name = [](void*) { return "test pattern"; };
  info.create = [](obs_data_t* settings, obs_source_t*) -> void* {
    auto* p = new PatternSource;
    p->width = static_cast<std::uint32_t>(obs_data_get_int(settings, "width"));
    p->height = static_cast<std::uint32_t>(obs_data_get_int(settings, "height"));
    return p;
  };
  info.destroy = [](void* d) { delete static_cast<PatternSource*>(d); };
  info.get_width = [](void* d) { return static_cast<PatternSource*>(d)->width; };
  info.get_height = [](void* d) { return static_cast<PatternSource*>(d)->height; };
  info.video_render = [](void* d, gs_effect_t*) {
    auto* p = static_cast<PatternSource*>(d);
    gs_effect_t* solid = obs_get_base_effect(OBS_EFFECT_SOLID);
    draw_rect(solid, kLeft, 0.0f, 0.0f, p->width / 2, p->height);
    draw_rect(solid, kRight, static_cast<float>(p->width / 2), 0.0f, p->width - p->width / 2, p->height);
  };
  obs_register_source(&info);
}

class ThumbObs : public kvtest::ObsHostTest {
 protected:
  void SetUp() override {
    ObsHostTest::SetUp();
    if (IsSkipped()) return;
    register_pattern();
    name_ = kvtest::unique_object_name("Thumb");
    obs_data_t* settings = obs_data_create_from_json("{\"width\":640,\"height\":360}");
    pattern_ = obs_source_create_private("kv_test_pattern", "kv pattern", settings);
    obs_data_release(settings);
    obs_set_output_source(0, pattern_);
  }
  void TearDown() override {
    if (IsSkipped()) return;
    obs_set_output_source(0, nullptr);
    obs_source_release(pattern_);
  }
  // Reads the block as the receiver does; waits (up to 20 s) for a picture stamped after `after`.
  bool picture_after(std::uint64_t after, kvbridge::ThumbPicture* out, std::uint64_t* stamp) {
    kvos::SharedMapping reader = kvos::SharedMapping::open(name_, false, true);
    if (!reader) return false;
    const auto* b = static_cast<const kvbridge::ThumbBlock*>(reader.data());
    for (int i = 0; i < 2000; ++i) {
      const std::uint64_t t = kvbridge::rx_load(b->time_ns);
      if (t > after && kvbridge::thumb_read(reader.data(), reader.size(), kvos::system_clock().mono_ns(), *out)) {
        *stamp = t;
        return true;
      }
      kvos::sleep_ms(10);
    }
    return false;
  }
  static void expect_colour(const kvbridge::ThumbPicture& p, std::uint32_t x, std::uint32_t y, std::uint32_t argb) {
    const std::uint8_t* px = p.bgra.data() + (static_cast<std::size_t>(y) * p.width + x) * 4;
    const int want[3] = {static_cast<int>(argb & 0xFF), static_cast<int>((argb >> 8) & 0xFF),
                         static_cast<int>((argb >> 16) & 0xFF)};
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(px[c], want[c], 2) << "channel " << c << " at " << x << "," << y;
  }

  std::string name_;
  obs_source_t* pattern_ = nullptr;
};

TEST_F(ThumbObs, ProgramReachesTheBlockOnceASecondAndTheStampEndsAtZero) {
  kvplugin::ThumbPublisher thumb(kvos::system_clock());
  ASSERT_TRUE(thumb.open(name_));
  EXPECT_GE(host_->find_log("preview: program thumbnail on (1 per second, <= 480x270)"), 0);

  kvbridge::ThumbPicture p;
  std::uint64_t first = 0, second = 0;
  ASSERT_TRUE(picture_after(0, &p, &first));
  ASSERT_TRUE(picture_after(first, &p, &first));  // the first may come from before the program was set
  EXPECT_EQ(p.width, 480u);
  EXPECT_EQ(p.height, 270u);
  expect_colour(p, 100, 135, kLeft);
  expect_colour(p, 380, 135, kRight);
  expect_colour(p, 10, 5, kLeft);
  expect_colour(p, 470, 265, kRight);

  ASSERT_TRUE(picture_after(first, &p, &second));
  EXPECT_GE(second - first, 1'000'000'000ull) << "at most one picture a second";

  kvos::SharedMapping reader = kvos::SharedMapping::open(name_, false, false);
  ASSERT_TRUE(reader);
  thumb.close();
  EXPECT_EQ(kvbridge::rx_load(static_cast<const kvbridge::ThumbBlock*>(reader.data())->time_ns), 0u);
}

TEST_F(ThumbObs, ABlockOfALiveOwnerLeavesThePreviewOffOneLeftBehindIsTaken) {
  kvplugin::ThumbPublisher first(kvos::system_clock()), second(kvos::system_clock());
  ASSERT_TRUE(first.open(name_));
  const int from = static_cast<int>(host_->log_lines().size());
  EXPECT_FALSE(second.open(name_));
  EXPECT_FALSE(second.is_open());
  EXPECT_GE(host_->find_log("preview: off (its shared memory already exists: another OBS with Korvanel is running?)",
                            from),
            0);
  first.close();

  // A block whose creator went away (a crashed OBS) is stale and made afresh.
  {
    kvos::SharedMapping left = kvos::SharedMapping::create(name_, kvbridge::kThumbBlockSize,
                                                           kvos::SharedMapping::IfLive::refuse);
    ASSERT_TRUE(left);
    static_cast<kvbridge::ThumbBlock*>(left.data())->width = 99;
  }
  kvplugin::ThumbPublisher third(kvos::system_clock());
  EXPECT_TRUE(third.open(name_));
}

TEST_F(ThumbObs, ABlockOfAnotherUserIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  kvos::SharedMapping other = kvos::SharedMapping::create(name_, kvbridge::kThumbBlockSize,
                                                          kvos::SharedMapping::IfLive::refuse);
  ASSERT_TRUE(other);
  const std::string file = kvos::object_name(name_);
  ASSERT_EQ(chown(file.c_str(), 65534, 65534), 0);
  const int from = static_cast<int>(host_->log_lines().size());
  kvplugin::ThumbPublisher thumb(kvos::system_clock());
  EXPECT_FALSE(thumb.open(name_));
  EXPECT_GE(host_->find_log("preview: shared memory failed (", from), 0);
  ASSERT_EQ(chown(file.c_str(), geteuid(), getegid()), 0);
}

TEST_F(ThumbObs, PanelPreviewRendersOnlyWhileAskedAndSkipsAHeldLock) {
  kvtest::ManualClock clock(kvos::system_clock().mono_ns());
  kvplugin::PanelPreview preview(clock);
  preview.open();
  // Lets OBS render `n` more frames (up to 20 s).
  const auto wait_frames = [](std::uint32_t n) {
    const std::uint64_t from = obs_get_total_frames();
    for (int i = 0; i < 2000 && obs_get_total_frames() < from + n; ++i) kvos::sleep_ms(10);
  };
  const auto wait_renders = [&](std::uint64_t n) {
    for (int i = 0; i < 2000 && preview.renders() < n; ++i) kvos::sleep_ms(10);
    return preview.renders();
  };
  // Not asked: nothing is drawn, however many frames pass.
  wait_frames(5);
  EXPECT_EQ(preview.renders(), 0u);

  std::vector<std::uint8_t> bgra;
  EXPECT_FALSE(preview.request(&bgra)) << "no picture before the first render";
  ASSERT_EQ(wait_renders(1), 1u);
  // Within 200 ms of the last render nothing more is drawn.
  wait_frames(5);
  EXPECT_EQ(preview.renders(), 1u);
  ASSERT_TRUE(preview.request(&bgra));
  ASSERT_EQ(bgra.size(), kvplugin::kPanelPreviewBytes);
  const auto at = [&](std::uint32_t x, std::uint32_t y) { return bgra.data() + (y * 320 + x) * 4; };
  EXPECT_NEAR(at(60, 90)[2], 0x20, 2);
  EXPECT_NEAR(at(60, 90)[0], 0xE0, 2);
  EXPECT_NEAR(at(260, 90)[2], 0xE0, 2);
  EXPECT_NEAR(at(260, 90)[1], 0xA0, 2);

  clock.advance_ns(250'000'000);
  {
    std::lock_guard<std::mutex> hold(preview.lock());  // the session reading: frames are skipped
    wait_frames(5);
    EXPECT_EQ(preview.renders(), 1u);
  }
  EXPECT_EQ(wait_renders(2), 2u);

  // 3 s after the last request it stops.
  clock.advance_ns(3'000'000'000);
  wait_frames(5);
  EXPECT_EQ(preview.renders(), 2u);
  preview.close();
}

}  // namespace
