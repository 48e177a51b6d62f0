// Drawing the Be Right Back slate at 1920x1080 (the preset colour, the night sky, a fitted picture,
// each with both texts) against a memcpy of the 3,110,400-byte I420 frame it becomes, which is
// what every published slate frame costs afterwards.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "bench/bench_ratio.h"
#include "receiver/output/brb_slate.h"

namespace {

constexpr int W = 1920, H = 1080;

kvoutput::BrbPicture square_picture() {
  kvoutput::BrbPicture p;
  p.width = 1080;
  p.height = 1080;
  p.bgra.resize(1080u * 1080u * 4u);
  for (std::size_t i = 0; i < p.bgra.size(); ++i) p.bgra[i] = static_cast<std::uint8_t>(i * 7 / 3);
  return p;
}

kvoutput::BrbSlateSettings with_texts(int bg) {
  kvoutput::BrbSlateSettings s;
  s.bg = bg;
  s.headline = u"Back in five minutes";
  s.subline = u"Grab a drink, the next round starts soon";
  return s;
}

void BM_SlateClassic(benchmark::State& state) {
  const auto s = with_texts(0);
  for (auto _ : state) benchmark::DoNotOptimize(kvoutput::brb_slate_i420(W, H, s, nullptr));
}

void BM_SlateNightSky(benchmark::State& state) {
  const auto s = with_texts(1);
  for (auto _ : state) benchmark::DoNotOptimize(kvoutput::brb_slate_i420(W, H, s, nullptr));
}

void BM_SlateFittedPicture(benchmark::State& state) {
  const auto s = with_texts(2);
  const kvoutput::BrbPicture p = square_picture();
  for (auto _ : state) benchmark::DoNotOptimize(kvoutput::brb_slate_i420(W, H, s, &p));
}

void BM_MemcpyFrame(benchmark::State& state) {
  std::vector<std::uint8_t> a(3110400, 1), b(3110400);
  for (auto _ : state) {
    std::memcpy(b.data(), a.data(), a.size());
    benchmark::DoNotOptimize(b.data());
    benchmark::ClobberMemory();
  }
}

BENCHMARK(BM_SlateClassic)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SlateNightSky)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SlateFittedPicture)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemcpyFrame)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return kvbench::run_with_ratios(argc, argv,
                                  {{"BM_SlateClassic", "BM_MemcpyFrame"},
                                   {"BM_SlateNightSky", "BM_MemcpyFrame"},
                                   {"BM_SlateFittedPicture", "BM_MemcpyFrame"}});
}
