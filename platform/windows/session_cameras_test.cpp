// The session camera list on a Windows without the virtual camera service (Windows 10, Wine): what
// creating a camera answers there, and that the rest of the list stays usable.
#include "platform/session_cameras.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace {

const kvos::SessionCameraRecord k_record{"Korvanel Seam Test Camera", "{87433ACF-E2C6-4FCF-9121-69E9ED380A37}", "session",
                                         "current_user"};

TEST(SessionCameraList, WithoutTheServiceCreatingAnswersItsLibraryIsMissing) {
  kvos::ErrorCode error = 0;
  kvos::SessionCamera camera = kvos::SessionCamera::create(k_record, &error);
  if (camera.valid()) {
    camera.shutdown();
    GTEST_SKIP() << "this Windows has the virtual camera service: the answer of a system without it is not shown here";
  }
  std::printf("creating a session camera answers error %u (%s)\n", static_cast<unsigned>(error), kvos::error_text(error));
  // The library missing (mfsensorgroup.dll) or the library without MFCreateVirtualCamera.
  EXPECT_TRUE(error == kvos::err::module_not_found || error == kvos::err::proc_not_found) << error;
  // A camera that was never made is refused, and letting it go is harmless.
  kvos::ErrorCode start_error = 0;
  EXPECT_FALSE(camera.start(&start_error));
  EXPECT_EQ(start_error, kvos::err::invalid_handle);
  EXPECT_TRUE(camera.remove());
  EXPECT_FALSE(camera.listed());
  camera.shutdown();
  kvos::SessionCamera moved = std::move(camera);
  EXPECT_FALSE(moved.valid());
}

TEST(SessionCameraList, TheSystemsListReadsWithoutTheService) {
  // The video capture devices the system enumerates; a camera of this test's name never is one.
  for (const kvos::SessionCameraRecord& r : kvos::list_session_cameras()) {
    std::printf("listed: %s\n", r.friendly_name.c_str());
    EXPECT_NE(r.friendly_name, k_record.friendly_name);
  }
}

}  // namespace
