#include "platform/v4l2.h"

#include <gtest/gtest.h>

namespace {

// This machine may have no capture node; what the seam gives must hold either way.
TEST(V4l2Seam, ListsOnlyCaptureNodesAndRefusesMissingOnes) {
  for (const kvos::V4l2Node& node : kvos::v4l2_system().nodes()) {
    EXPECT_EQ(node.path.rfind("/dev/video", 0), 0u) << node.path;
    auto dev = kvos::v4l2_system().open(node.path);
    ASSERT_TRUE(dev) << node.path;
    kvos::V4l2Caps caps;
    ASSERT_EQ(dev->query_caps(caps), kvos::kV4l2Ok);
    EXPECT_TRUE(caps.video_capture) << node.path;
  }
  EXPECT_EQ(kvos::v4l2_system().open("/dev/video-not-here"), nullptr);
  EXPECT_EQ(kvos::fourcc('M', 'J', 'P', 'G'), 0x47504A4Du);
}

TEST(V4l2Seam, TheDeviceWatchStartsAndStops) {
  auto watch = kvos::watch_video_nodes([](bool, void*) {}, nullptr);
  EXPECT_TRUE(watch) << "inotify on /dev could not be set up";
  watch.reset();  // joins its thread
}

}  // namespace
