// Where the projector window goes for each placement and monitor layout.
#include "projector/core/placement.h"

#include <gtest/gtest.h>

namespace kvproj {
namespace {

const MonitorEntry kMain{0, 0, 1920, 1080, true, 96};
const MonitorEntry kSecond{1920, 0, 2560, 1440, false, 96};
const MonitorEntry kThird{4480, 0, 1920, 1080, false, 96};

TEST(ProjectorPlacementChoice, EveryCase) {
  struct Case {
    const char* what;
    std::vector<MonitorEntry> monitors;
    const char* placement;
    std::uint32_t w, h;
    std::int32_t x, y;
    int monitor;
    bool behind, fits, covers;
    const char* description;
  } cases[] = {
      {"auto centres on the second", {kMain, kSecond}, "auto", 1920, 1080, 1920 + 320, 180, 1, false, true, false,
       "second monitor"},
      {"an exact third is taken and covered", {kMain, kSecond, kThird}, "", 1920, 1080, 4480, 0, 2, false, true, true,
       "second monitor"},
      {"one monitor: behind on it", {kMain}, "auto", 1280, 720, 320, 180, 0, true, true, false,
       "no second monitor fits: behind on the main monitor"},
      {"larger than every monitor", {kMain, kSecond}, "auto", 4000, 3000, 0, 0, 0, true, false, false,
       "no second monitor fits: behind on the main monitor"},
      {"a missing monitor falls back to auto", {kMain, kSecond}, "monitor:3", 1920, 1080, 2240, 180, 1, false, true,
       false, "chosen monitor missing: second monitor"},
      {"a missing monitor on one monitor", {kMain}, "monitor:3", 1920, 1080, 0, 0, 0, true, true, true,
       "chosen monitor missing: behind on the main monitor"},
      {"the chosen monitor, also the main", {kMain, kSecond}, "monitor:1", 1280, 720, 320, 180, 0, false, true,
       false, "the chosen monitor"},
      {"behind on the main", {kSecond, kMain}, "behind", 1920, 1080, 0, 0, 1, true, true, true,
       "behind other windows on the main monitor"},
      {"offscreen past the last monitor", {kMain, {1920, 0, 1920, 1080, false, 96}}, "offscreen", 640, 360, 3904, 0,
       -1, true, false, false, "off-screen test mode"},
      {"no monitor list", {}, "auto", 640, 360, 0, 0, -1, true, false, false, "no monitor list: top-left, behind"},
      {"the smaller of two that fit", {kMain, kSecond, {-2560, 0, 2560, 1600, false, 96}}, "auto", 1920, 1080, 2240,
       180, 1, false, true, false, "second monitor"},
  };
  for (const Case& c : cases) {
    Placement p;
    ASSERT_TRUE(projector_placement_parse(c.placement, &p)) << c.what;
    const PlacementChoice got = choose_place(c.monitors, p, c.w, c.h);
    EXPECT_EQ(got.x, c.x) << c.what;
    EXPECT_EQ(got.y, c.y) << c.what;
    EXPECT_EQ(got.width, c.w) << c.what;
    EXPECT_EQ(got.height, c.h) << c.what;
    EXPECT_EQ(got.monitor, c.monitor) << c.what;
    EXPECT_EQ(got.behind, c.behind) << c.what;
    EXPECT_EQ(got.fits, c.fits) << c.what;
    EXPECT_EQ(got.covers, c.covers) << c.what;
    EXPECT_EQ(got.description, c.description) << c.what;
  }
}

TEST(ProjectorPlacementChoice, MainMonitorAndWindowSize) {
  EXPECT_EQ(main_monitor({}), -1);
  EXPECT_EQ(main_monitor({kSecond, kThird}), 0);
  EXPECT_EQ(main_monitor({kSecond, kMain}), 1);
  EXPECT_EQ(window_size_for(0, 144, 1920, 1080).width, 1920u);
  EXPECT_EQ(window_size_for(2, 144, 1920, 1080).height, 1080u);
  const WindowSize unaware = window_size_for(3, 144, 1920, 1080);
  EXPECT_EQ(unaware.width, 1280u);
  EXPECT_EQ(unaware.height, 720u);
  EXPECT_EQ(window_size_for(3, 0, 640, 360).width, 640u);
  EXPECT_EQ(scale_percent(96), 100u);
  EXPECT_EQ(scale_percent(144), 150u);
  EXPECT_EQ(scale_percent(0), 100u);
}

}  // namespace
}  // namespace kvproj
