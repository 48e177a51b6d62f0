// The dongle's CPU path for one 1920x1080 4:2:2 frame: FFmpeg's MJPEG decoder on one thread plus the
// NV12 conversion, next to libjpeg-turbo's tjDecompress2 of the same JPEG (to packed RGB, its usual
// use) in the same run. A frame at 60 fps has 16.7 ms.
#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench/bench_ratio.h"
#include "plugin/dongle/dongle_decode.h"
#include "testing/video_capture_standin.h"

namespace {

const std::string& frame() {
  static const std::string jpeg = [] {
    const auto made = kvtest::ffmpeg_jpegs(1920, 1080, 1, "yuvj422p");
    return made.empty() ? std::string() : made[0];
  }();
  return jpeg;
}

void BM_DongleCpuDecodeToNv12(benchmark::State& state) {
  const std::string& j = frame();
  kvdongle::KvdCpuDecoder decoder;
  std::vector<std::uint8_t> nv12;
  if (j.empty() || !decoder.usable()) {
    state.SkipWithError("no JPEG from ffmpeg, or no MJPEG decoder");
    return;
  }
  for (auto _ : state) {
    const AVFrame* f = decoder.decode(reinterpret_cast<const std::uint8_t*>(j.data()), j.size());
    if (!f || !kvdongle::kvd_to_nv12(f, nv12)) {
      state.SkipWithError("the frame did not decode");
      return;
    }
    benchmark::DoNotOptimize(nv12.data());
  }
}
BENCHMARK(BM_DongleCpuDecodeToNv12)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TurboJpegDecompress2(benchmark::State& state) {
  const std::string& j = frame();
  tjhandle tj = tjInitDecompress();
  std::vector<unsigned char> rgb(1920 * 1080 * 3);
  if (j.empty() || !tj) {
    state.SkipWithError("no JPEG from ffmpeg, or no libjpeg-turbo");
    return;
  }
  for (auto _ : state) {
    if (tjDecompress2(tj, reinterpret_cast<const unsigned char*>(j.data()), static_cast<unsigned long>(j.size()),
                      rgb.data(), 1920, 0, 1080, TJPF_RGB, 0) != 0) {
      state.SkipWithError("tjDecompress2 failed");
      break;
    }
    benchmark::DoNotOptimize(rgb.data());
  }
  tjDestroy(tj);
}
BENCHMARK(BM_TurboJpegDecompress2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return kvbench::run_with_ratios(argc, argv, {{"BM_DongleCpuDecodeToNv12/real_time", "BM_TurboJpegDecompress2/real_time"}});
}
