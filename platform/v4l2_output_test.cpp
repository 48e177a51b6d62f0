/*
 * Exercises node lookup and failed opens, so it needs no loopback device.
 */
#include "platform/v4l2_output.h"

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace kvos {
namespace {

TEST(V4l2Output, ANamedNodeWinsAndANonDeviceIsRefusedWithItsReason) {
  {
    kvtest::ScopedEnv named("KORVANEL_V4L2_DEVICE", "/dev/video42");
    EXPECT_EQ(find_v4l2_loopback_output(), "/dev/video42");
  }
  std::string error;
  // /dev/null exists, so the refusal comes from the format request, not the open.
  V4l2Output out = V4l2Output::open("/dev/null", 1280, 720, 30, &error);
  EXPECT_FALSE(out.valid());
  EXPECT_NE(error.find("/dev/null: the device refuses NV12 1280x720"), std::string::npos) << error;
  // The exact match below shows `error` is replaced, not appended to.
  out = V4l2Output::open("/nonexistent/video0", 1280, 720, 30, &error);
  EXPECT_FALSE(out.valid());
  EXPECT_EQ(error, "/nonexistent/video0: No such file or directory");
  EXPECT_FALSE(out.write_frame(nullptr, 0));
}

}  // namespace
}  // namespace kvos
