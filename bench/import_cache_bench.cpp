// The local import's readiness check (the plain-file walk, a no-follow open, SHA-256 in 64 KiB
// blocks and the second examination) over 1 GiB of files, next to coreutils' sha256sum hashing the
// same files in the same run. Both read from the page cache once the files are written. Prints MB/s
// and the ratio of the times.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_ratio.h"
#include "platform/file.h"
#include "receiver/obsimport/import_paths.h"

namespace {

constexpr int k_files = 16;
constexpr std::size_t k_file_bytes = 64u << 20;  // 16 x 64 MiB = 1 GiB

struct Files {
  std::string folder;
  std::vector<std::string> names;
  Files() {
    folder = (std::filesystem::temp_directory_path() / ("kv-import-bench-" + std::to_string(kvos::current_process_id()))).string();
    std::filesystem::create_directories(folder);
    std::string block(1 << 20, '\0');
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 2654435761u) >> 13);
    for (int f = 0; f < k_files; ++f) {
      names.push_back(folder + "/media" + std::to_string(f) + ".mp4");
      std::ofstream out(names.back(), std::ios::binary);
      for (std::size_t m = 0; m < k_file_bytes / block.size(); ++m) {
        block[0] = static_cast<char>(m + f);
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
      }
    }
  }
  ~Files() { std::filesystem::remove_all(folder); }
};

const Files& files() {
  static const Files f;
  return f;
}

void BM_MediaReadiness(benchmark::State& state) {
  const Files& f = files();
  for (auto _ : state) {
    for (const std::string& name : f.names) {
      const kvobsimport::MediaReadiness r = kvobsimport::media_readiness(f.folder, name);
      if (r.state != "ready") state.SkipWithError("a file was not ready");
      benchmark::DoNotOptimize(r.sha256.data());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * k_files * static_cast<std::int64_t>(k_file_bytes));
}
BENCHMARK(BM_MediaReadiness)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Sha256sum(benchmark::State& state) {
  const Files& f = files();
  std::string command = "sha256sum";
  for (const std::string& name : f.names) command += " '" + name + "'";
  command += " > /dev/null";
  for (auto _ : state)
    if (std::system(command.c_str()) != 0) state.SkipWithError("sha256sum failed");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * k_files * static_cast<std::int64_t>(k_file_bytes));
}
BENCHMARK(BM_Sha256sum)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  files();
  return kvbench::run_with_ratios(argc, argv, {{"BM_MediaReadiness/real_time", "BM_Sha256sum/real_time"}});
}
