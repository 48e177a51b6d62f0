// Redaction over 2 MiB of receiver log: redact_report line by line, next to a plain memchr pass
// for the line ends over the same bytes, and redact_log over the whole text. The ratio says how
// many times the plain pass is faster.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <string>

#include "receiver/support/redact.h"

namespace {

const std::string& log_text() {
  static const std::string text = [] {
    const char* lines[] = {
        "2026-01-01 12:00:01 live min 1 fps 59.9 drop 0 late 0 moves 0 gap 16 ms lost 0\n",
        "startup +78 ms: network address chosen\n",
        "Feed: 1920x1080 at 60 fps, H.264 High, AAC 48000 Hz stereo from 192.168.1.20\n",
        "Gaming PC logged in (link v4) from 100.101.2.3:51234\n",
        "Disk: C: 120.5 GB free of 476 GB\n",
        "srt: connected srt://127.0.0.1:9010?passphrase=0123456789abcdef0123456789abcdef&pbkeylen=16\n",
        "{\"t\":\"status\",\"name\":\"Rig\",\"fps\":60,\"window\":\"Game\"}\n",
    };
    std::string t;
    for (std::size_t i = 0; t.size() < 2 * 1024 * 1024; ++i) t += lines[i % 7];
    t.resize(2 * 1024 * 1024);
    return t;
  }();
  return text;
}

double g_memchr_s = 0;

// The plain pass: every line end found with memchr; the number of lines.
std::size_t count_lines(const std::string& t) {
  std::size_t lines = 0;
  const char* p = t.data();
  const char* end = p + t.size();
  while (const void* nl = std::memchr(p, '\n', static_cast<std::size_t>(end - p))) {
    ++lines;
    p = static_cast<const char*>(nl) + 1;
  }
  return lines;
}

void BM_memchr_line_ends(benchmark::State& state) {
  const std::string& t = log_text();
  for (auto _ : state) benchmark::DoNotOptimize(count_lines(t));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * t.size()));
}
BENCHMARK(BM_memchr_line_ends)->Unit(benchmark::kMicrosecond);

void BM_redact_report(benchmark::State& state) {
  const std::string& t = log_text();
  // The plain pass's time per text, measured here so that the ratio comes from the same run.
  {
    const auto start = std::chrono::steady_clock::now();
    for (int r = 0; r < 50; ++r) benchmark::DoNotOptimize(count_lines(t));
    g_memchr_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / 50;
  }
  double total = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    std::string out = kvsupport::redact_report(t, false);
    benchmark::DoNotOptimize(out.data());
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * t.size()));
  state.counters["x_slower_than_memchr"] = total / static_cast<double>(state.iterations()) / g_memchr_s;
}
BENCHMARK(BM_redact_report)->Unit(benchmark::kMillisecond);

void BM_redact_log(benchmark::State& state) {
  const std::string& t = log_text();
  double total = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    std::string out = kvsupport::redact_log(t);
    benchmark::DoNotOptimize(out.data());
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * t.size()));
  if (g_memchr_s > 0) state.counters["x_slower_than_memchr"] = total / static_cast<double>(state.iterations()) / g_memchr_s;
}
BENCHMARK(BM_redact_log)->Unit(benchmark::kMillisecond);

}  // namespace
