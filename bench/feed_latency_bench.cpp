// How late a live picture reaches the main feed block through the real Korvanel (spawned, paired
// by the Python gaming PC, fed by ffmpeg over SRT), against the plain ffmpeg listener on the same
// machine in the same run. The reported time of one iteration is the median delay from the moment
// a picture went on the wire (p99_ms: its 99th percentile); the ratio is Korvanel's over the
// listener's. The 720p60 cases also report the due time once the clock has given back the headroom
// it did not need (wait_ms: due time - feed block, against wait_goal_ms) and the delay record
// beside the due time it should match. Run it on an idle machine:
//   build/release/bench/feed_latency_bench
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench/bench_ratio.h"
#include "testing/feed_latency.h"

namespace {

// The 720p60 one-slice feed at the lowest and the default SRT latency, each with the gaming PC's
// muxing (a sound unit per frame) and the command line's default one (units that lead their
// pictures): the wait from the feed block to the due time must not grow with the SRT latency.
const kvtest::LatencyCase k_cases[] = {
    {"720p60", 1280, 720, 60, true, false},
    {"720p60-srt20", 1280, 720, 60, true, false, 20},
    {"720p60-muxed", 1280, 720, 60, true, false, 180, true},
    {"720p60-srt20-muxed", 1280, 720, 60, true, false, 20, true},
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
  if (m.feed_p99_ms >= 0) state.counters["p99_ms"] = m.feed_p99_ms;
  if (m.sender_gap_p99_ms >= 0) state.counters["send_gap_p99_ms"] = m.sender_gap_p99_ms;
  state.counters["floor_bound_ms"] = c.srt_ms + 2 * 1000.0 / c.fps + 25;
  if (m.display_ms >= 0) state.counters["due_ms"] = m.display_ms;
  if (m.display_ms >= 0 && m.feed_ms >= 0) state.counters["wait_ms"] = m.display_ms - m.feed_ms;
  // What the wait may be: the sound units' lead the receiver measured, plus one frame.
  if (m.unit_lead_ms >= 0) {
    state.counters["unit_lead_ms"] = m.unit_lead_ms;
    state.counters["wait_goal_ms"] = m.unit_lead_ms + 1000.0 / c.fps;
  }
  if (m.record_ms >= 0) {
    state.counters["record_ms"] = m.record_ms;
    state.counters["retimed"] = m.retimed ? 1 : 0;
    state.counters["given_back_ms"] = m.given_back_ms;
    state.counters["moves"] = m.clock_moves;
  }
  if (!m.decoding.empty()) state.SetLabel(m.decoding);
}

void BM_KorvanelFeedBlock(benchmark::State& state) {
  const kvtest::LatencyCase& c = k_cases[state.range(0)];
  report(state, kvtest::measure_korvanel_latency(c, 6, c.fps == 60 && !c.pinned ? 150 : 0), c);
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
    const kvtest::LatencyCase& c = k_cases[i];
    std::printf("case %d: %s (%dx%d at %d fps, %s, %s, SRT %d ms, %s)\n", i, c.name, c.width, c.height, c.fps,
                c.one_slice ? "one slice" : "sliced", c.pinned ? "4 CPUs" : "all CPUs", c.srt_ms,
                c.default_muxing ? "default muxing" : "a sound unit per frame");
    pairs.push_back({"BM_KorvanelFeedBlock/" + std::to_string(i) + "/iterations:1/manual_time",
                     "BM_FfmpegListener/" + std::to_string(i) + "/iterations:1/manual_time"});
  }
  return kvbench::run_with_ratios(argc, argv, pairs);
}
