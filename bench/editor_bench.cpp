// The scene editor's picture of a collection: one snapshot of a 200-source, 20-scene collection
// (20 scenes of 10 items over 180 inputs) taken from libobs plus the comparison with the previous
// picture, as every request and state refresh does, against OBS's own way to write the same
// collection out: obs_save_sources and obs_data_get_json of it, in the same run. A whole checkpoint
// save is measured against the same baseline.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench/bench_ratio.h"
#include "plugin/editor/editor.h"
#include "plugin/editor/editor_core.h"
#include "plugin/editor/obs_host.h"
#include "platform/file.h"
#include "testing/manual_clock.h"
#include "testing/temp_dir.h"
#include "testing/obs/fake_frontend.h"
#include "testing/obs/obs_host.h"

namespace {

struct Collection {
  kvtest::FakeFrontend frontend;
  std::vector<obs_source_t*> inputs;
  std::vector<obs_scene_t*> scenes;
  bool ok = false;

  Collection() {
    std::string why;
    if (!kvtest::ObsHost::get(&why)) {
      std::fprintf(stderr, "no libobs host: %s\n", why.c_str());
      return;
    }
    const char* ids[] = {"color_source_v3", "text_ft2_source_v2", "image_source", "browser_source"};
    for (int i = 0; i < 180; ++i) {
      const std::string name = "bench input " + std::to_string(i);
      inputs.push_back(obs_source_create(ids[i % 4], name.c_str(), nullptr, nullptr));
    }
    for (int s = 0; s < 20; ++s) {
      const std::string name = "bench scene " + std::to_string(s);
      obs_scene_t* scene = obs_scene_create(name.c_str());
      for (int k = 0; k < 10; ++k) obs_scene_add(scene, inputs[static_cast<std::size_t>((s * 9 + k) % 180)]);
      scenes.push_back(scene);
      frontend.scene_list.push_back(obs_scene_get_source(scene));
    }
    frontend.set_scene(obs_scene_get_source(scenes[0]));
    ok = true;
  }
};

Collection& collection() {
  static Collection* c = new Collection;  // libobs keeps the sources until it shuts down
  return *c;
}

void BM_SnapshotAndDiff(benchmark::State& state) {
  Collection& c = collection();
  if (!c.ok) {
    state.SkipWithError("no libobs host");
    return;
  }
  kvtest::ManualClock clock;
  kvedit_obs::ObsHost host(c.frontend, clock);
  kvedit::EditorCore core(host, kvedit::EditorEnv{&clock});
  host.attach(&core);
  core.loaded.store(true);
  kvedit::CollectionView previous, view;
  if (!host.snapshot(previous) || previous.scenes.size() != 20 || previous.sources.size() < 180) {
    state.SkipWithError("snapshot incomplete");
    return;
  }
  std::vector<std::string> keys;
  for (auto _ : state) {
    host.snapshot(view);
    keys.clear();
    benchmark::DoNotOptimize(kvedit::view_diff(previous, view, keys));
  }
}

void BM_SaveSourcesJson(benchmark::State& state) {
  if (!collection().ok) {
    state.SkipWithError("no libobs host");
    return;
  }
  for (auto _ : state) {
    obs_data_array_t* sources = obs_save_sources();
    obs_data_t* data = obs_data_create();
    obs_data_set_array(data, "sources", sources);
    benchmark::DoNotOptimize(obs_data_get_json(data));
    obs_data_release(data);
    obs_data_array_release(sources);
  }
}

// One whole checkpoint of the collection: its snapshot, both saved arrays with their uuids, the
// shape test, the JSON text, the hash and the two files written, flushed and read back.
void BM_SaveCheckpoint(benchmark::State& state) {
  Collection& c = collection();
  if (!c.ok) {
    state.SkipWithError("no libobs host");
    return;
  }
  kvtest::ManualClock clock;
  kvedit_obs::ObsHost host(c.frontend, clock);
  kvedit::EditorCore core(host, kvedit::EditorEnv{&clock});
  host.attach(&core);
  core.loaded.store(true);
  kvtest::TempDir dir;
  host.set_checkpoint_folder(dir.file("edit-checkpoints"));
  std::string name;
  for (auto _ : state) {
    if (!host.save_checkpoint(name)) {
      state.SkipWithError("the save failed");
      return;
    }
    state.PauseTiming();  // the folder stays one checkpoint deep
    kvos::remove_file(dir.file("edit-checkpoints/" + name + ".json"));
    kvos::remove_file(dir.file("edit-checkpoints/" + name + ".info"));
    state.ResumeTiming();
  }
}

BENCHMARK(BM_SnapshotAndDiff)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SaveCheckpoint)->Unit(benchmark::kMicrosecond)->Iterations(200);
BENCHMARK(BM_SaveSourcesJson)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  return kvbench::run_with_ratios(argc, argv, {{"BM_SnapshotAndDiff", "BM_SaveSourcesJson"},
                                                 {"BM_SaveCheckpoint/iterations:200", "BM_SaveSourcesJson"}});
}
