// The SRT source's GPU or CPU decoding, with what FFmpeg and the GPU would answer fed in.
#include "plugin/sources/srt_hw_decode.h"

#include <gtest/gtest.h>

namespace kvsources {
namespace {

TEST(SrtHwDecode, ChoiceByWhatTheDeviceRequestGave) {
  struct Case {
    HwDevice device;
    const char* error;
    bool gpu;
    const char* note;
  };
  const Case cases[] = {
      {HwDevice::made, "", true, ""},
      {HwDevice::not_asked, "", false, ""},
      {HwDevice::not_in_ffmpeg, "", false, "SRT port 9000: this FFmpeg has no D3D11VA hardware decoding: decoding on the CPU"},
      // No adapter, no driver: FFmpeg's own words say which.
      {HwDevice::failed, "Function not implemented", false,
       "SRT port 9000: no GPU for hardware decoding (D3D11VA: Function not implemented): decoding on the CPU; check "
       "the graphics driver"},
      {HwDevice::failed, "", false,
       "SRT port 9000: no GPU for hardware decoding (D3D11VA: no device): decoding on the CPU; check the graphics "
       "driver"},
  };
  for (const Case& c : cases) {
    const VideoDecodeChoice v = choose_video_decode(9000, c.device, c.error);
    EXPECT_EQ(v.gpu, c.gpu) << c.note;
    EXPECT_EQ(v.note, c.note);
  }
  EXPECT_EQ(video_decode_line(1920, 1080, true), "video 1920x1080 decode: GPU (D3D11VA)");
  EXPECT_EQ(video_decode_line(0, 0, false), "video 0x0 decode: CPU");
}

TEST(SrtHwDecode, PixelFormatPrefersTheHardwareOne) {
  constexpr int kHw = 172, kYuv = 0, kNv12 = 23;
  EXPECT_EQ(choose_hw_pixel_format({kNv12, kHw, kYuv}, kHw, kYuv), kHw);
  // A stream the GPU cannot decode offers no hardware format: FFmpeg's own choice stands.
  EXPECT_EQ(choose_hw_pixel_format({kYuv, kNv12}, kHw, kNv12), kNv12);
  EXPECT_EQ(choose_hw_pixel_format({}, kHw, -1), -1);
}

using Step = HwDecodeWatch::Step;

TEST(SrtHwDecode, WatchHandsOverToTheCpuOnce) {
  struct Case {
    const char* what;
    std::vector<Step> steps;
    int ends_at;  // index of the step that ends GPU decoding, -1: none
    const char* reason;
  };
  std::vector<Step> refused(30, Step::bad_data);
  std::vector<Step> almost(29, Step::bad_data);
  almost.push_back(Step::picture);
  almost.insert(almost.end(), 29, Step::bad_data);
  std::vector<Step> waiting(100, Step::nothing_yet);
  const Case cases[] = {
      {"pictures", {Step::picture, Step::nothing_yet, Step::picture}, -1, ""},
      {"device lost mid-stream", {Step::picture, Step::picture, Step::device_error, Step::picture, Step::device_error},
       2, "the GPU device failed or was lost"},
      {"30 refusals in a row", refused, 29, "the GPU refused 30 packets in a row"},
      {"a picture between refusals starts the count again", almost, -1, ""},
      {"waiting for input is no refusal", waiting, -1, ""},
  };
  for (const Case& c : cases) {
    HwDecodeWatch w;
    int ended = -1;
    for (std::size_t i = 0; i < c.steps.size(); ++i)
      if (w.note(c.steps[i])) {
        EXPECT_EQ(ended, -1) << c.what << ": ended twice";
        ended = static_cast<int>(i);
      }
    EXPECT_EQ(ended, c.ends_at) << c.what;
    EXPECT_EQ(w.failed(), c.ends_at >= 0) << c.what;
    EXPECT_EQ(w.reason(), c.reason) << c.what;
  }
  EXPECT_EQ(hw_decode_stopped_line(9001, "the GPU device failed or was lost"),
            "SRT port 9001: hardware decoding stopped (the GPU device failed or was lost): decoding on the CPU from the "
            "next keyframe");
}

}  // namespace
}  // namespace kvsources
