#include "platform/video_capture.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

// What Media Foundation lists here must hold on any machine: one with capture devices, or one
// without any (Wine has none).
TEST(VideoCaptureSeam, TheListingAnswersAndAMissingDeviceIsRefusedWithItsReason) {
  EXPECT_STREQ(kvos::kVideoCaptureDriverName, "mf");
  std::string why;
  const std::vector<kvos::VideoNode> nodes = kvos::list_video_nodes(why);
  if (!why.empty()) {
    // The listing's own failure is named, never an empty list passed off as a machine without devices.
    EXPECT_TRUE(nodes.empty());
    EXPECT_NE(why.find("could not"), std::string::npos) << why;
    std::printf("the video capture listing failed here, and says so: %s\n", why.c_str());
  } else {
    std::printf("video capture devices listed: %u\n", static_cast<unsigned>(nodes.size()));
  }
  for (const kvos::VideoNode& node : nodes) {
    EXPECT_FALSE(node.path.empty());
    EXPECT_EQ(node.location, node.path);
  }
  const std::string missing = "\\\\?\\usb#vid_534d&pid_2109&mi_00#0&0&0&0#{e5323777-f976-4f5b-9b55-b94699c46e44}\\global";
  EXPECT_EQ(kvos::open_video_device(missing, why), nullptr);
  if (nodes.empty() && why.find("could not") == std::string::npos) {
    EXPECT_NE(why.find("there is no video capture device \"" + missing + "\""), std::string::npos) << why;
  }
  EXPECT_FALSE(why.empty());
  std::printf("opening a device that is not there: %s\n", why.c_str());
  EXPECT_EQ(kvos::video_capture_system().open(missing), nullptr);
  EXPECT_EQ(kvos::video_capture_system().open(""), nullptr);
}

// The device watch: the system's notifications for video camera interfaces, registered and taken
// back; a system without them gives none, and the dongle re-reads its list every 3 s instead.
TEST(VideoCaptureSeam, TheDeviceWatchRegistersAndStops) {
  const HMODULE cfgmgr = GetModuleHandleW(L"cfgmgr32.dll") ? GetModuleHandleW(L"cfgmgr32.dll")
                                                           : LoadLibraryExW(L"cfgmgr32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  const bool system_has_it = cfgmgr && GetProcAddress(cfgmgr, "CM_Register_Notification");
  auto watch = kvos::watch_video_nodes([](bool, void*) {}, nullptr);
  if (!system_has_it) {
    EXPECT_EQ(watch, nullptr);
    GTEST_SKIP() << "this system's cfgmgr32 has no CM_Register_Notification (Wine 8): no device watch, so no "
                    "arrival can be shown here; the dongle re-reads its device list every 3 s";
  }
  ASSERT_NE(watch, nullptr) << "the system has device notifications, but the registration failed";
  watch.reset();  // unregistered: no callback runs after this
}

// A real capture device: its modes, a mode set, a picture read and a clean close.
TEST(VideoCaptureSeam, AnOpenDeviceListsItsModesAndGivesAPicture) {
  std::string why;
  const std::vector<kvos::VideoNode> nodes = kvos::list_video_nodes(why);
  if (nodes.empty())
    GTEST_SKIP() << "no video capture device on this machine (Wine has none): the native modes, setting one, "
                    "reading pictures (ReadSample) and the close cannot be shown here";
  auto dev = kvos::open_video_device(nodes[0].path, why);
  ASSERT_TRUE(dev) << why;
  kvos::VideoCaps caps;
  ASSERT_EQ(dev->query_caps(caps), kvos::kCaptureOk);
  EXPECT_TRUE(caps.video_capture);
  for (std::uint32_t format : dev->formats())
    for (const kvos::VideoFrameSize& size : dev->frame_sizes(format))
      for (const kvos::VideoInterval& interval : dev->frame_intervals(format, size.width, size.height)) {
        ASSERT_NE(interval.numerator, 0u);
        ASSERT_EQ(dev->set_format(format, size.width, size.height), kvos::kCaptureOk);
        ASSERT_EQ(dev->set_rate(interval.denominator, interval.numerator), kvos::kCaptureOk);
        ASSERT_EQ(dev->start_streaming(4), kvos::kCaptureOk);
        kvos::VideoBuffer buffer;
        ASSERT_EQ(dev->dequeue(buffer, 30000), kvos::kCaptureOk);
        EXPECT_GT(buffer.size, 0u);
        EXPECT_EQ(dev->requeue(buffer), kvos::kCaptureOk);
        dev->interrupt();
        EXPECT_EQ(dev->dequeue(buffer, 30000), kvos::kCaptureInterrupted);
        dev->stop_streaming();
        dev.reset();
        return;
      }
  GTEST_SKIP() << "the first device lists no mode with a frame rate";
}

}  // namespace
