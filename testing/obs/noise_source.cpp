/*
 * Plays noise into libobs from one thread per source, and registers the source kinds and a bare
 * streaming service. The create callback reads the settings and starts the thread, which sends 10
 * ms blocks until the destroy callback stops it. Sources share `noise_music_on`, which gates those
 * created with "music".
 */
#include "testing/obs/noise_source.h"

#include "testing/obs/tone_source.h"

#include <util/platform.h>

#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace kvtest {

std::atomic<bool> noise_music_on{false};

namespace {

// Bursts of noise in 50 ms blocks whose loudness follows a seeded pattern on OBS's clock, so two
// sources of one seed carry the same sound.
struct Noise {
  obs_source_t* source = nullptr;
  std::atomic<unsigned> seed{1};
  std::atomic<bool> follows_music{false};
  std::atomic<float> level{1.0f};
  std::atomic<bool> stop{false};
  std::thread thread;
};

// Hashes the 50 ms slot number with the seed and lets the lowest bit choose loud or quiet. Times 0
// to 49,999,999 ns fall in slot 0, and 50,000,000 starts slot 1.
float burst_level(std::uint64_t ns, unsigned seed) {
  std::uint32_t h = static_cast<std::uint32_t>(ns / 50'000'000ull) * 2654435761u ^ seed * 40503u;
  h ^= h >> 15;
  h *= 2246822519u;
  h ^= h >> 13;
  return (h & 1u) ? 0.4f : 0.03f;
}

void play(Noise* n) {
  constexpr int kBlock = 480;
  std::vector<float> samples(kBlock);
  std::uint32_t random = 12345;
  std::uint64_t next = os_gettime_ns();
  while (!n->stop.load()) {
    const bool on = !n->follows_music.load() || noise_music_on.load();
    for (int i = 0; i < kBlock; ++i) {
      random = random * 1664525u + 1013904223u;
      const float white = static_cast<float>(random >> 8) / 8388608.0f - 1.0f;
      const std::uint64_t at = next + static_cast<std::uint64_t>(i) * 1'000'000'000ull / 48000;
      samples[static_cast<std::size_t>(i)] = on ? white * burst_level(at, n->seed.load()) * n->level.load() : 0.0f;
    }
    output_stereo_block(n->source, samples.data(), kBlock, next);
    // 480 samples at 48000 Hz last 10 ms. Stepping the planned time, not rereading the clock,
    // keeps sleep delays from piling up.
    next += 10'000'000ull;
    os_sleepto_ns(next);
  }
}

}  // namespace

void register_noise_kinds(std::initializer_list<const char*> ids) {
  static std::mutex lock;
  static std::set<std::string> done;
  std::lock_guard<std::mutex> hold(lock);
  for (const char* id : ids) {
    if (!done.insert(id).second || obs_source_get_display_name(id)) continue;
    obs_source_info info{};
    info.id = id;
    info.type = OBS_SOURCE_TYPE_INPUT;
    info.output_flags = OBS_SOURCE_AUDIO;
    info.get_name = [](void*) { return "test noise"; };
    info.create = [](obs_data_t* settings, obs_source_t* source) -> void* {
      auto* n = new Noise;
      n->source = source;
      n->seed = static_cast<unsigned>(obs_data_get_int(settings, "seed"));
      n->follows_music = obs_data_get_bool(settings, "music");
      // An absent level would read as 0 and mute the source, so the field's default of 1 is kept
      // instead.
      if (obs_data_has_user_value(settings, "level")) n->level = static_cast<float>(obs_data_get_double(settings, "level"));
      n->thread = std::thread(play, n);
      return n;
    };
    info.destroy = [](void* data) {
      auto* n = static_cast<Noise*>(data);
      // The thread uses `n` and its source, so it must end before `n` is deleted; it checks the
      // flag once per block.
      n->stop = true;
      n->thread.join();
      delete n;
    };
    obs_register_source(&info);
  }
  if (done.insert("rtmp_common service").second) {
    obs_service_info service{};
    service.id = "rtmp_common";
    service.get_name = [](void*) { return "test platform"; };
    service.create = [](obs_data_t*, obs_service_t* s) -> void* { return s; };
    service.destroy = [](void*) {};
    obs_register_service(&service);
  }
}

}  // namespace kvtest
