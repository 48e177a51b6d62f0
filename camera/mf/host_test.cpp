// Hosting the camera as the system's camera service does: the class's registration, the library,
// its class object; and the synchronous reader over the activated source.
#include "camera/mf/host.h"

#include <gtest/gtest.h>

#include "camera/mf/source.h"
#include "camera/ring/ring_test_support.h"
#include "camera/ring/slate.h"
#include "platform/class_registration.h"
#include "platform/registry.h"
#include "testing/temp_dir.h"

namespace kvvc::mf {
namespace {

using namespace kvmf;

// Has to be the text form of the class id the camera library serves: the last step of the first
// test activates through it, and get_class_object refuses other ids.
constexpr const char* kClsid = "{87433ACF-E2C6-4FCF-9121-69E9ED380A37}";

// Stores the path as a registry string: a zero byte after each character, then a two-byte
// terminator, so "a" becomes 61 00 00 00. This widening is right for ASCII paths.
bool register_library(const std::string& path) {
  std::string value;
  for (char c : path) value += {c, '\0'};
  value += std::string(2, '\0');
  return kvos::write_class_value(inproc_server_key(kClsid), "", kvos::reg::sz, value);
}

TEST(CameraHost, RegistrationsAndLibrariesThatCannotServe) {
  kvtest::TempDir home;
  // Away from Windows this sends the settings store to the temporary directory, so the user's own
  // registrations are neither read nor changed.
  kvtest::ScopedEnv config("XDG_CONFIG_HOME", home.path());
  // On Windows the class is the run's one registry's: none before, none left after.
  struct Unregistered {
    Unregistered() { kvos::unregister_inproc_class(kClsid); }
    // In a destructor so that the registration also goes when a failed ASSERT leaves the test
    // early.
    ~Unregistered() { kvos::unregister_inproc_class(kClsid); }
  } unregistered;
  HostedCamera cam;
  std::string why;
  EXPECT_EQ(activate_registered_camera(kClsid, &cam, &why), REGDB_E_CLASSNOTREG);  // missing
  EXPECT_EQ(why, "not_installed");
  ASSERT_TRUE(register_library(""));
  // Cleared so that the text left by the missing case cannot satisfy the check for the empty one.
  why.clear();
  EXPECT_EQ(activate_registered_camera(kClsid, &cam, &why), REGDB_E_CLASSNOTREG);  // empty
  EXPECT_EQ(why, "not_installed");
  // The id fails to parse before the registry is read, so the empty registration still in place
  // does not matter.
  EXPECT_EQ(activate_registered_camera("not-a-class", &cam, &why), E_INVALIDARG);
  ASSERT_TRUE(register_library(home.path() + "/absent.so"));
  EXPECT_EQ(activate_registered_camera(kClsid, &cam, &why), hr_of(0x8007007Eu));
  // The rest of the text comes from the platform's loader, so just the prefix is compared.
  EXPECT_EQ(why.rfind("library: ", 0), 0u) << why;
  // A system library, but no camera in it.
#ifdef _WIN32
  const std::string no_camera = "kernel32.dll";
#else
  const std::string no_camera = "libm.so.6";
#endif
  // This library loads, so the failure moves on from opening the file to looking up its entry
  // point.
  ASSERT_TRUE(register_library(no_camera));
  EXPECT_EQ(activate_registered_camera(kClsid, &cam, &why), hr_of(0x8007007Fu));
  EXPECT_EQ(why, "no DllGetClassObject in " + no_camera);
  // The camera library asked for another class.
  EXPECT_EQ(activate_camera_library(KV_CAMERA_LIBRARY, k_local_test, &cam, &why), CLASS_E_CLASSNOTAVAILABLE);
  ASSERT_TRUE(register_library(KV_CAMERA_LIBRARY));
  HostedCamera good;
  ASSERT_EQ(activate_registered_camera(kClsid, &good, &why), S_OK) << why;
  ASSERT_TRUE(good.activate);
}

TEST(CameraHost, TheReaderOpensEachModeAndRefusesOthers) {
  test::own_session("mfhost");
  HostedCamera cam;
  std::string why;
  ASSERT_EQ(activate_camera_library(KV_CAMERA_LIBRARY, k_source_clsid, &cam, &why), S_OK) << why;
  // Set before ActivateObject, which reads the flag once, when it creates the source.
  cam.activate->SetUINT32(k_local_test, 1);
  for (std::uint32_t m = 0; m < 4; ++m) {
    SCOPED_TRACE(m);
    ComPtr<IMFMediaSource> source;
    ASSERT_EQ(cam.activate->ActivateObject(IID_IMFMediaSource, source.put_void()), S_OK);
    SyncSourceReader reader;
    ASSERT_EQ(reader.open(source.get(), m, &why), S_OK) << why;
    EXPECT_EQ(reader.width, modes[m].width);
    EXPECT_EQ(reader.fps, modes[m].fps);
    ReadSample s;
    ASSERT_EQ(reader.read(&s, 20000), S_OK);
    const auto slate = slate_cache_get(0, static_cast<std::int32_t>(reader.width), static_cast<std::int32_t>(reader.height));
    // With no writer there is no frame to read, so the sample must equal the slate byte for byte.
    EXPECT_EQ(s.nv12, *slate);
    // 10,000,000 units of 100 ns divided by 30 gives 333,333; a 60 per second duration would be
    // 166,666.
    EXPECT_EQ(s.duration, 333'333);  // no writer: 30 per second, also in a 60 mode
    source->Stop();
    // Makes the activation object drop its source. Without this the next ActivateObject would hand
    // out the same, already shut down source.
    cam.activate->ShutdownObject();
  }
  ComPtr<IMFMediaSource> source;
  ASSERT_EQ(cam.activate->ActivateObject(IID_IMFMediaSource, source.put_void()), S_OK);
  SyncSourceReader reader;
  // Index 4 is one past the last mode. open fails while choosing the type, before it starts the
  // source.
  EXPECT_EQ(reader.open(source.get(), 4, &why), MF_E_INVALIDMEDIATYPE);
  EXPECT_EQ(why, "the camera offers no mode 4");
  cam.activate->ShutdownObject();
}

}  // namespace
}  // namespace kvvc::mf
