// A 5 MB diagnostics report of 10 entries: zip_write, next to Python's zipfile (ZIP_STORED, in
// memory, interpreter start not counted) and `zip -0` on the same files (a process per report, as
// the command line is used). The ratios say how many times faster zip_write is; the checksum's
// portable table walk is timed alone beside them.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "receiver/core/crc32.h"
#include "receiver/support/zip_writer.h"

namespace {

std::vector<kvsupport::ReportEntry> report() {
  std::vector<kvsupport::ReportEntry> list;
  std::mt19937 rng(5);
  for (int i = 0; i < 10; ++i) {
    kvsupport::ReportEntry e;
    e.name = "live/entry-" + std::to_string(i) + (i % 2 ? ".log" : ".bin");
    e.data.resize(500000);
    for (char& c : e.data) c = static_cast<char>(i % 2 ? 'a' + rng() % 26 : rng());
    list.push_back(std::move(e));
  }
  return list;
}

const std::string& folder() {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/kv-zip-bench-XXXXXX";
    std::string d = mkdtemp(tmpl) ? tmpl : "/tmp";
    std::system(("mkdir -p " + d + "/live").c_str());
    for (const kvsupport::ReportEntry& e : report()) {
      std::FILE* f = std::fopen((d + "/" + e.name).c_str(), "wb");
      if (f) {
        std::fwrite(e.data.data(), 1, e.data.size(), f);
        std::fclose(f);
      }
    }
    return d;
  }();
  return dir;
}

double g_python_s = 0, g_zip_s = 0;

void BM_python_zipfile(benchmark::State& state) {
  const std::string script = folder() + "/bench.py";
  std::FILE* f = std::fopen(script.c_str(), "w");
  std::fputs("import io, sys, time, zipfile, os\n"
             "os.chdir(sys.argv[1])\n"
             "names = sorted('live/' + n for n in os.listdir('live'))\n"
             "data = [(n, open(n, 'rb').read()) for n in names]\n"
             "n = int(sys.argv[2]); t = time.perf_counter()\n"
             "for _ in range(n):\n"
             "    b = io.BytesIO()\n"
             "    with zipfile.ZipFile(b, 'w', zipfile.ZIP_STORED) as z:\n"
             "        for name, d in data: z.writestr(name, d)\n"
             "print((time.perf_counter() - t) / n)\n",
             f);
  std::fclose(f);
  double per = 0;
  for (auto _ : state) {
    std::FILE* p = popen(("/usr/bin/python3 " + script + " " + folder() + " 20").c_str(), "r");
    if (!p || std::fscanf(p, "%lf", &per) != 1) state.SkipWithError("python3 did not run");
    if (p) pclose(p);
    state.SetIterationTime(per);
  }
  g_python_s = per;
  state.SetLabel("per report, in memory");
}
BENCHMARK(BM_python_zipfile)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_zip_command(benchmark::State& state) {
  const std::string cmd = "cd " + folder() + " && rm -f out.zip && /usr/bin/zip -q -0 -X out.zip live/*";
  double total = 0;
  for (auto _ : state) {
    const auto t = std::chrono::steady_clock::now();
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("zip did not run");
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
    state.SetIterationTime(s);
    total += s;
  }
  g_zip_s = total / static_cast<double>(state.iterations());
  state.SetLabel("per report, files on disk");
}
BENCHMARK(BM_zip_command)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

void BM_zip_write(benchmark::State& state) {
  const std::vector<kvsupport::ReportEntry> list = report();
  double total = 0;
  for (auto _ : state) {
    const auto t = std::chrono::steady_clock::now();
    std::string zip = kvsupport::zip_write(list, kvsupport::k_zip_report_date, kvsupport::k_zip_report_time);
    benchmark::DoNotOptimize(zip.data());
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
  }
  const double per = total / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 5000000);
  if (g_python_s > 0) state.counters["x_python_zipfile"] = g_python_s / per;
  if (g_zip_s > 0) state.counters["x_zip_command"] = g_zip_s / per;
  state.SetLabel("per report of 10 entries, 5 MB");
}
BENCHMARK(BM_zip_write)->Unit(benchmark::kMillisecond);

// The checksum's table walk alone over the same 5 MB, as a processor without a carry-less multiply
// runs it; next to the whole of Python's report.
void BM_crc32_sliced(benchmark::State& state) {
  const std::vector<kvsupport::ReportEntry> list = report();
  double total = 0;
  for (auto _ : state) {
    const auto t = std::chrono::steady_clock::now();
    std::uint32_t crc = 0;
    for (const kvsupport::ReportEntry& e : list) crc ^= kvcore::crc32_update_sliced(0, e.data.data(), e.data.size());
    benchmark::DoNotOptimize(crc);
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
  }
  const double per = total / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 5000000);
  if (g_python_s > 0) state.counters["x_python_zipfile"] = g_python_s / per;
  state.SetLabel("checksums only, table walk, 5 MB");
}
BENCHMARK(BM_crc32_sliced)->Unit(benchmark::kMillisecond);

}  // namespace
