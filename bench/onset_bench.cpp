// Check sync's detectors per second of 48 kHz mono next to a plain sum of squares over the same
// samples, and the two picture brightness sums (the receiver feed loop's flash test over a 1080p
// frame, the luma probe's 64 x 36 readback) next to a plain scan of a 1080p Y plane.
extern "C" {
#include <libavutil/frame.h>
}

#include <cmath>
#include <numbers>
#include <vector>

#include "bench/bench_ratio.h"
#include "plugin/card/luma_probe.h"
#include "plugin/card/onsets.h"
#include "receiver/capture/picture_path.h"

namespace {

// Samples per second, and also the length of the one-second buffer, which is why the detectors are
// passed it twice.
constexpr int kRate = 48000;

// One second with two 60 ms beeps and a little noise.
const std::vector<float>& second_of_sound() {
  // Built once, on the first call, which each benchmark makes before its timed loop. All the sound
  // benchmarks then read the same samples.
  static const std::vector<float> s = [] {
    std::vector<float> v(kRate);
    std::uint32_t lcg = 1;
    for (int i = 0; i < kRate; ++i) {
      lcg = lcg * 1664525u + 1013904223u;
      // The shift leaves 24 bits, so the quotient minus 1 runs from -1 to just under 1 and the
      // noise stays within 0.01, against a beep amplitude of 0.5.
      v[i] = static_cast<float>(0.01 * ((lcg >> 8) / 8388608.0 - 1.0));
      const double t = static_cast<double>(i) / kRate;
      // The first beep covers about samples 16800 to 19680 and the second 38400 to 41280. A 1000
      // Hz tone has 48 samples per cycle here.
      if ((t >= 0.35 && t < 0.41) || (t >= 0.8 && t < 0.86)) v[i] += 0.5f * std::sin(2 * std::numbers::pi * 1000 * t);
    }
    return v;
  }();
  return s;
}

void BM_BeepOnsets(benchmark::State& state) {
  const auto& s = second_of_sound();
  std::int64_t out[kvcard::kOnsetMax];
  for (auto _ : state) benchmark::DoNotOptimize(kvcard::beep_onsets(s.data(), kRate, kRate, 0, out, kvcard::kOnsetMax));
}
BENCHMARK(BM_BeepOnsets);

// Takes the same samples and arguments as BM_BeepOnsets, so the two detectors can be compared with
// each other as well as with the baseline.
void BM_DetectBeepEdges(benchmark::State& state) {
  const auto& s = second_of_sound();
  std::int64_t out[kvcard::kOnsetMax];
  for (auto _ : state)
    benchmark::DoNotOptimize(kvcard::detect_beep_edges(s.data(), kRate, kRate, 0, out, kvcard::kOnsetMax));
}
BENCHMARK(BM_DetectBeepEdges);

void BM_SumOfSquares(benchmark::State& state) {
  const auto& s = second_of_sound();
  for (auto _ : state) {
    // The sum restarts in each pass, so every iteration does the same full second of work.
    double sum = 0;
    for (float x : s) sum += static_cast<double>(x) * x;
    benchmark::DoNotOptimize(sum);
  }
}
BENCHMARK(BM_SumOfSquares);

// One frame, made on first use and kept for the life of the process, serves both the flash test
// and the plain scan.
AVFrame* frame_1080p() {
  static AVFrame* f = [] {
    AVFrame* fr = av_frame_alloc();
    fr->format = 0;  // AV_PIX_FMT_YUV420P
    fr->width = 1920;
    fr->height = 1080;
    // The format, width and height must be set before this call, which sizes the planes from them.
    // Rows may come out longer than 1920 bytes, so pixels are addressed through linesize.
    av_frame_get_buffer(fr, 32);
    // The cast keeps the low 8 bits of x ^ y: at x = 300, y = 5 the value 297 is stored as 41.
    for (int y = 0; y < fr->height; ++y)
      for (int x = 0; x < fr->width; ++x) fr->data[0][y * fr->linesize[0] + x] = static_cast<std::uint8_t>(x ^ y);
    return fr;
  }();
  return f;
}

void BM_FeedFlashTest(benchmark::State& state) {
  const AVFrame* fr = frame_1080p();
  for (auto _ : state) benchmark::DoNotOptimize(kvcapture::sampled_luma(fr));
}
BENCHMARK(BM_FeedFlashTest);

void BM_ProbeSum(benchmark::State& state) {
  // Four bytes per pixel with no row padding, so the pitch passed to mean_luma must be exactly
  // kWidth * 4.
  std::vector<std::uint8_t> surface(kvcard::LumaProbe::kWidth * 4 * kvcard::LumaProbe::kHeight);
  for (std::size_t i = 0; i < surface.size(); ++i) surface[i] = static_cast<std::uint8_t>(i * 7);
  for (auto _ : state)
    benchmark::DoNotOptimize(kvcard::LumaProbe::mean_luma(surface.data(), kvcard::LumaProbe::kWidth * 4));
}
BENCHMARK(BM_ProbeSum);

void BM_YPlaneScan(benchmark::State& state) {
  const AVFrame* fr = frame_1080p();
  for (auto _ : state) {
    std::uint64_t sum = 0;
    for (int y = 0; y < fr->height; ++y) {
      // Stepping by linesize skips any padding, so exactly 1920 x 1080 = 2,073,600 bytes are
      // summed.
      const std::uint8_t* row = fr->data[0] + static_cast<std::ptrdiff_t>(y) * fr->linesize[0];
      for (int x = 0; x < fr->width; ++x) sum += row[x];
    }
    benchmark::DoNotOptimize(sum);
  }
}
BENCHMARK(BM_YPlaneScan);

}  // namespace

int main(int argc, char** argv) {
  // The ratios compare whole calls, not cost per sample: BM_ProbeSum covers 64 x 36 = 2,304 pixels
  // while its baseline scans a full 1080p plane.
  return kvbench::run_with_ratios(argc, argv,
                                  {{"BM_BeepOnsets", "BM_SumOfSquares"},
                                   {"BM_DetectBeepEdges", "BM_SumOfSquares"},
                                   {"BM_FeedFlashTest", "BM_YPlaneScan"},
                                   {"BM_ProbeSum", "BM_YPlaneScan"}});
}
