// The SRT source's packet loop (demux, CPU decode with its two frame threads, sender timeline,
// picture queue) over a recorded 1080p60 MPEG-TS clip, beside `ffmpeg -i <clip> -f null -` in the
// same run (FFmpeg's automatic threads, and two threads as the loop uses). The clip is made by the
// ffmpeg command line at the first run (kept in $KV_BENCH_CLIPS, else /tmp/kv-srt-loop-bench).
// "pictures/s" is the decode rate; the last lines print loop / ffmpeg.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench/bench_ratio.h"
#include "plugin/sources/srt_source.h"
#include "testing/live_receiver.h"

namespace {

constexpr int kSeconds = 10, kRate = 60;

const std::string& clip() {
  static const std::string path = [] {
    const char* dir = std::getenv("KV_BENCH_CLIPS");
    const std::string folder = dir && *dir ? dir : "/tmp/kv-srt-loop-bench";
    std::filesystem::create_directories(folder);
    const std::string file = folder + "/h264_1080p60_aac.ts";
    if (!std::filesystem::exists(file) &&
        kvtest::run_ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=60", "-f", "lavfi", "-i",
                            "sine=f=440:r=48000", "-map", "0", "-map", "1", "-t", std::to_string(kSeconds), "-c:v",
                            "libx264", "-preset", "veryfast", "-tune", "zerolatency", "-g", "60", "-b:v", "12M",
                            "-pix_fmt", "yuv420p", "-c:a", "aac", "-f", "mpegts", file},
                           300000) != 0)
      return std::string();
    return file;
  }();
  return path;
}

void BM_SrtPacketLoop(benchmark::State& state) {
  if (clip().empty()) {
    state.SkipWithError("the ffmpeg command line with libx264 is needed");
    return;
  }
  long pictures = 0;
  for (auto _ : state) {
    kvsources::SrtLoopFigures f;
    if (!kvsources::srt_packet_loop_file(clip(), &f)) {
      state.SkipWithError("the clip could not be read");
      return;
    }
    pictures += f.pictures;
  }
  state.counters["pictures/s"] = benchmark::Counter(static_cast<double>(pictures), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SrtPacketLoop)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void ffmpeg_null(benchmark::State& state, const char* threads) {
  if (clip().empty()) {
    state.SkipWithError("the ffmpeg command line with libx264 is needed");
    return;
  }
  for (auto _ : state) {
    std::vector<std::string> args = {"-i", clip(), "-f", "null", "-"};
    if (threads) args.insert(args.begin(), {"-threads", threads});
    if (kvtest::run_ffmpeg(args, 300000) != 0) {
      state.SkipWithError("ffmpeg failed");
      return;
    }
  }
  state.counters["pictures/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kSeconds * kRate, benchmark::Counter::kIsRate);
}
void BM_FfmpegNull(benchmark::State& state) { ffmpeg_null(state, nullptr); }
void BM_FfmpegNullTwoThreads(benchmark::State& state) { ffmpeg_null(state, "2"); }
BENCHMARK(BM_FfmpegNull)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_FfmpegNullTwoThreads)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  return kvbench::run_with_ratios(argc, argv,
                                  {{"BM_SrtPacketLoop/iterations:3/real_time", "BM_FfmpegNull/iterations:3/real_time"},
                                   {"BM_SrtPacketLoop/iterations:3/real_time",
                                    "BM_FfmpegNullTwoThreads/iterations:3/real_time"}});
}
