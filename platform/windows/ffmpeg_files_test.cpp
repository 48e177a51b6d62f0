// OBS's FFmpeg folder as this system's registry gives it: the test writes OBS's registration
// (HKEY_LOCAL_MACHINE\SOFTWARE\OBS Studio, default value) itself and puts back what was there.
#include "platform/ffmpeg_files.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "testing/windows/obs_registration.h"

namespace kvos {
namespace {

TEST(ObsFfmpegDirOnWindows, TheRegisteredInstallFolderIsRead) {
  kvtest::ObsRegistration obs;
  ASSERT_TRUE(obs.set_text(L"D:\\Streaming\\OBS")) << "the test could not write OBS's registration";
  EXPECT_EQ(obs_ffmpeg_dir(), "D:\\Streaming\\OBS\\bin\\64bit\\");
  ASSERT_TRUE(obs.set_text(L"E:\\\u00C9missions"));
  EXPECT_EQ(obs_ffmpeg_dir(), "E:\\\xC3\x89missions\\bin\\64bit\\");

  // No registration, an empty one, one that is not text, and one longer than 520 bytes: the
  // default folder.
  const std::string fallback = "C:\\Program Files\\obs-studio\\bin\\64bit\\";
  ASSERT_TRUE(obs.clear());
  EXPECT_EQ(obs_ffmpeg_dir(), fallback) << "no value";
  ASSERT_TRUE(obs.set_text(L""));
  EXPECT_EQ(obs_ffmpeg_dir(), fallback) << "empty text";
  const DWORD number = 7;
  ASSERT_TRUE(obs.set(REG_DWORD, &number, sizeof number));
  EXPECT_EQ(obs_ffmpeg_dir(), fallback) << "a number";
  ASSERT_TRUE(obs.set_text(L"C:\\" + std::wstring(300, L'x')));
  EXPECT_EQ(obs_ffmpeg_dir(), fallback) << "longer than the buffer";
  ASSERT_TRUE(obs.set_text(L"C:\\" + std::wstring(255, L'y')));  // 259 characters and the end: 520 bytes
  EXPECT_EQ(obs_ffmpeg_dir(), "C:\\" + std::string(255, 'y') + "\\bin\\64bit\\") << "exactly the buffer";
}

}  // namespace
}  // namespace kvos
