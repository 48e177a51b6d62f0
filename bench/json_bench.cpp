// Parse and write throughput of the receiver's JSON value on a 1 MiB document and on a typical
// 300-byte link message, with the flat reader on the same message, next to nlohmann::json doing
// the same work in the same run (when it is installed).
//
// nlohmann::json converts numbers to machine numbers and keeps objects sorted by key; ours keeps
// number texts and insertion order. The figures compare the work each library does for a caller
// that parses or writes a whole document.
#include <benchmark/benchmark.h>

#include <string>

#include "receiver/core/json.h"
#include "receiver/core/json_flat.h"

#ifdef KV_BENCH_NLOHMANN
#include <nlohmann/json.hpp>
#endif

namespace {

// A settings-like document of about 1 MiB: objects with strings (some escaped), integers,
// fractions, bools, nested objects and short arrays.
const std::string& big_document() {
  static const std::string text = [] {
    std::string t = "{\"version\":3,\"items\":[";
    for (int i = 0; t.size() < (1u << 20) - 256; ++i) {
      if (i) t += ',';
      t += "{\"id\":" + std::to_string(100000 + i) + ",\"name\":\"Scene " + std::to_string(i) +
           " \\u00e9 camera\",\"enabled\":" + (i % 3 ? "true" : "false") + ",\"volume\":0." +
           std::to_string(i % 100) + ",\"pos\":{\"x\":" + std::to_string(i % 1920) + ".5,\"y\":-" +
           std::to_string(i % 77) + ",\"w\":1920,\"h\":1080},\"tags\":[\"game\",\"cam\",\"mic\"],"
           "\"path\":\"C:\\\\Users\\\\Player\\\\Videos\\\\clip" + std::to_string(i) +
           ".mkv\",\"note\":\"line one\\nline \\\"two\\\"\",\"delay_ms\":" + std::to_string(i % 500) +
           ",\"filters\":[]}";
    }
    t += "]}";
    return t;
  }();
  return text;
}

// A status-like link message: strings and non-negative integers only, so the flat reader takes
// it too.
const std::string& link_message() {
  static const std::string text =
      R"({"t":"status","v":4,"name":"DoreZO on the streaming PC","feed":"active","codec":"hevc",)"
      R"("w":1920,"h":1080,"fps":60,"kbps":12000,"lat":180,"kid":"0123456789abcdef",)"
      R"("rec":0,"obs":1,"brb":0,"net":"lan","addr":"192.168.1.20","port":9010,"drops":3,)"
      R"("uptime":86400,"mode":"obs","ver":"1.4.2","why":"Waiting for the game picture."})";
  return text;
}

void set_bytes(benchmark::State& state, const std::string& text) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
  state.counters["bytes"] = static_cast<double>(text.size());
}

void BM_Parse_Kv(benchmark::State& state, const std::string& (*doc)()) {
  const std::string& text = doc();
  for (auto _ : state) benchmark::DoNotOptimize(kvobsimport::json_parse(text));
  set_bytes(state, text);
}

void BM_Write_Kv(benchmark::State& state, const std::string& (*doc)()) {
  const kvobsimport::Json v = kvobsimport::json_parse(doc());
  std::string out;
  for (auto _ : state) {
    out.clear();
    v.dump(out);
    benchmark::DoNotOptimize(out.data());
  }
  set_bytes(state, out);
}

void BM_FlatRead_Kv(benchmark::State& state) {
  const std::string& text = link_message();
  for (auto _ : state) benchmark::DoNotOptimize(kvcore::flat_json_read(text));
  set_bytes(state, text);
}

#ifdef KV_BENCH_NLOHMANN
void BM_Parse_Nlohmann(benchmark::State& state, const std::string& (*doc)()) {
  const std::string& text = doc();
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(text));
  set_bytes(state, text);
}

void BM_Write_Nlohmann(benchmark::State& state, const std::string& (*doc)()) {
  const nlohmann::json v = nlohmann::json::parse(doc());
  std::string out;
  for (auto _ : state) {
    out = v.dump();
    benchmark::DoNotOptimize(out.data());
  }
  set_bytes(state, out);
}
#endif

}  // namespace

BENCHMARK_CAPTURE(BM_Parse_Kv, doc_1MiB, big_document)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Write_Kv, doc_1MiB, big_document)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Parse_Kv, msg_300B, link_message);
BENCHMARK_CAPTURE(BM_Write_Kv, msg_300B, link_message);
BENCHMARK(BM_FlatRead_Kv);
#ifdef KV_BENCH_NLOHMANN
BENCHMARK_CAPTURE(BM_Parse_Nlohmann, doc_1MiB, big_document)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Write_Nlohmann, doc_1MiB, big_document)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Parse_Nlohmann, msg_300B, link_message);
BENCHMARK_CAPTURE(BM_Write_Nlohmann, msg_300B, link_message);
#endif
