// The SRT source's own connection path on Windows: its demux, its request for a D3D11VA device and
// its decoders, run over an H.264 feed with the FFmpeg DLLs of OBS's program folder (the test kit's
// OBS host folder holds them), its log lines read back from the host's obs.dll.
//
// Wine's Direct3D 11 has no video decoding, so FFmpeg's D3D11VA device cannot be made here: the
// source says so in its own words and decodes the feed on the CPU. Where a device is made (a PC
// with a GPU driver), the same test shows the GPU line and that the feed's pictures still come
// out in a format the picture output shows.
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "plugin/sources/srt_source.h"
#include "testing/obs/windows/host_reading.h"
#include "testing/obs/windows/obs_test_host.h"

namespace {

using kvtest_host::any_line;
using kvtest_host::obs_records;

// The feed: 2 s of 320x180 H.264 at 30 fps, key picture every second, in MPEG-TS as a sender sends it.
const std::string kFeed = KV_SRT_FEED;

std::vector<std::string> run_loop(kvsources::SrtLoopFigures* f, bool hw_decode) {
  kvtest_obs_clear_records();
  const bool ok = kvsources::srt_packet_loop_file(kFeed, f, hw_decode);
  std::vector<std::string> lines = obs_records("log");
  EXPECT_TRUE(ok) << "the feed " << kFeed << " did not open";
  for (const std::string& l : lines) std::printf("  log: %s\n", l.c_str());
  return lines;
}

TEST(WindowsSrtDecode, TheSrtSourceAsksTheFfmpegFolderForD3d11vaAndDecodesTheFeedEitherWay) {
  kvsources::SrtLoopFigures f;
  const std::vector<std::string> lines = run_loop(&f, true);
  EXPECT_TRUE(f.video);
  // The folder's FFmpeg is built with D3D11VA: the source never says that it lacks it.
  EXPECT_FALSE(any_line(lines, "this FFmpeg has no D3D11VA hardware decoding")) << "the FFmpeg folder lacks D3D11VA";
  if (any_line(lines, "video 320x180 decode: GPU (D3D11VA)")) {
    std::printf("a D3D11VA device was made here: the GPU decodes\n");
    // A GPU that gave up mid-feed hands over to the CPU with its own line and the CPU's decode line.
    if (any_line(lines, "hardware decoding stopped (")) {
      EXPECT_TRUE(any_line(lines, "video 320x180 decode: CPU"));
      std::printf("the GPU decoder stopped during the feed and the CPU took over\n");
    }
  } else {
    // Wine: FFmpeg has D3D11VA, the system gives no device for it.
    EXPECT_TRUE(any_line(lines, "[korvanel] SRT port 0: no GPU for hardware decoding (D3D11VA: "));
    EXPECT_TRUE(any_line(lines, "): decoding on the CPU; check the graphics driver"));
    EXPECT_TRUE(any_line(lines, "[korvanel] video 320x180 decode: CPU"));
    std::printf("no D3D11VA device here: the CPU decodes\n");
  }
  // Either way the feed's pictures come out (the CPU starts at the first key picture) and every one
  // of them in a format the picture output takes: the GPU's are copied out as NV12.
  EXPECT_GE(f.pictures, 50);
  EXPECT_EQ(f.unshown, 0);
}

TEST(WindowsSrtDecode, WithHardwareDecodingSwitchedOffTheCpuDecodesAndNoDeviceIsAskedFor) {
  kvsources::SrtLoopFigures f;
  const std::vector<std::string> lines = run_loop(&f, false);
  EXPECT_TRUE(any_line(lines, "[korvanel] video 320x180 decode: CPU"));
  EXPECT_FALSE(any_line(lines, "D3D11VA"));
  EXPECT_GE(f.pictures, 50);
  EXPECT_EQ(f.unshown, 0);
}

}  // namespace
