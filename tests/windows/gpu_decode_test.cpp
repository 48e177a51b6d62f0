// The dongle's GPU decoding choice on Windows with the system's real answers: Wine has no NVIDIA
// driver, so the dongle decodes on the CPU and says why. (The SRT source's D3D11VA request runs in
// its own connection path: srt_decode_test.cpp.)
#include <gtest/gtest.h>

#include <string>

#include "platform/gpu_driver.h"
#include "plugin/dongle/dongle_gpu_choice.h"
#include "testing/temp_dir.h"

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

}  // namespace
