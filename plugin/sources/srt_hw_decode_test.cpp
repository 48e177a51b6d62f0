// The SRT source's GPU or CPU decoding, with what FFmpeg and the GPU would answer fed in.
#include "plugin/sources/srt_hw_decode.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <iterator>

extern "C" {
#include <libavutil/error.h>
}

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

// What the GPU decoder's send and receive give, as FFmpeg's D3D11VA decoder gives them: a device
// that is lost or reset mid-stream fails a frame with an error of its own (unknown, I/O, no memory,
// an invalid call on the removed device), never with refused data.
TEST(SrtHwDecode, FfmpegResultsOfTheGpuDecoder) {
  const struct {
    int result;
    Step step;
  } cases[] = {
      {0, Step::nothing_yet},
      {AVERROR(EAGAIN), Step::nothing_yet},
      {AVERROR_EOF, Step::nothing_yet},
      {AVERROR_INVALIDDATA, Step::bad_data},
      {AVERROR_UNKNOWN, Step::device_error},
      {AVERROR(EIO), Step::device_error},
      {AVERROR(ENOMEM), Step::device_error},
      {AVERROR(EINVAL), Step::device_error},
      {AVERROR_EXTERNAL, Step::device_error},
      {-1, Step::device_error},
  };
  for (const auto& c : cases) EXPECT_EQ(static_cast<int>(hw_step_of_result(c.result)), static_cast<int>(c.step)) << c.result;
}

// A connection whose GPU decoder gave pictures and then lost its device: the results as the decoder
// gives them end GPU decoding at the first failure, once, with the stopped line; the connection then
// decodes on the CPU (its decode line says so) and later failures of any kind change nothing.
TEST(SrtHwDecode, ADeviceLostMidStreamHandsOverToTheCpuOnce) {
  HwDecodeWatch w;
  const int results[] = {AVERROR(EAGAIN), 0, AVERROR(EAGAIN), 0, AVERROR_UNKNOWN, AVERROR(EIO), AVERROR_INVALIDDATA};
  int ended_at = -1;
  for (int i = 0; i < static_cast<int>(std::size(results)); ++i) {
    const Step step = results[i] == 0 ? Step::picture : hw_step_of_result(results[i]);
    if (w.note(step)) {
      EXPECT_EQ(ended_at, -1);
      ended_at = i;
    }
  }
  EXPECT_EQ(ended_at, 4);
  EXPECT_TRUE(w.failed());
  EXPECT_EQ(hw_decode_stopped_line(9000, w.reason()),
            "SRT port 9000: hardware decoding stopped (the GPU device failed or was lost): decoding on the CPU from the "
            "next keyframe");
  EXPECT_EQ(video_decode_line(1920, 1080, false), "video 1920x1080 decode: CPU");
}

}  // namespace
}  // namespace kvsources
