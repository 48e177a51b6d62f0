// The dongle's GPU decoding choice on Windows with the system's real answers: Wine has no NVIDIA
// driver, so the dongle decodes on the CPU and says why. Where the dongle finds OBS's FFmpeg when
// the process has not loaded it: the folder OBS's installer registered. (The SRT source's D3D11VA
// request runs in its own connection path: srt_decode_test.cpp.)
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/dynamic_library.h"
#include "platform/ffmpeg_files.h"
#include "platform/gpu_driver.h"
#include "plugin/dongle/dongle_ffmpeg.h"
#include "plugin/dongle/dongle_gpu_choice.h"
#include "testing/temp_dir.h"
#include "testing/windows/obs_registration.h"

namespace {

TEST(WindowsGpuDecode, WithoutTheNvidiaDriverTheDongleDecodesOnTheCpu) {
  const kvos::CudaDriver d = kvos::load_cuda_driver();
  if (d.loaded && !kvtest::under_wine()) GTEST_SKIP() << "this PC has an NVIDIA driver";
  kvdongle::KvdNvdecAnswers a;
  a.cuda_ready = d.ready;
  a.ffmpeg_ready = true;
  const std::string reason = kvdongle::kvd_nvdec_reason(a);
  EXPECT_EQ(reason, "no NVIDIA driver (nvcuda.dll)");
  // OBS on Direct3D 11 with NVDEC asked for: the GPU path draws, the CPU decodes.
  const kvdongle::KvdGpuChoice c = kvdongle::kvd_choose_gpu({true, reason, true, true, ""});
  EXPECT_TRUE(c.gpu_path);
  EXPECT_FALSE(c.nvdec);
  EXPECT_EQ(kvdongle::kvd_mode_line(c, true), "D3D11 mode, CPU decode (no NVIDIA driver (nvcuda.dll))");
}

// An OBS installed in a folder of the test's own: its registration names the folder, and the
// dongle loads FFmpeg from its bin\64bit folder (this program links no FFmpeg).
TEST(WindowsDongleFfmpeg, TheFolderOBSsInstallerRegisteredIsWhereFfmpegIsLoadedFrom) {
  const char* dir = std::getenv("KV_FFMPEG_DIR");
  ASSERT_NE(dir, nullptr) << "KV_FFMPEG_DIR names the Windows build's FFmpeg folder";
  ASSERT_TRUE(kvos::DynamicLibrary::loaded_path("avcodec-61.dll").empty()) << "this program links no FFmpeg";
  kvtest::TempDir obs;
  const std::filesystem::path bin = std::filesystem::u8path(obs.path()) / "bin" / "64bit";
  std::filesystem::create_directories(bin);
  for (const auto& e : std::filesystem::directory_iterator(std::filesystem::u8path(dir)))
    if (e.path().extension() == ".dll") std::filesystem::copy_file(e.path(), bin / e.path().filename());
  std::string install = obs.path();
  for (char& c : install)
    if (c == '/') c = '\\';
  kvtest::ObsRegistration registration;
  ASSERT_TRUE(registration.set_text(std::wstring(install.begin(), install.end()))) << install;
  ASSERT_EQ(kvos::obs_ffmpeg_dir(), install + "\\bin\\64bit\\");

  const kvdongle::KvdFfmpeg t = kvdongle::kvd_find_ffmpeg(kvos::obs_ffmpeg_dir, nullptr);
  ASSERT_TRUE(t.ready);
  for (const char* name : {"avutil-59.dll", "avcodec-61.dll"}) {
    // File names compare without regard to case here.
    const auto folded = [](std::string p) {
      for (char& c : p) c = c == '/' ? '\\' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return p;
    };
    EXPECT_EQ(folded(kvos::DynamicLibrary::loaded_path(name)), folded(install + "\\bin\\64bit\\" + name));
  }
  EXPECT_NE(t.avcodec_find_decoder(AV_CODEC_ID_MJPEG), nullptr);
}

}  // namespace
