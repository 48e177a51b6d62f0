// How late a live picture reaches OBS's program through the plug-in's own SRT source (in the libobs
// test host, fed by the ffmpeg command line as the gaming PC), at the lowest SRT latency and at
// 180 ms, against the plain ffmpeg listener at the same latency in the same run. Each picture
// carries its number; the time it went on the wire is noted, and the time OBS's program first
// shows it (OBS's raw video at the canvas, 30 fps). libsrt hands a packet over only once the SRT
// latency has passed, so going from 20 to 180 ms should add those 160 ms once, the listener's own
// step: twice would be the latency counted again by the source's timeline. Beside the delay, the
// timeline's target (the port's extra buffer, whatever the SRT latency). Run it on an idle machine:
//   build/release/bench/srt_source_latency_bench
#include <benchmark/benchmark.h>
#include <obs.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "bench/bench_ratio.h"
#include "plugin/core/ctl_obs_commands.h"
#include "plugin/core/srt_shared.h"
#include "plugin/sources/srt_source.h"
#include "receiver/core/text.h"
#include "testing/feed_latency.h"
#include "testing/free_ports.h"
#include "testing/obs/obs_host.h"

namespace {

constexpr char kPass[] = "Abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJK";
constexpr double kSeconds = 8;

// The canvas of the test host is 640x360: the sender's picture fills it 1:1.
const kvtest::LatencyCase k_cases[] = {
    {"360p60-srt20", 640, 360, 60, true, false, 20},
    {"360p60-srt180", 640, 360, 60, true, false, 180},
};

struct Shown {
  std::mutex mu;
  std::map<int, std::int64_t> first;  // picture number -> when OBS's program first showed it
};

void on_video(void* param, video_data* frame) {
  const std::int64_t at = static_cast<std::int64_t>(kvcore::mono_ns());
  const int n = kvtest::strip_number(frame->data[0], static_cast<int>(frame->linesize[0]));
  auto* s = static_cast<Shown*>(param);
  std::lock_guard<std::mutex> lock(s->mu);
  s->first.emplace(n, at);
}

video_scale_info canvas_scale() {
  video_scale_info scale{};
  scale.format = VIDEO_FORMAT_NV12;
  scale.width = 640;
  scale.height = 360;
  scale.colorspace = VIDEO_CS_709;
  scale.range = VIDEO_RANGE_PARTIAL;
  return scale;
}

struct SourceMeasure {
  double wire_ms = -1, p99_ms = -1, target_ms = -1;
  long moves = 0;
  std::size_t pictures = 0;
  std::string failure;
};

kvtest::ObsHost* host() {
  static std::string why_not;
  static kvtest::ObsHost* h = [] {
    kvtest::ObsHost* got = kvtest::ObsHost::get(&why_not);
    if (got) {
      kvsources::register_srt_sources();
      kvplugin::srt_passphrase_store(kPass);
    }
    return got;
  }();
  return h;
}

SourceMeasure measure_source(const kvtest::LatencyCase& c) {
  SourceMeasure m;
  kvtest::ObsHost* h = host();
  if (!h) {
    m.failure = "no libobs test host";
    return m;
  }
  const int port = kvtest::free_loopback_ports(1)[0];
  const std::string p = std::to_string(port);
  obs_data_t* settings = obs_data_create();
  obs_data_set_int(settings, "port", port);
  obs_data_set_int(settings, "track", 0);
  obs_data_set_int(settings, "srt_latency_ms", c.srt_ms);
  obs_source_t* game = obs_source_create(kvsources::kSrtSourceId, "Korvanel Game", settings, nullptr);
  obs_data_release(settings);
  Shown shown;
  const video_scale_info scale = canvas_scale();
  obs_set_output_source(0, game);
  obs_add_raw_video_callback(&scale, on_video, &shown);
  if (!h->pump_until_log("SRT listener open on port " + p, 30000)) m.failure = "the source's listener did not open";
  std::vector<double> wire;
  if (m.failure.empty()) {
    kvtest::NumberedSender sender(c, "srt://127.0.0.1:" + p + "?mode=caller&passphrase=" + kPass +
                                         "&latency=" + std::to_string(c.srt_ms * 1000));
    if (!h->pump_until_log("gaming PC connected on port " + p, 30000)) m.failure = "the sender did not connect";
    // The timeline's warm-up and the first steady seconds, then the measured stretch.
    h->pump(4000);
    std::int64_t from = static_cast<std::int64_t>(kvcore::mono_ns());
    h->pump(static_cast<int>(kSeconds * 1000));
    std::lock_guard<std::mutex> lock(shown.mu);
    for (const auto& [n, at] : shown.first) {
      const std::int64_t sent = sender.sent_at(n);
      if (sent != 0 && at >= from) wire.push_back(static_cast<double>(at - sent) / 1e6);
    }
    kvplugin::HealthStats health;
    kvplugin::SrtShared& shared = kvplugin::srt_shared();
    std::lock_guard<std::mutex> rl(shared.receivers_lock);
    if (shared.receivers.size() == 1) {
      shared.receivers[0]->health(&health);
      m.target_ms = health.buffer_target_ms;
      m.moves = health.late_moves;
    }
  }
  obs_remove_raw_video_callback(on_video, &shown);
  obs_set_output_source(0, nullptr);
  obs_source_release(game);
  h->pump_until([] { return kvsources::srt_receiver_count() == 0; }, 10000);
  m.pictures = wire.size();
  m.wire_ms = kvtest::latency_median(wire);
  m.p99_ms = kvtest::latency_p99(wire);
  if (m.failure.empty() && wire.empty()) m.failure = "no picture reached OBS's program";
  return m;
}

void BM_SrtSourceToProgram(benchmark::State& state) {
  const kvtest::LatencyCase& c = k_cases[state.range(0)];
  // The host's first source of a process reaches OBS's program about 100 ms later than every later
  // one, at either latency, with the source's own figures unchanged: OBS's video thread of the
  // test host (a software renderer) falls behind once as it first draws a source. One feed is
  // spent on that before anything is measured.
  static const bool warmed = [] { return measure_source(k_cases[0]).failure.empty(); }();
  (void)warmed;
  const SourceMeasure m = measure_source(c);
  for (auto _ : state) {
    if (!m.failure.empty()) {
      state.SkipWithError(m.failure.c_str());
      break;
    }
    state.SetIterationTime(m.wire_ms / 1000.0);
  }
  state.counters["pictures"] = static_cast<double>(m.pictures);
  state.counters["p99_ms"] = m.p99_ms;
  state.counters["target_ms"] = m.target_ms;
  state.counters["moves"] = static_cast<double>(m.moves);
}

void BM_FfmpegListener(benchmark::State& state) {
  const kvtest::LatencyCase& c = k_cases[state.range(0)];
  const kvtest::LatencyMeasure m = kvtest::measure_listener_latency(c, kSeconds);
  for (auto _ : state) {
    if (!m.failure.empty() || m.pictures == 0) {
      state.SkipWithError(m.failure.empty() ? "no picture measured" : m.failure.c_str());
      break;
    }
    state.SetIterationTime(m.feed_ms / 1000.0);
  }
  state.counters["pictures"] = static_cast<double>(m.pictures);
  state.counters["p99_ms"] = m.feed_p99_ms;
}

void cases(benchmark::internal::Benchmark* b) {
  for (int i = 0; i < static_cast<int>(std::size(k_cases)); ++i) b->Arg(i);
  b->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_SrtSourceToProgram)->Apply(cases);
BENCHMARK(BM_FfmpegListener)->Apply(cases);

}  // namespace

int main(int argc, char** argv) {
  std::vector<kvbench::RatioPair> pairs;
  for (int i = 0; i < static_cast<int>(std::size(k_cases)); ++i) {
    std::printf("case %d: %s (SRT %d ms)\n", i, k_cases[i].name, k_cases[i].srt_ms);
    pairs.push_back({"BM_SrtSourceToProgram/" + std::to_string(i) + "/iterations:1/manual_time",
                     "BM_FfmpegListener/" + std::to_string(i) + "/iterations:1/manual_time"});
  }
  const int rc = kvbench::run_with_ratios(argc, argv, pairs);
  if (kvtest::ObsHost* h = host()) h->shutdown();
  return rc;
}
