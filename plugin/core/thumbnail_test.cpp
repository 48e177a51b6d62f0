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

// Covers both branches and the rounding. 3440x1440 gives 1440 * 480 / 3440 = 200. 1000x1001 would
// be 480 high, so the height is fixed at 270 and the width is 269, made 268. 481x1 gives a height
// of 0, raised to 2, and a zero side gives an empty size.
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

using kvtest::kPatternLeft;
using kvtest::kPatternRight;

// Runs each test against a real OBS whose program is a 640x360 two-colour pattern. The block name
// is made anew for each test, so a block from one test cannot get in the way of another.
class ThumbObs : public kvtest::ObsHostTest {
 protected:
  void SetUp() override {
    ObsHostTest::SetUp();
    // A skip inside the base SetUp() only leaves that function, so it has to be asked for here
    // before OBS is used; TearDown() does the same because nothing was made.
    if (IsSkipped()) return;
    kvtest::register_pattern_source();
    name_ = kvtest::unique_object_name("Thumb");
    obs_data_t* settings = obs_data_create_from_json("{\"width\":640,\"height\":360}");
    pattern_ = obs_source_create_private(kvtest::kTestPatternKind, "kv pattern", settings);
    obs_data_release(settings);
    obs_set_output_source(0, pattern_);
  }
  void TearDown() override {
    if (IsSkipped()) return;
    // The output channel holds its own reference, so it is emptied before ours is released.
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
    // Pixels lie in memory as blue, green, red, alpha, while the expected colour is one 0xAARRGGBB
    // number, so byte 0 is compared with its lowest 8 bits. Alpha is not compared, and a
    // difference of 2 is allowed for rounding while drawing.
    const std::uint8_t* px = p.bgra.data() + (static_cast<std::size_t>(y) * p.width + x) * 4;
    const int want[3] = {static_cast<int>(argb & 0xFF), static_cast<int>((argb >> 8) & 0xFF),
                         static_cast<int>((argb >> 16) & 0xFF)};
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(px[c], want[c], 2) << "channel " << c << " at " << x << "," << y;
  }

  std::string name_;
  obs_source_t* pattern_ = nullptr;
};

// Follows pictures through the whole path: drawn, staged, written to the block and read back
// through a second mapping.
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
  // Two samples lie well inside each half, away from the middle at x = 240 where scaling may mix
  // the colours. The two near opposite corners show that the picture fills the whole thumbnail.
  expect_colour(p, 100, 135, kPatternLeft);
  expect_colour(p, 380, 135, kPatternRight);
  expect_colour(p, 10, 5, kPatternLeft);
  expect_colour(p, 470, 265, kPatternRight);

  ASSERT_TRUE(picture_after(first, &p, &second));
  EXPECT_GE(second - first, 1'000'000'000ull) << "at most one picture a second";

  // Mapped before close(), so the memory can still be read once the publisher has let go of its
  // own mapping.
  kvos::SharedMapping reader = kvos::SharedMapping::open(name_, false, false);
  ASSERT_TRUE(reader);
  thumb.close();
  EXPECT_EQ(kvbridge::rx_load(static_cast<const kvbridge::ThumbBlock*>(reader.data())->time_ns), 0u);
}

// The canvas is changed before the publisher opens, and the pattern is resized with it so that it
// still fills the program.
TEST_F(ThumbObs, APortraitCanvasGivesAPortraitThumbnail) {
  obs_video_info ovi{};
  ASSERT_TRUE(obs_get_video_info(&ovi));
  const obs_video_info landscape = ovi;
  ovi.base_width = ovi.output_width = 360;
  ovi.base_height = ovi.output_height = 640;
  ASSERT_EQ(obs_reset_video(&ovi), OBS_VIDEO_SUCCESS);
  obs_data_t* settings = obs_data_create_from_json("{\"width\":360,\"height\":640}");
  obs_source_update(pattern_, settings);
  obs_data_release(settings);
  kvplugin::ThumbPublisher thumb(kvos::system_clock());
  ASSERT_TRUE(thumb.open(name_));
  kvbridge::ThumbPicture p;
  std::uint64_t first = 0;
  // The result is only noted here and asserted after the landscape canvas is back, since a failing
  // ASSERT returns at once and would leave the portrait canvas to the tests that follow.
  const bool got = picture_after(0, &p, &first) && picture_after(first, &p, &first);
  thumb.close();
  obs_video_info back = landscape;
  ASSERT_EQ(obs_reset_video(&back), OBS_VIDEO_SUCCESS);
  ASSERT_TRUE(got);
  EXPECT_EQ(p.width, 150u);  // 360 x 270 / 640 = 151, made even
  EXPECT_EQ(p.height, 270u);
  // The halves of a 150 wide picture meet at x = 75, so 30 and 120 are clear of the edge.
  expect_colour(p, 30, 135, kPatternLeft);
  expect_colour(p, 120, 135, kPatternRight);
}

// Two publishers in one process are enough to compete for a name: the second is refused while the
// first is open.
TEST_F(ThumbObs, ABlockOfALiveOwnerLeavesThePreviewOffOneLeftBehindIsTaken) {
  kvplugin::ThumbPublisher first(kvos::system_clock()), second(kvos::system_clock());
  ASSERT_TRUE(first.open(name_));
  // Remembers where the log ends, so the search below finds only what the second open() writes.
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
  // This is the other message than for a block with a live owner: the error is not already_exists,
  // so open() takes its warning branch.
  EXPECT_GE(host_->find_log("preview: shared memory failed (", from), 0);
  ASSERT_EQ(chown(file.c_str(), geteuid(), getegid()), 0);
}

// Pacing reads the manual clock while OBS renders real frames. Time stands still for the preview
// unless the test moves it, so any number of frames can pass inside one 200 ms gap without the
// result depending on the machine's speed.
TEST_F(ThumbObs, PanelPreviewRendersOnlyWhileAskedAndSkipsAHeldLock) {
  kvtest::ManualClock clock(kvos::system_clock().mono_ns());
  // Declared after the clock and so destroyed before it; the preview keeps a pointer to the clock.
  kvplugin::PanelPreview preview(clock);
  preview.open();
  // Lets OBS render `n` more frames (up to 20 s).
  const auto wait_frames = [](std::uint32_t n) {
    const std::uint64_t from = obs_get_total_frames();
    for (int i = 0; i < 2000 && obs_get_total_frames() < from + n; ++i) kvos::sleep_ms(10);
  };
  // Returns the count reached instead of a yes or no, so one render too many fails the comparison
  // as well.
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
  // renders() goes up when a picture is drawn, but request() has one only after a later frame has
  // copied it out. The five frames waited above leave time for that.
  ASSERT_TRUE(preview.request(&bgra));
  ASSERT_EQ(bgra.size(), kvplugin::kPanelPreviewBytes);
  // A row is 320 pixels of 4 bytes; index 0 is blue, 1 green and 2 red. The halves meet at x =
  // 160, so 60 and 260 lie well inside them.
  const auto at = [&](std::uint32_t x, std::uint32_t y) { return bgra.data() + (y * 320 + x) * 4; };
  EXPECT_NEAR(at(60, 90)[2], 0x20, 2);
  EXPECT_NEAR(at(60, 90)[0], 0xE0, 2);
  EXPECT_NEAR(at(260, 90)[2], 0xE0, 2);
  EXPECT_NEAR(at(260, 90)[1], 0xA0, 2);

  // 250 ms is past the 200 ms gap and still within the 3 s window, so the held lock is the only
  // thing that can stop a render below.
  clock.advance_ns(250'000'000);
  {
    std::lock_guard<std::mutex> hold(preview.lock());  // the session reading: frames are skipped
    wait_frames(5);
    EXPECT_EQ(preview.renders(), 1u);
  }
  // With the lock free again, the render that was due happens without a new request.
  EXPECT_EQ(wait_renders(2), 2u);

  // 3 s after the last request it stops.
  clock.advance_ns(3'000'000'000);
  // The last request was made before the clock was first moved, so its window ended 3 s after that
  // point and the clock now stands at 3.25 s. The 200 ms gap is over too, so only the closed
  // window keeps the count at 2.
  wait_frames(5);
  EXPECT_EQ(preview.renders(), 2u);
  preview.close();
}

}  // namespace
