// A full 5 MB diagnostics report: report_build (five logs of 2 MiB read, redacted, trimmed to the
// budget, two crash dumps, the privacy check) plus zip_write, next to Python's zipfile storing the
// same seven files (ZIP_STORED, in memory, interpreter start not counted) in the same run. The
// ratio says how many times Python's time the whole report takes.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "receiver/core/files.h"
#include "receiver/core/text.h"
#include "receiver/support/crash.h"
#include "receiver/support/report.h"
#include "receiver/support/zip_writer.h"

namespace {

namespace fs = std::filesystem;

// The seed picks the starting line, so the five logs differ in content. Stopping 200 bytes short
// of 2 MiB leaves room for the last whole line, so a log ends on a line break and stays below 2
// MiB.
std::string log_text(int seed) {
  const char* lines[] = {
      "2026-01-01 12:00:01 live min 1 fps 59.9 drop 0 late 0 moves 0 gap 16 ms lost 0\n",
      "startup +78 ms: network address chosen\n",
      "Feed: 1920x1080 at 60 fps, H.264 High, AAC 48000 Hz stereo from 192.168.1.20\n",
      "Gaming PC logged in (link v4) from 100.101.2.3:51234\n",
      "srt: connected srt://127.0.0.1:9010?passphrase=0123456789abcdef0123456789abcdef&pbkeylen=16\n",
      "{\"t\":\"status\",\"name\":\"Rig\",\"fps\":60,\"window\":\"Game\"}\n",
  };
  std::string t;
  for (std::size_t i = static_cast<std::size_t>(seed); t.size() < 2 * 1024 * 1024 - 200; ++i) t += lines[i % 6];
  return t;
}

void write(const std::string& path, const std::string& bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return;
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

// The data folder, OBS's log folder and a copy of every file for Python, made once.
const std::string& home() {
  // The initialiser runs on the first call; later calls return the same path without touching the
  // files.
  static const std::string dir = [] {
    // mkdtemp replaces the X characters in place, so the template must be a writable array.
    char tmpl[] = "/tmp/kv-report-bench-XXXXXX";
    std::string d = mkdtemp(tmpl) ? tmpl : "/tmp/kv-report-bench";
    // Both variables are set before data_dir() is called, so that a lookup based on them finds the
    // temporary folder.
    setenv("XDG_DATA_HOME", d.c_str(), 1);
    setenv("XDG_CONFIG_HOME", d.c_str(), 1);
    const std::string data = kvcore::data_dir();
    fs::create_directories(d + "/obs-studio/logs");
    fs::create_directories(d + "/files");
    const char* logs[] = {"receiver.log", "receiver.prev.log", "plugin.log", "plugin.prev.log"};
    for (int i = 0; i < 4; ++i) write(data + "/" + logs[i], log_text(i));
    write(d + "/obs-studio/logs/2026-01-01 10-00-00.txt", log_text(4));
    for (int i = 0; i < 2; ++i) {
      kvsupport::CrashDumpFacts facts;
      facts.signal = 11;
      facts.time_unix = static_cast<std::uint32_t>(kvcore::unix_seconds() - 60 * i);
      // The string starts at the full dump size to give the builder room, then is cut to the
      // length it returns.
      std::string dump(kvsupport::k_crash_dump_size, '\0');
      dump.resize(kvsupport::crash_dump_build(facts, reinterpret_cast<unsigned char*>(dump.data())));
      write(data + "/crash-receiver-2026010" + std::to_string(i + 1) + "-100000.dmp", dump);
    }
    for (const auto& e : fs::directory_iterator(data))
      if (e.is_regular_file()) fs::copy_file(e.path(), d + "/files/" + e.path().filename().string());
    // The OBS log lies outside the data folder, so the loop above does not reach it; it is copied
    // separately under a plain name.
    fs::copy_file(d + "/obs-studio/logs/2026-01-01 10-00-00.txt", d + "/files/obs.log");
    return d;
  }();
  return dir;
}

// Seconds Python needs for one archive, handed from the first benchmark to the second. Benchmarks
// run in registration order, so the Python one must stay registered first; 0 means no time was
// taken, and the ratio is then left out.
double g_python_s = 0;

void BM_python_zipfile(benchmark::State& state) {
  const std::string script = home() + "/bench.py";
  // The script reads the files before it starts its timer, so disk reads are excluded too, and
  // prints the mean seconds per archive.
  write(script,
        "import io, sys, time, zipfile, os\n"
        "os.chdir(sys.argv[1])\n"
        "data = [(n, open(n, 'rb').read()) for n in sorted(os.listdir('.'))]\n"
        "n = int(sys.argv[2]); t = time.perf_counter()\n"
        "for _ in range(n):\n"
        "    b = io.BytesIO()\n"
        "    with zipfile.ZipFile(b, 'w', zipfile.ZIP_STORED) as z:\n"
        "        for name, d in data: z.writestr(name, d)\n"
        "print((time.perf_counter() - t) / n)\n");
  double per = 0;
  for (auto _ : state) {
    std::FILE* p = popen(("/usr/bin/python3 " + script + " '" + home() + "/files' 10").c_str(), "r");
    if (!p || std::fscanf(p, "%lf", &per) != 1) state.SkipWithError("python3 did not run");
    if (p) pclose(p);
    state.SetIterationTime(per);
  }
  g_python_s = per;
  state.SetLabel("seven files, about 10.5 MB, stored");
}
// Manual time makes the value passed to SetIterationTime count, instead of the time spent starting
// the interpreter. Three iterations of ten archives each are run.
BENCHMARK(BM_python_zipfile)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_report_build_and_zip(benchmark::State& state) {
  // Called for its effect: the files and environment must exist even when a filter leaves out the
  // Python benchmark.
  home();
  kvrx::State rx;
  // The configuration points at a local object, so the pointer is cleared again before this
  // function returns.
  kvsupport::report_config().state = &rx;
  double total = 0;
  std::size_t size = 0;
  for (auto _ : state) {
    const auto t = std::chrono::steady_clock::now();
    std::vector<kvsupport::ReportEntry> entries;
    if (!kvsupport::report_build("0011223344556677", entries)) state.SkipWithError("report refused");
    std::string zip = kvsupport::zip_write(entries, kvsupport::k_zip_report_date, kvsupport::k_zip_report_time);
    benchmark::DoNotOptimize(zip.data());
    size = zip.size();
    // Timed by hand because the ratio needs the figure inside this function. The sum is taken
    // before the entries and the archive are destroyed, so freeing them is not in it.
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
  }
  const double per = total / static_cast<double>(state.iterations());
  // Above 1 the report is slower than Python: 30 ms against 10 ms would give 3.
  if (g_python_s > 0) state.counters["x_python_zipfile"] = per / g_python_s;
  state.counters["zip_bytes"] = static_cast<double>(size);
  state.SetLabel("per report; x_python_zipfile = report time / Python's");
  kvsupport::report_config().state = nullptr;
}
BENCHMARK(BM_report_build_and_zip)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
