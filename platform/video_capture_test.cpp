/*
 * Runs the capture seam on the machine's real devices: listing, opening, failure reasons and the
 * device watch's start and stop.
 */
#include "platform/video_capture.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// This machine may have no capture node; what the seam gives must hold either way.
TEST(VideoCaptureSeam, ListsOnlyCaptureNodesAndRefusesMissingOnes) {
  for (const kvos::VideoNode& node : kvos::video_capture_system().nodes()) {
    EXPECT_EQ(node.path.rfind("/dev/video", 0), 0u) << node.path;
    auto dev = kvos::video_capture_system().open(node.path);
    // ASSERT ends the test here, since a null device would be dereferenced next.
    ASSERT_TRUE(dev) << node.path;
    kvos::VideoCaps caps;
    ASSERT_EQ(dev->query_caps(caps), kvos::kCaptureOk);
    EXPECT_TRUE(caps.video_capture) << node.path;
  }
  EXPECT_EQ(kvos::video_capture_system().open("/dev/video-not-here"), nullptr);
  std::string why;
  EXPECT_EQ(kvos::open_video_device("/dev/video-not-here", why), nullptr);
  EXPECT_NE(why.find("cannot open the video capture device /dev/video-not-here"), std::string::npos) << why;
  // `why` still holds the failed open's text, so the empty check also proves the listing clears
  // it.
  kvos::list_video_nodes(why);
  EXPECT_EQ(why, "") << "a listing of the machine's capture nodes does not fail";
  // 'M' (0x4D) lands in the lowest byte and 'G' (0x47) in the highest.
  EXPECT_EQ(kvos::fourcc('M', 'J', 'P', 'G'), 0x47504A4Du);
}

TEST(VideoCaptureSeam, TheDeviceWatchStartsAndStops) {
  auto watch = kvos::watch_video_nodes([](bool, void*) {}, nullptr);
  EXPECT_TRUE(watch) << "inotify on /dev could not be set up";
  watch.reset();  // joins its thread
}

}  // namespace
