// Costs of the feed path's sound resampler (per second of stereo sound) and stream clock (per
// picture). The resampler runs beside libswresample on the same input, set up alike: 32 taps, 256
// phases with linear interpolation between two, and a compensation for the same drift.
#include <benchmark/benchmark.h>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <cmath>
#include <cstdint>
#include <vector>

#include "bench/bench_ratio.h"
#include "receiver/timing/resampler.h"
#include "receiver/timing/stream_clock.h"

namespace {

using kvcapture::Resampler;

// One second of sound per iteration: decoded blocks of 1024 written, read in chunks of up to 2048
// until nothing more comes, as the media loop does.
void resampler_second(benchmark::State& state, int rate, double slope) {
  Resampler r;
  if (kvcapture::resampler_init(r, 2, rate) != 0) {
    state.SkipWithError("init failed");
    return;
  }
  std::vector<float> a(1024), b(1024);
  for (int i = 0; i < 1024; ++i) a[i] = b[i] = static_cast<float>(std::sin(i * 0.05));
  const float* in[2] = {a.data(), b.data()};
  std::vector<float> oa(2048), ob(2048);
  float* out[2] = {oa.data(), ob.data()};
  const double period = 1e9 * slope / rate;
  std::int64_t block = 0;
  const std::int64_t t0 = 1'000'000'000'000;
  const int blocks_per_second = (rate + 1023) / 1024;
  std::int64_t produced = 0;
  for (auto _ : state) {
    for (int k = 0; k < blocks_per_second; ++k, ++block) {
      kvcapture::resampler_write(r, in, 1024, t0 + std::llround(static_cast<double>(block) * 1024 * period), slope);
      std::int64_t first = 0;
      for (int got; (got = kvcapture::resampler_read(r, out, 2048, first)) > 0;) {
        benchmark::DoNotOptimize(oa[0]);
        produced += got;
      }
    }
  }
  state.counters["out/iteration"] = static_cast<double>(produced) / static_cast<double>(state.iterations());
  state.SetLabel("one second of stereo sound per iteration");
  kvcapture::resampler_free(r);
}

void BM_ResamplerStereoSecond48k(benchmark::State& state) { resampler_second(state, 48000, 1.0001); }
void BM_ResamplerStereoSecond44k(benchmark::State& state) { resampler_second(state, 44100, 1.0001); }
BENCHMARK(BM_ResamplerStereoSecond48k)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ResamplerStereoSecond44k)->Unit(benchmark::kMicrosecond);

// The same second through libswresample: planar float stereo in, out at 48 kHz as the resampler's
// output is, stretched by the drift each second (compensation), blocks of 1024 in, up to 2048 out.
void swr_second(benchmark::State& state, int rate, double slope) {
  SwrContext* swr = nullptr;
  AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
  const int out_rate = kvcapture::k_output_rate;
  if (swr_alloc_set_opts2(&swr, &stereo, AV_SAMPLE_FMT_FLTP, out_rate, &stereo, AV_SAMPLE_FMT_FLTP, rate, 0,
                          nullptr) < 0) {
    state.SkipWithError("no swr context");
    return;
  }
  av_opt_set_int(swr, "filter_size", 32, 0);
  av_opt_set_int(swr, "phase_shift", 8, 0);
  av_opt_set_int(swr, "linear_interp", 1, 0);
  av_opt_set_double(swr, "cutoff", 0.95, 0);
  av_opt_set_int(swr, "flags", SWR_FLAG_RESAMPLE, 0);
  if (swr_init(swr) < 0) {
    swr_free(&swr);
    state.SkipWithError("swr init failed");
    return;
  }
  std::vector<float> a(1024), b(1024);
  for (int i = 0; i < 1024; ++i) a[i] = b[i] = static_cast<float>(std::sin(i * 0.05));
  const std::uint8_t* in[2] = {reinterpret_cast<const std::uint8_t*>(a.data()),
                               reinterpret_cast<const std::uint8_t*>(b.data())};
  std::vector<float> oa(2048), ob(2048);
  std::uint8_t* out[2] = {reinterpret_cast<std::uint8_t*>(oa.data()), reinterpret_cast<std::uint8_t*>(ob.data())};
  const int blocks_per_second = (rate + 1023) / 1024;
  std::int64_t produced = 0;
  const int delta = static_cast<int>(std::lround((slope - 1.0) * out_rate));
  for (auto _ : state) {
    if (swr_set_compensation(swr, delta, out_rate) < 0) {
      state.SkipWithError("no compensation");
      break;
    }
    for (int k = 0; k < blocks_per_second; ++k) {
      int got = swr_convert(swr, out, 2048, in, 1024);
      while (got > 0) {
        benchmark::DoNotOptimize(oa[0]);
        produced += got;
        got = swr_get_out_samples(swr, 0) >= 2048 ? swr_convert(swr, out, 2048, nullptr, 0) : 0;
      }
    }
  }
  state.counters["out/iteration"] = static_cast<double>(produced) / static_cast<double>(state.iterations());
  state.SetLabel("one second of stereo sound per iteration");
  swr_free(&swr);
}

void BM_SwrStereoSecond48k(benchmark::State& state) { swr_second(state, 48000, 1.0001); }
void BM_SwrStereoSecond44k(benchmark::State& state) { swr_second(state, 44100, 1.0001); }
BENCHMARK(BM_SwrStereoSecond48k)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SwrStereoSecond44k)->Unit(benchmark::kMicrosecond);

// One picture per iteration at 60 frames a second with a sound block beside it: the arrivals,
// the mapping, the late check and the trim; the once-a-second fit is spread over the pictures.
void BM_ClockPerPicture(benchmark::State& state) {
  kvcapture::StreamClock c;
  kvcapture::clock_start(c, 180'000'000);
  const std::int64_t period = 1'000'000'000 / 60;
  std::int64_t n = 0;
  std::uint32_t seed = 1;
  auto step = [&] {
    const std::int64_t send = 1'000'000'000'000 + n * period;
    const std::int64_t stream = 5'000'000'000 + std::llround(static_cast<double>(n * period) * 1.00005);
    seed = seed * 1664525u + 1013904223u;
    const std::int64_t arrival = send + 20'000'000 + (seed >> 12) % 3'000'000;
    kvcapture::clock_update(c, 0, stream, arrival);
    kvcapture::clock_update(c, 1, stream, arrival + 1'000'000);
    std::int64_t scheduled = kvcapture::clock_map(c, stream), moved = 0;
    benchmark::DoNotOptimize(kvcapture::clock_late(c, scheduled, arrival, moved));
    benchmark::DoNotOptimize(kvcapture::clock_trim(c, scheduled - arrival, arrival));
    ++n;
  };
  for (int i = 0; i < 60 * 40; ++i) step();  // warmed up and locked
  if (!c.locked) state.SkipWithError("clock did not lock");
  for (auto _ : state) step();
  state.SetLabel("one picture and one sound block per iteration");
}
BENCHMARK(BM_ClockPerPicture);

}  // namespace

int main(int argc, char** argv) {
  return kvbench::run_with_ratios(argc, argv,
                                  {{"BM_ResamplerStereoSecond48k", "BM_SwrStereoSecond48k"},
                                   {"BM_ResamplerStereoSecond44k", "BM_SwrStereoSecond44k"}});
}
