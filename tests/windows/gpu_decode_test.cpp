// The GPU decoding choices on Windows with the system's real answers: Wine has no NVIDIA driver,
// and the Windows build's FFmpeg folder has no D3D11VA, so the dongle and the SRT source both
// decode on the CPU and say why.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

extern "C" {
#include <libavutil/hwcontext.h>
}

#include "platform/dynamic_library.h"
#include "platform/gpu_driver.h"
#include "plugin/dongle/dongle_gpu_choice.h"
#include "plugin/sources/srt_hw_decode.h"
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

// What the SRT source's connection asks FFmpeg, asked of the FFmpeg folder's avutil.
TEST(WindowsGpuDecode, TheSrtSourceAsksTheFfmpegFolderForD3d11va) {
  const char* dir = std::getenv("KV_FFMPEG_DIR");
  ASSERT_NE(dir, nullptr) << "KV_FFMPEG_DIR names the Windows build's FFmpeg folder";
  std::string error;
  const kvos::DynamicLibrary avutil = kvos::DynamicLibrary::open(std::string(dir) + "/avutil-59.dll", &error);
  ASSERT_TRUE(avutil.valid()) << error;
  AVHWDeviceType (*iterate)(AVHWDeviceType) = nullptr;
  int (*create)(AVBufferRef**, AVHWDeviceType, const char*, AVDictionary*, int) = nullptr;
  void (*unref)(AVBufferRef**) = nullptr;
  avutil.bind("av_hwdevice_iterate_types", iterate);
  avutil.bind("av_hwdevice_ctx_create", create);
  avutil.bind("av_buffer_unref", unref);
  ASSERT_TRUE(iterate && create && unref);
  bool built = false;
  for (AVHWDeviceType t = iterate(AV_HWDEVICE_TYPE_NONE); t != AV_HWDEVICE_TYPE_NONE; t = iterate(t))
    built = built || t == AV_HWDEVICE_TYPE_D3D11VA;
  kvsources::HwDevice answer = kvsources::HwDevice::not_in_ffmpeg;
  if (built) {
    AVBufferRef* device = nullptr;
    answer = create(&device, AV_HWDEVICE_TYPE_D3D11VA, nullptr, nullptr, 0) >= 0 ? kvsources::HwDevice::made
                                                                                 : kvsources::HwDevice::failed;
    unref(&device);
  }
  // The folder's FFmpeg is built without hardware decoders (tools/windows-deps.sh): the CPU decodes.
  EXPECT_EQ(answer, kvsources::HwDevice::not_in_ffmpeg);
  const kvsources::VideoDecodeChoice c = kvsources::choose_video_decode(9000, answer, "");
  EXPECT_FALSE(c.gpu);
  EXPECT_EQ(c.note, "SRT port 9000: this FFmpeg has no D3D11VA hardware decoding: decoding on the CPU");
}

}  // namespace
