// The setup import's guarded JSON parse on a 16 MiB scene collection (the largest it accepts),
// next to nlohmann::json parsing the same text, and the hostile-shape pre-scan alone next to one
// memchr pass over the same bytes, all in one run. The ratios are printed at the end.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "bench/bench_ratio.h"
#include "receiver/obsimport/setup_bundle.h"

#ifdef KV_BENCH_NLOHMANN
#include <nlohmann/json.hpp>
#endif

namespace {

// An OBS scene collection as large as the import takes, within its width and token limits: many
// sources with settings, filters and long texts (browser CSS, text sources, private data).
const std::string& collection() {
  static const std::string text = [] {
    std::string t = "{\"name\":\"Bench\",\"current_scene\":\"Scene 0\",\"sources\":[";
    const std::string css(1400, 'c');
    for (int i = 0; t.size() < kvobsimport::k_setup_json_max_bytes - 4096; ++i) {
      if (i) t += ',';
      t += "{\"id\":\"browser_source\",\"versioned_id\":\"browser_source\",\"name\":\"Source " + std::to_string(i) +
           "\",\"uuid\":\"0f6c1e52-6a7b-4c9d-8e0f-" + std::to_string(100000000000 + i) +
           "\",\"settings\":{\"url\":\"https://example.com/overlay?id=" + std::to_string(i) +
           "\",\"css\":\"body { background-color: rgba(0, 0, 0, 0); margin: 0px auto; overflow: hidden; } " + css +
           "\",\"width\":1920,\"height\":1080},\"volume\":1.0,\"muted\":false,\"filters\":[]}";
    }
    t += "]}";
    return t;
  }();
  return text;
}

void set_bytes(benchmark::State& state, const std::string& text) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}

void BM_SetupJsonParse(benchmark::State& state) {
  const std::string& text = collection();
  for (auto _ : state) benchmark::DoNotOptimize(kvobsimport::setup_json_parse(text));
  set_bytes(state, text);
}
BENCHMARK(BM_SetupJsonParse)->Unit(benchmark::kMillisecond);

#ifdef KV_BENCH_NLOHMANN
void BM_NlohmannParse(benchmark::State& state) {
  const std::string& text = collection();
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(text));
  set_bytes(state, text);
}
BENCHMARK(BM_NlohmannParse)->Unit(benchmark::kMillisecond);
#endif

void BM_PreScan(benchmark::State& state) {
  const std::string& text = collection();
  for (auto _ : state) {
    kvobsimport::setup_json_prescan(text);
    benchmark::ClobberMemory();
  }
  set_bytes(state, text);
}
BENCHMARK(BM_PreScan)->Unit(benchmark::kMillisecond);

// The floor for one pass over the bytes: find every quotation mark with memchr.
void BM_MemchrPass(benchmark::State& state) {
  const std::string& text = collection();
  for (auto _ : state) {
    std::size_t n = 0;
    const char* p = text.data();
    const char* end = p + text.size();
    while ((p = static_cast<const char*>(std::memchr(p, '"', static_cast<std::size_t>(end - p)))) != nullptr) {
      ++n;
      ++p;
    }
    benchmark::DoNotOptimize(n);
  }
  set_bytes(state, text);
}
BENCHMARK(BM_MemchrPass)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  std::printf("collection: %zu bytes\n", collection().size());
  return kvbench::run_with_ratios(argc, argv, {{"BM_SetupJsonParse", "BM_NlohmannParse"}, {"BM_PreScan", "BM_MemchrPass"}});
}
