// The playback mixer's work for 10 ms of sound: eight full sources (480 frames in blocks of 256,
// anchored, lanes at gain 1, the limiter on), next to a plain loop adding the same eight stereo
// float arrays in the same run.
#include <cmath>
#include <cstdint>
#include <vector>

#include "bench/bench_ratio.h"
#include "receiver/output/playback_mixer.h"

namespace {

constexpr int kSources = 8;
constexpr std::int64_t kCapacity = 96000;
constexpr int kFrames = 480;

struct Rings {
  Rings() {
    for (int s = 0; s < kSources; ++s) {
      frames[s].resize(static_cast<std::size_t>(kCapacity) * 2);
      for (std::int64_t i = 0; i < kCapacity * 2; ++i)
        frames[s][static_cast<std::size_t>(i)] = 0.1f * std::sin(0.001f * static_cast<float>(i * (s + 1)));
      count[s] = kCapacity;
      position[s] = 50000;
      time_ns[s] = 1'000'000'000'000;
    }
  }
  std::vector<float> frames[kSources];
  std::int64_t count[kSources], position[kSources], time_ns[kSources];
};

void BM_MixBlock(benchmark::State& state) {
  static Rings rings;
  kvoutput::PlaybackMixer m;
  m.init();
  for (int s = 0; s < kSources; ++s)
    m.set_slot(s, {rings.frames[s].data(), kCapacity, &rings.count[s], &rings.time_ns[s], &rings.position[s]});
  // Timeline position where every ring's frame 40000 plays.
  const std::int64_t base = 1'000'000'000'000LL * 48000 / 1'000'000'000 - 10000;
  std::vector<float> out(2 * 512);
  for (auto _ : state) {
    for (int done = 0; done < kFrames; done += kvoutput::kPlaybackBlockFrames) {
      kvoutput::playback_mix_block(m, base + done, kvoutput::kPlaybackBlockFrames, out.data());
      benchmark::DoNotOptimize(out.data());
    }
  }
}
BENCHMARK(BM_MixBlock)->Unit(benchmark::kMicrosecond);

void BM_PlainAdd(benchmark::State& state) {
  static Rings rings;
  std::vector<float> out(2 * 512);
  for (auto _ : state) {
    for (int done = 0; done < kFrames; done += kvoutput::kPlaybackBlockFrames) {
      const auto n = static_cast<std::size_t>(kvoutput::kPlaybackBlockFrames) * 2;
      for (std::size_t k = 0; k < n; ++k) out[k] = 0;
      for (int s = 0; s < kSources; ++s) {
        const float* src = rings.frames[s].data() + 2 * (40000 + done);
        for (std::size_t k = 0; k < n; ++k) out[k] += src[k];
      }
      benchmark::DoNotOptimize(out.data());
    }
  }
}
BENCHMARK(BM_PlainAdd)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) { return kvbench::run_with_ratios(argc, argv, {{"BM_MixBlock", "BM_PlainAdd"}}); }
