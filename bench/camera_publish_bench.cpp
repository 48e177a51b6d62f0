// The camera publisher's submit (checks, fit into 1920x1080, NV12) of a 3840x2160 and a 1920x1080
// I420 picture, next to libswscale's nearest-neighbour scale of the same picture to the same NV12
// size in the same run (its context and output made once, outside the timing).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include "bench/bench_ratio.h"
#include "receiver/output/camera_publisher.h"

namespace {

constexpr std::int64_t kNow = 100'000'000'000;

struct Source {
  Source(int w, int h) : y(static_cast<std::size_t>(w) * h), u(y.size() / 4), v(y.size() / 4) {
    for (std::size_t i = 0; i < y.size(); ++i) y[i] = static_cast<std::uint8_t>(i * 7 + (i >> 11));
    for (std::size_t i = 0; i < u.size(); ++i) {
      u[i] = static_cast<std::uint8_t>(i * 3);
      v[i] = static_cast<std::uint8_t>(i * 5 + 1);
    }
    f.format = AV_PIX_FMT_YUV420P;
    f.width = w;
    f.height = h;
    f.data[0] = y.data();
    f.data[1] = u.data();
    f.data[2] = v.data();
    f.linesize[0] = w;
    f.linesize[1] = f.linesize[2] = w / 2;
    f.color_range = AVCOL_RANGE_MPEG;
    f.colorspace = AVCOL_SPC_BT709;
  }
  std::vector<std::uint8_t> y, u, v;
  AVFrame f{};
};

void BM_Submit(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  Source src(w, h);
  kvoutput::CameraPublisher pub;
  pub.clock = [] { return kNow; };
  for (auto _ : state) {
    if (!pub.submit(&src.f, kNow, 60)) state.SkipWithError("refused");
    // A new timeline each time: the next picture is queued whatever its tick, the queue stays short.
    pub.reset();
  }
}
BENCHMARK(BM_Submit)->Args({3840, 2160})->Args({1920, 1080})->Unit(benchmark::kMicrosecond);

void BM_SwscaleNearest(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  int tw = 0, th = 0;
  kvoutput::camera_fit(w, h, tw, th);
  Source src(w, h);
  SwsContext* ctx = sws_getContext(w, h, AV_PIX_FMT_YUV420P, tw, th, AV_PIX_FMT_NV12, SWS_POINT, nullptr, nullptr, nullptr);
  if (!ctx) {
    state.SkipWithError("no swscale context");
    return;
  }
  std::vector<std::uint8_t> out(static_cast<std::size_t>(tw) * th * 3 / 2);
  std::uint8_t* dst[4] = {out.data(), out.data() + static_cast<std::size_t>(tw) * th, nullptr, nullptr};
  int dst_lines[4] = {tw, tw, 0, 0};
  for (auto _ : state) {
    sws_scale(ctx, src.f.data, src.f.linesize, 0, h, dst, dst_lines);
    benchmark::DoNotOptimize(out.data());
  }
  sws_freeContext(ctx);
}
BENCHMARK(BM_SwscaleNearest)->Args({3840, 2160})->Args({1920, 1080})->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  return kvbench::run_with_ratios(argc, argv,
                                  {{"BM_Submit/3840/2160", "BM_SwscaleNearest/3840/2160"},
                                   {"BM_Submit/1920/1080", "BM_SwscaleNearest/1920/1080"}});
}
