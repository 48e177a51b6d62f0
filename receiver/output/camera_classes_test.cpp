// The receiver finds the cameras' classes where they are registered: by the capture filter
// library's own DllRegisterServer (what regsvr32 runs) and by the installer's class entries for
// the camera source, and no longer once they are taken back.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "platform/class_registration.h"
#include "platform/dynamic_library.h"
#include "receiver/output/camera_session.h"
#include "testing/temp_dir.h"

namespace kvvc::session {
namespace {

using Entry = std::int32_t (*)();  // the system's 32-bit result value

class CameraClasses : public ::testing::Test {
 protected:
  // Where the host keeps the current user's settings store: this test's own.
  kvtest::TempDir config_;
  kvtest::ScopedEnv config_env_{"XDG_CONFIG_HOME", config_.path()};
};

TEST_F(CameraClasses, TheFilterLibrarysOwnRegistrationIsWhatTheReceiverFinds) {
  kvos::DynamicLibrary library = kvos::DynamicLibrary::open(KV_FILTER_LIBRARY);
  ASSERT_TRUE(library.valid()) << KV_FILTER_LIBRARY;
  const auto register_server = reinterpret_cast<Entry>(library.symbol("DllRegisterServer"));
  const auto unregister_server = reinterpret_cast<Entry>(library.symbol("DllUnregisterServer"));
  ASSERT_NE(register_server, nullptr);
  ASSERT_NE(unregister_server, nullptr);
  auto api = make_windows_api();
  ASSERT_EQ(unregister_server(), 0);  // none left by an earlier run
  EXPECT_FALSE(api->ds_filter_registered());

  ASSERT_EQ(register_server(), 0);
  EXPECT_TRUE(api->ds_filter_registered());

  ASSERT_EQ(unregister_server(), 0);
  EXPECT_FALSE(api->ds_filter_registered());
}

TEST_F(CameraClasses, TheInstallersSourceClassIsWhatTheReceiverFinds) {
  auto api = make_windows_api();
  kvos::unregister_inproc_class(k_source_clsid);
  EXPECT_FALSE(api->mf_source_registered());
  EXPECT_FALSE(camera_registered());

  // The installer's entry: the class's library and its threading model, in the machine's classes.
  ASSERT_TRUE(kvos::register_inproc_class(k_source_clsid, "C:\\Program Files\\Korvanel\\KorvanelCam.dll", "Both"));
  EXPECT_TRUE(api->mf_source_registered());
  EXPECT_TRUE(camera_registered());

  ASSERT_TRUE(kvos::unregister_inproc_class(k_source_clsid));
  EXPECT_FALSE(api->mf_source_registered());
  EXPECT_FALSE(camera_registered());
}

}  // namespace
}  // namespace kvvc::session
