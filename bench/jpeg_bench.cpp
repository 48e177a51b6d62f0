// The receiver's own baseline encoder against libjpeg-turbo at the same quality, on the two preview
// sizes (1280 x 720 and 640 x 360). Both write 4:2:0 with the standard tables; libjpeg-turbo uses its
// default (accurate integer) DCT. The "bytes" counter is the size of one encoded picture.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <vector>

#include "bench/bench_ratio.h"
#include "bench/libjpeg_turbo.h"
#include "receiver/core/jpeg.h"

namespace {

// Both encoders read this one constant, so their times and "bytes" counters stay comparable when
// it changes.
constexpr int k_quality = 75;

// The seed starts at 1 on each call, so both benchmarks encode identical pixels for a given size.
std::vector<std::uint8_t> preview_picture(int w, int h) {
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(w) * h * 3);
  unsigned seed = 1;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      std::uint8_t* p = &rgb[(static_cast<std::size_t>(y) * w + x) * 3];
      // Unsigned arithmetic wraps modulo 2^32 by definition. The grain comes from bits 16 to 19
      // because the low bits of such a generator repeat after very few steps.
      seed = seed * 1103515245u + 12345u;
      const int grain = static_cast<int>((seed >> 16) & 15);  // a little sensor noise
      // The mask wraps instead of clamping. At x = 1279 of 1280 the ramp gives 254, and with grain
      // 15 the sum 269 becomes 13, so a few dark specks appear near the bright edge.
      p[0] = static_cast<std::uint8_t>((x * 255 / w + grain) & 255);
      p[1] = static_cast<std::uint8_t>((y * 255 / h + grain) & 255);
      // The sine keeps this between 28 and 228, so the cast to a byte cannot overflow.
      p[2] = static_cast<std::uint8_t>(128 + 100 * std::sin((x + 2 * y) / 23.0));
    }
  return rgb;
}

// The picture is built before the loop and is not timed. The same output vector goes into each
// call, so its capacity can be reused.
void BM_ReceiverJpegEncode(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  const auto rgb = preview_picture(w, h);
  std::vector<std::uint8_t> out;
  for (auto _ : state) {
    kvcore::jpeg_encode(rgb.data(), w, h, k_quality, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["bytes"] = static_cast<double>(out.size());
  state.counters["pictures/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// Each call sets up and destroys a compressor and frees its output buffer, so that work is part of
// the measured time.
void BM_LibjpegTurboEncode(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  const auto rgb = preview_picture(w, h);
  unsigned long size = 0;
  for (auto _ : state) {
    size = kvbench::libjpeg_turbo_encode(rgb.data(), w, h, k_quality);
    benchmark::DoNotOptimize(size);
  }
  state.counters["bytes"] = static_cast<double>(size);
  state.counters["pictures/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK(BM_ReceiverJpegEncode)->Args({1280, 720})->Args({640, 360})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibjpegTurboEncode)->Args({1280, 720})->Args({640, 360})->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  // These names are the function name plus its Args values, so a size changed in the registrations
  // must be changed here too.
  return kvbench::run_with_ratios(argc, argv,
                                  {{"BM_ReceiverJpegEncode/1280/720", "BM_LibjpegTurboEncode/1280/720"},
                                   {"BM_ReceiverJpegEncode/640/360", "BM_LibjpegTurboEncode/640/360"}});
}
