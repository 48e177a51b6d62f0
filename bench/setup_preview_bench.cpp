// The setup preview's two passes over a bundle's collection of 16 MiB (20,000 sources, the size the
// import accepts): the preparation (secrets, settings not carried, local media settings) and the
// preview (names, media relinks, capture replacement, device and type checks), next to
// nlohmann::json visiting every member of the same document once, in the same run. The ratio of
// the times is printed at the end.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "bench/bench_ratio.h"
#include "receiver/obsimport/setup_collection.h"
#include "receiver/obsimport/setup_preview.h"

#ifdef KV_BENCH_NLOHMANN
#include <nlohmann/json.hpp>
#endif

namespace {

constexpr int k_sources = 20000;

// Sources as the gaming PC's OBS saves them: image, browser, camera, game capture and text sources
// with filters, hotkeys and a long text each, so that 20,000 fill about 16 MiB.
const std::string& collection_text() {
  static const std::string text = [] {
    std::string t = "{\"name\":\"Bench\",\"current_scene\":\"Source 0\",\"DesktopAudioDevice1\":{\"name\":\"Desktop\","
                    "\"id\":\"wasapi_output_capture\",\"settings\":{\"device_id\":\"default\"}},\"sources\":[";
    const std::string pad(370, 'p');
    const char* kinds[] = {"image_source", "browser_source", "dshow_input", "game_capture", "text_gdiplus_v3"};
    for (int i = 0; i < k_sources; ++i) {
      if (i) t += ',';
      const std::string n = std::to_string(i);
      t += "{\"name\":\"Source " + n + "\",\"uuid\":\"u-" + n + "\",\"id\":\"" + kinds[i % 5] + "\",\"versioned_id\":\"" +
           kinds[i % 5] + "\",\"settings\":{\"file\":\"C:\\\\Media\\\\m" + std::to_string(i % 100) +
           ".png\",\"url\":\"https://example.com/o?id=" + n + "\",\"video_device_id\":\"cam " + n +
           "\",\"text\":\"" + pad + "\",\"stream_key\":\"live_abcdefghijklmnopqrstuv\"},\"muted\":false,"
           "\"hotkeys\":{\"libobs.mute\":[{\"key\":\"OBS_KEY_M\"}]},\"filters\":[{\"name\":\"Key " + n +
           "\",\"id\":\"chroma_key_filter\",\"versioned_id\":\"chroma_key_filter_v2\",\"settings\":{\"key_color\":65280}}]}";
    }
    t += "]}";
    return t;
  }();
  return text;
}

kvobsimport::SetupManifest manifest() {
  kvobsimport::SetupManifest m;
  for (int i = 0; i < 100; ++i)
    m.media.push_back({"C:\\Media\\m" + std::to_string(i) + ".png", "media/m" + std::to_string(i) + ".png", 1, false, false});
  return m;
}

void BM_PrepareAndPreview(benchmark::State& state) {
  const kvobsimport::Json parsed = kvobsimport::json_parse(collection_text());
  const kvobsimport::SetupManifest m = manifest();
  kvobsimport::ObsInventory inventory;
  inventory.media_folder = "/stage/media";
  inventory.video_devices = {{"/dev/video0"}, true};
  for (auto _ : state) {
    state.PauseTiming();
    kvobsimport::Json copy = parsed;
    state.ResumeTiming();
    benchmark::DoNotOptimize(kvobsimport::setup_collection_prepare(copy));
    benchmark::DoNotOptimize(kvobsimport::preview_collection(m, std::move(copy), {}, inventory));
  }
}
BENCHMARK(BM_PrepareAndPreview)->Unit(benchmark::kMillisecond);

#ifdef KV_BENCH_NLOHMANN
std::size_t visit(const nlohmann::json& v) {
  std::size_t n = 1;
  if (v.is_object())
    for (auto it = v.begin(); it != v.end(); ++it) n += it.key().size() + visit(it.value());
  else if (v.is_array())
    for (const auto& e : v) n += visit(e);
  else if (v.is_string())
    n += v.get_ref<const std::string&>().size();
  return n;
}

void BM_NlohmannVisit(benchmark::State& state) {
  const nlohmann::json doc = nlohmann::json::parse(collection_text());
  for (auto _ : state) benchmark::DoNotOptimize(visit(doc));
}
BENCHMARK(BM_NlohmannVisit)->Unit(benchmark::kMillisecond);
#endif

}  // namespace

int main(int argc, char** argv) {
  std::printf("collection: %zu bytes, %d sources\n", collection_text().size(), k_sources);
  return kvbench::run_with_ratios(argc, argv, {{"BM_PrepareAndPreview", "BM_NlohmannVisit"}});
}
