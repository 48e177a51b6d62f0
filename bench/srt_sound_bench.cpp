// Costs of the plug-in's SRT path per second of sound and per packet. The sound resampler, set up as
// the SRT source sets it up (output at the stream's own rate, following a timeline rate of
// 1.0001), runs beside libswresample with its default filter, told to stretch the same stream by the
// same drift (compensation), on the same samples: one stereo track, and six. The sender timeline's
// two calls per packet run beside a copy of one SRT packet's payload.
#include <benchmark/benchmark.h>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "bench/bench_ratio.h"
#include "plugin/sources/srt_sound.h"
#include "plugin/sources/srt_timeline.h"
#include "receiver/timing/resampler.h"

namespace {

constexpr int k_rate = 48000;
constexpr int k_block = 1024;
constexpr double k_drift = 1.0001;
constexpr int k_blocks_per_second = (k_rate + k_block - 1) / k_block;

std::vector<float> tone() {
  std::vector<float> v(k_block);
  for (int i = 0; i < k_block; ++i) v[i] = static_cast<float>(0.5 * std::sin(i * 0.05));
  return v;
}

// One second per iteration for each of `tracks` stereo tracks: 1,024-sample frames written with the
// local time the timeline gives, read in pulls of up to 4,096 until nothing more comes.
void resampler_seconds(benchmark::State& state, int tracks) {
  std::vector<kvcapture::Resampler> rs(static_cast<std::size_t>(tracks));
  for (auto& r : rs)
    if (kvcapture::resampler_init(r, 2, k_rate, k_rate) != 0) {
      state.SkipWithError("init failed");
      return;
    }
  const std::vector<float> a = tone(), b = tone();
  const float* in[2] = {a.data(), b.data()};
  std::vector<float> oa(kvsources::k_srt_pull_max), ob(kvsources::k_srt_pull_max);
  float* out[2] = {oa.data(), ob.data()};
  const double period = 1e9 * k_drift / k_rate;
  const std::int64_t t0 = 1'000'000'000'000;
  std::int64_t block = 0, produced = 0;
  for (auto _ : state) {
    for (int k = 0; k < k_blocks_per_second; ++k, ++block) {
      const std::int64_t t = t0 + std::llround(static_cast<double>(block) * k_block * period);
      for (auto& r : rs) {
        kvcapture::resampler_write(r, in, k_block, t, k_drift);
        std::int64_t first = 0;
        for (int got; (got = kvcapture::resampler_read(r, out, kvsources::k_srt_pull_max, first)) > 0;) {
          benchmark::DoNotOptimize(oa[0]);
          produced += got;
        }
      }
    }
  }
  state.counters["out/iteration"] = static_cast<double>(produced) / static_cast<double>(state.iterations());
  for (auto& r : rs) kvcapture::resampler_free(r);
}

// The same through libswresample: default filter, planar float stereo at 48 kHz in and out,
// stretched by the drift each second.
void swr_seconds(benchmark::State& state, int tracks) {
  std::vector<SwrContext*> ctx(static_cast<std::size_t>(tracks), nullptr);
  AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
  for (auto& swr : ctx) {
    if (swr_alloc_set_opts2(&swr, &stereo, AV_SAMPLE_FMT_FLTP, k_rate, &stereo, AV_SAMPLE_FMT_FLTP, k_rate, 0,
                            nullptr) < 0) {
      state.SkipWithError("no swr context");
      return;
    }
    // Equal rates would skip the resampling engine; compensation needs it.
    av_opt_set_int(swr, "flags", SWR_FLAG_RESAMPLE, 0);
    if (swr_init(swr) < 0) {
      state.SkipWithError("swr init failed");
      return;
    }
  }
  const std::vector<float> a = tone(), b = tone();
  const std::uint8_t* in[2] = {reinterpret_cast<const std::uint8_t*>(a.data()),
                               reinterpret_cast<const std::uint8_t*>(b.data())};
  std::vector<float> oa(kvsources::k_srt_pull_max), ob(kvsources::k_srt_pull_max);
  std::uint8_t* out[2] = {reinterpret_cast<std::uint8_t*>(oa.data()), reinterpret_cast<std::uint8_t*>(ob.data())};
  // Stretching by the drift: each second of input becomes 1.0001 s of output.
  const int delta = static_cast<int>(std::lround((k_drift - 1.0) * k_rate));
  std::int64_t produced = 0;
  for (auto _ : state) {
    for (auto* swr : ctx)
      if (swr_set_compensation(swr, delta, k_rate) < 0) {
        state.SkipWithError("no compensation");
        break;
      }
    for (int k = 0; k < k_blocks_per_second; ++k) {
      for (auto* swr : ctx) {
        int got = swr_convert(swr, out, kvsources::k_srt_pull_max, in, k_block);
        while (got > 0) {
          benchmark::DoNotOptimize(oa[0]);
          produced += got;
          got = swr_get_out_samples(swr, 0) >= kvsources::k_srt_pull_max
                    ? swr_convert(swr, out, kvsources::k_srt_pull_max, nullptr, 0)
                    : 0;
        }
      }
    }
  }
  state.counters["out/iteration"] = static_cast<double>(produced) / static_cast<double>(state.iterations());
  for (auto*& swr : ctx) swr_free(&swr);
}

void BM_SrtResamplerStereoSecond(benchmark::State& state) { resampler_seconds(state, 1); }
void BM_SrtResamplerSixTracksSecond(benchmark::State& state) { resampler_seconds(state, 6); }
void BM_SwrDefaultStereoSecond(benchmark::State& state) { swr_seconds(state, 1); }
void BM_SwrDefaultSixTracksSecond(benchmark::State& state) { swr_seconds(state, 6); }
BENCHMARK(BM_SrtResamplerStereoSecond)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SwrDefaultStereoSecond)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SrtResamplerSixTracksSecond)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SwrDefaultSixTracksSecond)->Unit(benchmark::kMicrosecond);

// A locked timeline fed a 60 fps video stream and one 48 kHz sound track, with a little jitter.
struct Feed {
  kvsources::SrtTimeline timeline{100'000'000};
  std::int64_t n = 0;
  std::uint32_t seed = 1;
  struct Packet {
    int track;
    std::int64_t sender, now;
  };
  Packet next() {
    // Three pictures for every sound frame, roughly the ratio of 60 fps to 46.9 frames a second.
    const bool sound = n % 4 == 3;
    const std::int64_t send = 1'000'000'000'000 + n * 12'500'000;
    const std::int64_t sender = 5'000'000'000 + std::llround(static_cast<double>(n * 12'500'000) * 1.00005);
    seed = seed * 1664525u + 1013904223u;
    ++n;
    return {sound ? 1 : 0, sender, send + 20'000'000 + (seed >> 12) % 3'000'000};
  }
  bool lock() {
    for (int i = 0; i < 80 * 40 && !timeline.locked(); ++i) {
      const Packet p = next();
      timeline.timeline_step(p.track, p.sender, p.now);
    }
    return timeline.locked();
  }
};

void BM_TimelineStep(benchmark::State& state) {
  Feed f;
  if (!f.lock()) state.SkipWithError("timeline did not lock");
  for (auto _ : state) {
    const Feed::Packet p = f.next();
    benchmark::DoNotOptimize(f.timeline.timeline_step(p.track, p.sender, p.now));
  }
  state.SetLabel("one packet; the once-a-second drift fit spread over them");
}
BENCHMARK(BM_TimelineStep);

void BM_TimelineToLocal(benchmark::State& state) {
  Feed f;
  if (!f.lock()) state.SkipWithError("timeline did not lock");
  const Feed::Packet p = f.next();
  f.timeline.timeline_step(p.track, p.sender, p.now);
  // Frames of the same stream, each decoded the same time ahead of its output (the timeline is not
  // stepped here, so its rate stays as it is).
  const double rate = f.timeline.rate();
  std::int64_t i = 0;
  for (auto _ : state) {
    ++i;
    const double span = static_cast<double>(i) * 12'500'000 * 1.00005;
    benchmark::DoNotOptimize(f.timeline.timeline_to_local(p.sender + std::llround(span), p.now + std::llround(span * rate)));
  }
  state.SetLabel("one decoded frame");
}
BENCHMARK(BM_TimelineToLocal);

// The baseline of the per-packet figures: copying one SRT packet's payload (7 TS packets).
void BM_MemcpySrtPacket(benchmark::State& state) {
  std::vector<char> a(1316, 1), b(1316);
  for (auto _ : state) {
    std::memcpy(b.data(), a.data(), a.size());
    benchmark::DoNotOptimize(b.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_MemcpySrtPacket);

}  // namespace

int main(int argc, char** argv) {
  return kvbench::run_with_ratios(argc, argv,
                                  {{"BM_SrtResamplerStereoSecond", "BM_SwrDefaultStereoSecond"},
                                   {"BM_SrtResamplerSixTracksSecond", "BM_SwrDefaultSixTracksSecond"},
                                   {"BM_TimelineStep", "BM_MemcpySrtPacket"},
                                   {"BM_TimelineToLocal", "BM_MemcpySrtPacket"}});
}
