#pragma once
// A benchmark program's own main: it runs its benchmarks as usual and then prints, for each pair of
// a measured path and its baseline from the same run, how many times the baseline's time the path
// takes. With --benchmark_repetitions the medians are compared.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace kvbench {

struct RatioPair {
  std::string path;      // full run names, as the console shows them without aggregate suffix
  std::string baseline;  // e.g. "BM_Memcpy/1920/1080"
};

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(OO_Tabular) {}  // plain text: the figures end up in logs and notes

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.error_occurred) continue;
      const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      if (r.run_type == Run::RT_Aggregate && !median) continue;
      const std::string name = r.run_name.str();
      const double seconds = r.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(r.time_unit);
      Timing& t = seconds_[name];
      if (median || !t.median) t = {seconds, median};
    }
  }

  void print_ratios(const std::vector<RatioPair>& pairs) const {
    std::printf("\nratios (real time, same run):\n");
    for (const RatioPair& p : pairs) {
      const auto a = seconds_.find(p.path), b = seconds_.find(p.baseline);
      if (a == seconds_.end() || b == seconds_.end() || b->second.seconds <= 0) continue;
      std::printf("  %-40s %10.3f us  vs %-36s %10.3f us  = %6.2fx\n", p.path.c_str(), a->second.seconds * 1e6,
                  p.baseline.c_str(), b->second.seconds * 1e6, a->second.seconds / b->second.seconds);
    }
    std::fflush(stdout);
  }

 private:
  struct Timing {
    double seconds = 0;
    bool median = false;
  };
  std::map<std::string, Timing> seconds_;
};

// The usual baseline: memcpy of state.range(0) bytes.
inline void memcpy_bytes(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  std::vector<unsigned char> a(n, 1), b(n);
  for (auto _ : state) {
    std::memcpy(b.data(), a.data(), n);
    benchmark::DoNotOptimize(b.data());
  }
}

inline int run_with_ratios(int argc, char** argv, const std::vector<RatioPair>& pairs) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios(pairs);
  benchmark::Shutdown();
  return 0;
}

}  // namespace kvbench
