// The local import's whole transfer of 1 GiB of files (1 to 100 MB each): the sending side
// (obs_import_send reading each file in 32 KiB chunks, base64), the receiving side's step function
// (staging, SHA-256 of each completed blob) and the apply (every blob checked again, copied into the
// import folder, renamed into place), next to `cp -r` of the same files in the same run. Both read
// from the page cache once the files are written. Prints MB/s and the ratio of the times.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_ratio.h"
#include "platform/file.h"
#include "receiver/app/local_import.h"
#include "receiver/app/request_channel.h"
#include "receiver/core/crypto.h"
#include "receiver/obsimport/import_step.h"

namespace {

namespace fs = std::filesystem;
using kvobsimport::Json;

// MB per file: 1 GiB in all.
const std::vector<int> k_sizes_mb = {100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 1, 3, 20};

struct Files {
  std::string folder;
  std::vector<std::string> names;
  std::uint64_t bytes = 0;
  kvobsimport::ImportBundle bundle;
  Files() {
    folder = (fs::temp_directory_path() / ("kv-import-transfer-bench-" + std::to_string(kvos::current_process_id()))).string();
    fs::create_directories(folder + "/src");
    std::string block(1 << 20, '\0');
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 2654435761u) >> 13);
    Json entries = kvobsimport::RewriteContext::empty_array();
    for (std::size_t f = 0; f < k_sizes_mb.size(); ++f) {
      names.push_back(folder + "/src/media" + std::to_string(f) + ".mp4");
      std::string whole;
      for (int m = 0; m < k_sizes_mb[f]; ++m) {
        block[0] = static_cast<char>(m);
        block[1] = static_cast<char>(f);
        whole += block;
      }
      std::ofstream(names.back(), std::ios::binary).write(whole.data(), static_cast<std::streamsize>(whole.size()));
      bytes += whole.size();
      const std::string sha = kvcore::sha256_hex(whole);
      Json e = kvobsimport::json_make_object();
      e.set("cache_path", kvobsimport::json_make_string("korvanel-cache/" + sha + ".mp4"));
      e.set("status", kvobsimport::json_make_string("ready"));
      e.set("sha256", kvobsimport::json_make_string(sha));
      e.set("size", kvobsimport::json_make_number_u64(whole.size()));
      e.set("references", kvobsimport::RewriteContext::empty_array());
      entries.values.push_back(std::move(e));
      bundle.blobs.push_back({sha, whole.size()});
      bundle.files.push_back(names.back());
    }
    Json manifest = kvobsimport::json_make_object();
    manifest.set("version", kvobsimport::json_make_number("1"));
    manifest.set("files", std::move(entries));
    bundle.collection = R"({"name":"Bench","sources":[]})";
    bundle.manifest = manifest.to_string();
    bundle.blobs.insert(bundle.blobs.begin(), {{kvcore::sha256_hex(bundle.collection), bundle.collection.size()},
                                               {kvcore::sha256_hex(bundle.manifest), bundle.manifest.size()}});
  }
  ~Files() { fs::remove_all(folder); }
};

Files& files() {
  static Files f;
  return f;
}

void BM_ImportTransfer(benchmark::State& state) {
  Files& f = files();
  const std::string import_dir = f.folder + "/obs-import";
  kvrx::channel().import_dir = import_dir;
  int run = 0;
  for (auto _ : state) {
    char id[33];
    std::snprintf(id, sizeof id, "%032x", ++run);
    f.bundle.transfer_id = id;
    const std::string folder = kvrx::obs_import_dir();
    const kvobsimport::ImportStepFunction local_import_step = [folder](Json m) {
      return kvrx::local_import_receive(std::move(m), folder);
    };
    if (!kvobsimport::obs_import_send(local_import_step, f.bundle)) state.SkipWithError("the import was not applied");
    state.PauseTiming();
    fs::remove_all(import_dir);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.bytes));
}
BENCHMARK(BM_ImportTransfer)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

void BM_CpR(benchmark::State& state) {
  Files& f = files();
  const std::string command = "cp -r '" + f.folder + "/src' '" + f.folder + "/copy'";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("cp failed");
    state.PauseTiming();
    fs::remove_all(f.folder + "/copy");
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.bytes));
}
BENCHMARK(BM_CpR)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace

int main(int argc, char** argv) {
  files();
  return kvbench::run_with_ratios(argc, argv, {{"BM_ImportTransfer/iterations:2/real_time", "BM_CpR/iterations:2/real_time"}});
}
