// The scene editor's picture of a collection: one snapshot of a 200-source, 20-scene collection
// (20 scenes of 10 items over 180 inputs) taken from libobs plus the comparison with the previous
// picture, as every request and state refresh does, against OBS's own way to write the same
// collection out: obs_save_sources and obs_data_get_json of it, in the same run. A whole checkpoint
// save is measured against the same baseline. An edit operation and its undo, each a whole change
// request, on a host without OBS and on the same collection in libobs, against the bare libobs
// calls of a move read back; one edit frame published against memcpy of its bytes; the edit
// frame's per-frame callback when no picture is due.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_ratio.h"
#include "plugin/editor/edit_frame.h"
#include "plugin/editor/edit_json.h"
#include "plugin/editor/editor.h"
#include "plugin/editor/editor_core.h"
#include "plugin/editor/meters.h"
#include "plugin/editor/obs_host.h"
#include "platform/file.h"
#include "plugin/core/obs_compat.h"
#include "testing/fake_edit_host.h"
#include "testing/manual_clock.h"
#include "testing/temp_dir.h"
#include "testing/obs/fake_frontend.h"
#include "testing/obs/obs_host.h"
#include "testing/obs/test_sources.h"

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

std::string member_of(const std::string& json, const char* key) {
  kvedit::EditJson v;
  if (!kvedit::json_read_whole(json, v) || !v.is_object()) return {};
  const kvedit::EditJson* m = v.find(key);
  return m ? m->text : std::string();
}

// An open session on a host whose first scene's first item is moved and put back: one edit.op and
// one edit.undo per iteration, each through the whole change request.
struct OpLoop {
  kvedit::Editor& editor;
  std::function<void()> advance;  // time moves on so that the rate limit never answers
  kvedit::RequestEnvelope env;
  std::string sid, key, rev, scene;
  std::int64_t item = 0;
  std::uint64_t seq = 0;

  bool open() {
    env.kid = "0123456789abcdef";
    env.gen = 1;
    env.grant = true;
    env.ggen = 1;
    env.name = "bench";
    const std::string o = kvedit::edit_dispatch(editor, env, "{\"t\":\"edit.open\",\"v\":1}");
    sid = member_of(o, "sid");
    key = member_of(o, "key");
    if (sid.empty() || editor.view.scenes.empty() || editor.view.scenes[0].items.empty()) {
      std::fprintf(stderr, "edit.open: %s\n", o.c_str());
      return false;
    }
    scene = editor.view.scenes[0].uuid;
    item = editor.view.scenes[0].items[0].id;
    rev = member_of(kvedit::edit_dispatch(editor, env, "{\"t\":\"edit.scene\",\"v\":1,\"sid\":\"" + sid +
                                                            "\",\"scene\":\"" + scene + "\"}"),
                    "rev");
    return !rev.empty();
  }
  bool step(bool undo) {
    advance();
    std::string body = "{\"t\":\"" + std::string(undo ? "edit.undo" : "edit.op") + "\",\"v\":1,\"sid\":\"" + sid +
                       "\",\"key\":\"" + key + "\",\"seq\":" + std::to_string(++seq) + ",\"base_rev\":\"" + rev + "\"";
    if (!undo)
      body += ",\"op\":{\"t\":\"item.transform\",\"scene\":\"" + scene + "\",\"item\":" + std::to_string(item) +
              ",\"pos\":{\"x\":" + std::to_string(seq % 500) + ",\"y\":7}}";
    const std::string a = kvedit::edit_dispatch(editor, env, body + "}");
    rev = member_of(a, "rev");
    return a.compare(0, 24, "{\"t\":\"edit.applied\",\"v\":") == 0;
  }
};

void BM_OpAndUndoFakeHost(benchmark::State& state) {
  kvtest::FakeEditHost host;
  kvedit::CollectionView& v = host.view;
  v.host_id = "0011223344556677";
  v.change_count = 1;
  v.base_w = 1920;
  v.base_h = 1080;
  for (int i = 0; i < 200; ++i) {
    kvedit::SourceRec s;
    char uuid[40];
    std::snprintf(uuid, sizeof uuid, "%08x-0000-4000-8000-%012x", i + 100, i + 100);
    s.uuid = uuid;
    s.name = "source " + std::to_string(i);
    s.id = "color_source_v3";
    v.sources.push_back(s);
  }
  for (int sc = 0; sc < 20; ++sc) {
    kvedit::SceneRec scene;
    char uuid[40];
    std::snprintf(uuid, sizeof uuid, "%08x-0000-4000-8000-%012x", sc + 1, sc + 1);
    scene.uuid = uuid;
    scene.name = "scene " + std::to_string(sc);
    for (int k = 0; k < 10; ++k) {
      kvedit::ItemRec it;
      it.id = k + 1;
      it.source = v.sources[static_cast<std::size_t>((sc * 9 + k) % 200)].uuid;
      scene.items.push_back(it);
    }
    v.scenes.push_back(scene);
  }
  v.program_scene = v.scenes[0].uuid;
  host.checkpoints.assign(1, "20261227-010000-00000001");
  kvedit::Editor editor(host);
  OpLoop loop{editor, [&host] { host.ms += 100; }};
  if (!loop.open()) {
    state.SkipWithError("no session");
    return;
  }
  for (auto _ : state) {
    if (!loop.step(false) || !loop.step(true)) {
      state.SkipWithError("a change was refused");
      return;
    }
  }
}

void BM_OpAndUndoObs(benchmark::State& state) {
  Collection& c = collection();
  if (!c.ok) {
    state.SkipWithError("no libobs host");
    return;
  }
  kvtest::ManualClock clock;
  kvedit_obs::ObsHost host(c.frontend, clock);
  kvedit::EditorEnv env{&clock};
  // The core gives the collection its host id; its block under names of this run's own.
  const std::string own = std::to_string(kvos::current_process_id());
  env.block_name = "Local\\KvBench-edit-" + own;
  env.wake_name = "Local\\KvBench-wake-" + own;
  kvedit::EditorCore core(host, env);
  host.attach(&core);
  core.start();
  core.loaded.store(true);
  kvtest::TempDir dir;
  host.set_checkpoint_folder(dir.file("edit-checkpoints"));
  kvedit::Editor editor(host);
  OpLoop loop{editor, [&clock] { clock.advance_ms(100); }};
  if (!loop.open()) {
    state.SkipWithError("no session");
    return;
  }
  for (auto _ : state) {
    if (!loop.step(false) || !loop.step(true)) {
      state.SkipWithError("a change was refused");
      return;
    }
  }
}

// What a move and its undo cost OBS itself: two positions set and read back.
void BM_BareSetPosGetInfo(benchmark::State& state) {
  Collection& c = collection();
  if (!c.ok) {
    state.SkipWithError("no libobs host");
    return;
  }
  obs_sceneitem_t* item = obs_scene_find_sceneitem_by_id(c.scenes[0], 1);
  if (!item) {
    state.SkipWithError("no item");
    return;
  }
  float x = 0;
  for (auto _ : state) {
    for (int i = 0; i < 2; ++i) {
      vec2 pos;
      vec2_set(&pos, x += 1.0f, 7.0f);
      obs_sceneitem_set_pos(item, &pos);
      obs_transform_info info;
      obs_sceneitem_get_info(item, &info);
      benchmark::DoNotOptimize(info.pos.x);
    }
  }
}

constexpr kvedit::FrameSize kFrame{640, 360};

void BM_FramePublish(benchmark::State& state) {
  auto block = std::make_unique<kvedit::EditFrameBlock>();
  std::vector<std::uint8_t> surface(static_cast<std::size_t>(kFrame.w) * kFrame.h * 4, 0x5a);
  std::uint32_t n = 0;
  for (auto _ : state) {
    kvedit::edit_frame_publish(*block, surface.data(), kFrame.w * 4, kFrame, 1, ++n, "00000001-0000-4000-8000-000000000001",
                               "0011223344556677.1.0");
    benchmark::ClobberMemory();
  }
}

void BM_MemcpyFrame(benchmark::State& state) {
  auto block = std::make_unique<kvedit::EditFrameBlock>();
  std::vector<std::uint8_t> surface(static_cast<std::size_t>(kFrame.w) * kFrame.h * 4, 0x5a);
  for (auto _ : state) {
    std::memcpy(block->pixels, surface.data(), surface.size());
    benchmark::ClobberMemory();
  }
}

// OBS's per-frame callback of the edit frame while pictures are off: the cost every rendered
// frame pays once a frame was shown.
void BM_FrameCallbackIdle(benchmark::State& state) {
  kvedit_obs::EditFrame frame("Local\\KvBench-frame-" + std::to_string(kvos::current_process_id()));
  if (!frame.show("00000000-0000-4000-8000-00000000dead", "1.1.1", false)) {
    state.SkipWithError("no frame block");
    return;
  }
  frame.off();  // the block stays, nothing is wanted
  for (auto _ : state) frame.render();
}

// 64 sound sources, 16 of them in the program scene: what one meters sampling walks.
struct SoundCollection {
  kvtest::FakeFrontend frontend;
  std::vector<obs_source_t*> inputs;
  obs_scene_t* program = nullptr;
  bool ok = false;
  SoundCollection() {
    std::string why;
    if (!kvtest::ObsHost::get(&why)) return;
    kvtest::register_test_sources();
    program = obs_scene_create("bench sound program");
    for (int i = 0; i < 64; ++i) {
      inputs.push_back(obs_source_create(kvtest::kTestAudioKind, ("bench sound " + std::to_string(i)).c_str(), nullptr,
                                         nullptr));
      if (i < 16) obs_scene_add(program, inputs.back());
    }
    frontend.set_scene(obs_scene_get_source(program));
    ok = true;
  }
};

SoundCollection& sound_collection() {
  static SoundCollection* c = new SoundCollection;
  return *c;
}

void BM_MetersSample64(benchmark::State& state) {
  SoundCollection& c = sound_collection();
  if (!c.ok) {
    state.SkipWithError("no libobs host");
    return;
  }
  kvtest::ManualClock clock;
  kvedit_obs::ObsHost host(c.frontend, clock);
  std::uint64_t now = 1'000'000'000;
  for (auto _ : state) {
    kvedit::MeterSnapshot fresh;
    host.meters_sample(fresh, now += 1'000'000, false);
    benchmark::DoNotOptimize(fresh.rows.data());
  }
  host.meters_release();
}

void BM_EnumSourcesPass(benchmark::State& state) {
  if (!sound_collection().ok) {
    state.SkipWithError("no libobs host");
    return;
  }
  for (auto _ : state) {
    int audio = 0;
    obs_enum_sources(
        [](void* p, obs_source_t* s) {
          *static_cast<int*>(p) += (obs_source_get_output_flags(s) & OBS_SOURCE_AUDIO) != 0;
          return true;
        },
        &audio);
    benchmark::DoNotOptimize(audio);
  }
}

// One 1,024-frame packet of 8 channels of float sound.
struct Packet {
  std::vector<float> samples = std::vector<float>(8 * 1024);
  const std::uint8_t* planes[8] = {};
  float peaks[8] = {};
  Packet() {
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = 0.5f * static_cast<float>(std::sin(i * 0.13));
    for (int p = 0; p < 8; ++p) {
      planes[p] = reinterpret_cast<const std::uint8_t*>(samples.data() + p * 1024);
      peaks[p] = -6.0f - static_cast<float>(p);
    }
  }
};

void BM_LevelAndMixCallbacks(benchmark::State& state) {
  Packet packet;
  kvedit::HeldLevel slot, mix;
  for (auto _ : state) {
    slot.raise(kvedit::meter_peak_level(packet.peaks));
    mix.raise(kvedit::mix_packet_level(packet.planes, 8, 1024));
    benchmark::DoNotOptimize(mix.peak_now.load());
  }
}

void BM_MaxAbsLoop(benchmark::State& state) {
  Packet packet;
  for (auto _ : state) {
    float m = 0.0f;
    for (float v : packet.samples) m = std::max(m, std::fabs(v));
    benchmark::DoNotOptimize(m);
  }
}

BENCHMARK(BM_SnapshotAndDiff)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OpAndUndoFakeHost)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OpAndUndoObs)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareSetPosGetInfo)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FramePublish)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MemcpyFrame)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FrameCallbackIdle);
BENCHMARK(BM_SaveCheckpoint)->Unit(benchmark::kMicrosecond)->Iterations(200);
BENCHMARK(BM_SaveSourcesJson)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MetersSample64)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EnumSourcesPass)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LevelAndMixCallbacks);
BENCHMARK(BM_MaxAbsLoop);

}  // namespace

int main(int argc, char** argv) {
  return kvbench::run_with_ratios(argc, argv, {{"BM_SnapshotAndDiff", "BM_SaveSourcesJson"},
                                                 {"BM_SaveCheckpoint/iterations:200", "BM_SaveSourcesJson"},
                                                 {"BM_OpAndUndoObs", "BM_BareSetPosGetInfo"},
                                                 {"BM_OpAndUndoFakeHost", "BM_BareSetPosGetInfo"},
                                                 {"BM_FramePublish", "BM_MemcpyFrame"},
                                                 {"BM_FrameCallbackIdle", "BM_MemcpyFrame"},
                                                 {"BM_MetersSample64", "BM_EnumSourcesPass"},
                                                 {"BM_LevelAndMixCallbacks", "BM_MaxAbsLoop"}});
}
