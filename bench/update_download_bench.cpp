// The installer fetch: http_get of a 256 MiB file from a local HTTPS server (Python's, the same
// one the update tests use) into a file with SHA-256 on the way, next to `curl -o` of the same URL
// in the same run. Both are bound by the same server; the ratio says how many times curl's time the
// update fetch takes. MB/s are shown as the benchmark's bytes per second.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <string>

#include "bench/bench_ratio.h"
#include "platform/file.h"
#include "receiver/core/crypto.h"
#include "receiver/support/update_check.h"
#include "testing/child.h"
#include "testing/temp_dir.h"

namespace {

constexpr std::int64_t kSize = 256ll * 1024 * 1024;

struct Server {
  kvtest::TempDir pki, root, out;
  kvtest::Child* child = nullptr;
  std::string url;
  Server() {
    kvos::make_dirs(root.file("korvanel/download"));
    {
      std::ofstream f(root.file("korvanel/download/Korvanel-ZezoZU-Setup.exe"), std::ios::binary);
      std::string piece(1 << 20, '\0');
      for (std::size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<char>(i * 131 + 7);
      for (std::int64_t i = 0; i < kSize / static_cast<std::int64_t>(piece.size()); ++i) f << piece;
    }
    child = new kvtest::Child(
        {"/usr/bin/python3", kvtest::source_dir() + "/receiver/support/testdata/update_server.py", pki.path(), root.path()});
    const std::optional<std::string> line = child->read_line(60000);
    if (line && line->rfind("PORT ", 0) == 0)
      url = "https://127.0.0.1:" + line->substr(5) + "/korvanel/download/Korvanel-ZezoZU-Setup.exe";
    setenv("KORVANEL_TLS_CA", pki.file("ca.pem").c_str(), 1);
  }
  ~Server() { delete child; }
};

Server& server() {
  static Server* s = new Server;
  return *s;
}

void BM_HttpGetInstaller(benchmark::State& state) {
  Server& s = server();
  if (s.url.empty()) return state.SkipWithError("the HTTPS server did not start");
  for (auto _ : state) {
    const std::string path = s.out.file("x.exe");
    kvos::remove_file(path);
    kvos::OpenOptions o;
    o.write = true;
    o.create = kvos::Create::create_new;
    kvos::File f = kvos::File::open(path, o);
    kvcore::CngHash hash = kvcore::sha256_open_nothrow();
    std::atomic<std::int64_t> progress{0};
    std::string error;
    if (!kvsupport::http_get(s.url, nullptr, &f, kSize, &hash, &progress, error, 30000))
      return state.SkipWithError(error.c_str());
    f.close();
    benchmark::DoNotOptimize(kvcore::sha256_finish_hex_quiet(hash));
  }
  state.SetBytesProcessed(state.iterations() * kSize);
}
BENCHMARK(BM_HttpGetInstaller)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_CurlOutput(benchmark::State& state) {
  Server& s = server();
  if (s.url.empty()) return state.SkipWithError("the HTTPS server did not start");
  for (auto _ : state) {
    const std::string path = s.out.file("curl.exe");
    if (kvtest::run_program({"/usr/bin/curl", "-s", "--cacert", s.pki.file("ca.pem"), "-o", path, s.url}) != 0)
      return state.SkipWithError("curl failed");
  }
  state.SetBytesProcessed(state.iterations() * kSize);
}
BENCHMARK(BM_CurlOutput)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  return kvbench::run_with_ratios(argc, argv, {{"BM_HttpGetInstaller/iterations:3/real_time", "BM_CurlOutput/iterations:3/real_time"}});
}
