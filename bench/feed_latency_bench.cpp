// How late a live picture reaches the main feed block through the real Korvanel (spawned, paired
// by the Python gaming PC, fed by ffmpeg over SRT), against the plain ffmpeg listener on the same
// machine in the same run. The reported time of one iteration is the median delay from the moment
// a picture went on the wire; the ratio is Korvanel's over the listener's. The 720p60 case also
// reports the delay record beside the due time it should match. Run it on an idle machine:
//   build/release/bench/feed_latency_bench
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench/bench_ratio.h"
#include "testing/feed_latency.h"

namespace {

const kvtest::LatencyCase k_cases[] = {
    {"720p60", 1280, 720, 60, true, false},
    {"720p60-4cpu", 1280, 720, 60, true, true},
    {"360p30", 640, 360, 30, false, false},
    {"360p30-4cpu", 640, 360, 30, false, true},
};

void report(benchmark::State& state, const kvtest::LatencyMeasure& m, const kvtest::LatencyCase& c) {
  for (auto _ : state) {
    if (!m.failure.empty() || m.pictures == 0) {
      state.SkipWithError(m.failure.empty() ? "no picture measured" : m.failure.c_str());
      break;
    }
    state.SetIterationTime(m.feed_ms / 1000.0);
  }
  state.counters["pictures"] = static_cast<double>(m.pictures);
  state.counters["floor_bound_ms"] = kvtest::k_latency_srt_ms + 2 * 1000.0 / c.fps + 25;
  if (m.display_ms >= 0) state.counters["due_ms"] = m.display_ms;
  if (m.record_ms >= 0) state.counters["record_ms"] = m.record_ms;
  if (!m.decoding.empty()) state.SetLabel(m.decoding);
}

void BM_KorvanelFeedBlock(benchmark::State& state) {
  const kvtest::LatencyCase& c = k_cases[state.range(0)];
  report(state, kvtest::measure_korvanel_latency(c, 6, c.fps == 60 && !c.pinned ? 90 : 0), c);
}

void BM_FfmpegListener(benchmark::State& state) {
  const kvtest::LatencyCase& c = k_cases[state.range(0)];
  report(state, kvtest::measure_listener_latency(c, 6), c);
}

void cases(benchmark::internal::Benchmark* b) {
  for (int i = 0; i < static_cast<int>(std::size(k_cases)); ++i) b->Arg(i);
  b->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_KorvanelFeedBlock)->Apply(cases);
BENCHMARK(BM_FfmpegListener)->Apply(cases);

}  // namespace

int main(int argc, char** argv) {
  std::vector<kvbench::RatioPair> pairs;
  for (int i = 0; i < static_cast<int>(std::size(k_cases)); ++i) {
    std::printf("case %d: %s (%dx%d at %d fps, %s, %s)\n", i, k_cases[i].name, k_cases[i].width, k_cases[i].height,
                k_cases[i].fps, k_cases[i].one_slice ? "one slice" : "sliced", k_cases[i].pinned ? "4 CPUs" : "all CPUs");
    pairs.push_back({"BM_KorvanelFeedBlock/" + std::to_string(i) + "/iterations:1/manual_time",
                     "BM_FfmpegListener/" + std::to_string(i) + "/iterations:1/manual_time"});
  }
  return kvbench::run_with_ratios(argc, argv, pairs);
}
