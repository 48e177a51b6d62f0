// Decoding speed of recorded live streams with the receiver's main picture decoder threading
// against FFmpeg's automatic threads, in the same run: 1080p60 and 2160p60, H.264 and HEVC, one
// slice per picture and no B pictures, as a gaming PC's encoder sends them. The clips are made by
// the ffmpeg command line at the first run (kept in $KV_BENCH_CLIPS, else /tmp/kv-decode-bench).
// Each iteration decodes the whole clip; "pictures/s" is the decode rate, "held" the pictures the
// decoder kept back (a one-thread decode runs beside them as the floor). The last lines print
// chosen / automatic for each clip.
//
// 2160p60 must stay above 60 pictures/s on 8 cores:  taskset -c 0-7 build/release/bench/decode_bench
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/file.h"
#include "receiver/capture/decoder_setup.h"
#include "receiver/capture/ffmpeg.h"
#include "testing/decode_run.h"
#include "testing/live_receiver.h"

namespace {

struct ClipSpec {
  const char* name;
  int width, height;
  const char* codec;    // the command line's encoder
  const char* bitrate;  // typical for the size at 60 fps
};

const ClipSpec k_clips[] = {
    {"h264_1080p60", 1920, 1080, "libx264", "12M"},
    {"h264_2160p60", 3840, 2160, "libx264", "40M"},
    {"hevc_1080p60", 1920, 1080, "libx265", "8M"},
    {"hevc_2160p60", 3840, 2160, "libx265", "30M"},
};

std::string clip_folder() {
  const char* env = std::getenv("KV_BENCH_CLIPS");
  return env && *env ? env : "/tmp/kv-decode-bench";
}

bool make_clip(const ClipSpec& c, const std::string& path) {
  const std::string size = std::to_string(c.width) + "x" + std::to_string(c.height);
  std::vector<std::string> args = {"-f", "lavfi", "-i", "testsrc2=size=" + size + ":rate=60,noise=alls=10:allf=t",
                                   "-t", "2", "-pix_fmt", "yuv420p", "-c:v", c.codec, "-b:v", c.bitrate, "-maxrate",
                                   c.bitrate, "-bufsize", c.bitrate, "-g", "120", "-bf", "0"};
  if (std::string(c.codec) == "libx264") {
    args.insert(args.end(), {"-preset", "veryfast", "-tune", "zerolatency", "-x264-params", "sliced-threads=0"});
  } else {
    args.insert(args.end(), {"-preset", "ultrafast", "-x265-params", "wpp=0:slices=1:log-level=error"});
  }
  args.insert(args.end(), {"-f", "mpegts", path + ".part"});
  if (kvtest::run_ffmpeg(args, 600000) != 0) return false;
  return std::rename((path + ".part").c_str(), path.c_str()) == 0;
}

const kvtest::DecodeClip* clip(const ClipSpec& c) {
  static std::map<std::string, std::unique_ptr<kvtest::DecodeClip>> clips;
  auto it = clips.find(c.name);
  if (it != clips.end()) return it->second.get();
  const std::string folder = clip_folder();
  kvos::make_dirs(folder);
  const std::string path = folder + "/" + c.name + ".ts";
  kvos::FileInfo info;
  if (!kvos::path_info(path, true, &info) && !make_clip(c, path)) return nullptr;
  auto loaded = std::make_unique<kvtest::DecodeClip>(path);
  if (!loaded->ok()) return nullptr;
  return clips.emplace(c.name, std::move(loaded)).first->second.get();
}

bool ffmpeg_loaded() {
  static const bool ok = [] {
    if (!kvcapture::load_ffmpeg("")) return false;
    kvcapture::ffdecode().av_log_set_level(AV_LOG_QUIET);
    return true;
  }();
  return ok;
}

std::map<std::string, double> g_rates;  // "<clip>/<setting>" -> pictures per second

enum Setting { chosen_threads, automatic_threads, one_thread };
const char* const k_setting_names[] = {"chosen", "automatic", "one-thread"};

void decode(benchmark::State& st, const ClipSpec& spec, Setting setting) {
  if (!ffmpeg_loaded()) {
    st.SkipWithError("FFmpeg libraries not loadable");
    return;
  }
  const kvtest::DecodeClip* c = clip(spec);
  if (!c) {
    st.SkipWithError("the clip could not be made (ffmpeg with libx264 and libx265 is needed)");
    return;
  }
  using kvcapture::DecodeThreading;
  const kvcapture::DecoderThreads t = setting == chosen_threads ? kvtest::receiver_choice(*c, kvcapture::usable_cpus())
                                      : setting == automatic_threads
                                          ? kvcapture::DecoderThreads{DecodeThreading::frames, 0, false}
                                          : kvcapture::DecoderThreads{DecodeThreading::single, 1, false};
  std::int64_t pictures = 0;
  int held = 0;
  for (auto _ : st) {
    const kvtest::DecodeResult r = kvtest::decode_clip(*c, t);
    if (!r.ok) {
      st.SkipWithError("decoder did not open");
      return;
    }
    pictures += r.pictures;
    held = r.held;
  }
  char label[64];
  st.SetLabel(setting == automatic_threads ? "automatic threads" : kvcapture::threading_text(t, label, sizeof label));
  st.counters["pictures/s"] = benchmark::Counter(static_cast<double>(pictures), benchmark::Counter::kIsRate);
  st.counters["held"] = held;
  st.counters["cpus"] = kvcapture::usable_cpus();
}

void ratios(benchmark::State& st) {
  for (auto _ : st) {
  }
  std::printf("\nchosen / automatic threads, pictures per second (%d CPUs usable):\n", kvcapture::usable_cpus());
  for (const ClipSpec& c : k_clips) {
    const double a = g_rates[std::string(c.name) + "/chosen"], b = g_rates[std::string(c.name) + "/automatic"];
    if (a > 0 && b > 0) std::printf("  %-14s %8.1f / %8.1f = %.2f\n", c.name, a, b, a / b);
  }
}

// Google Benchmark gives the rate only to its reporter: keep it for the ratio lines.
class RateKeeper : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      const auto it = r.counters.find("pictures/s");
      if (it != r.counters.end() && r.run_type == Run::RT_Iteration) {
        // "decode/<clip>/<setting>/..." -> "<clip>/<setting>"
        const std::string name = r.benchmark_name();
        const std::size_t a = name.find('/'), b = name.find('/', a + 1), e = name.find('/', b + 1);
        if (a != std::string::npos && b != std::string::npos) g_rates[name.substr(a + 1, e - a - 1)] = it->second.value;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  for (const ClipSpec& c : k_clips) {
    for (const Setting s : {chosen_threads, automatic_threads, one_thread}) {
      benchmark::RegisterBenchmark((std::string("decode/") + c.name + "/" + k_setting_names[s]).c_str(),
                                   [&c, s](benchmark::State& st) { decode(st, c, s); })
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime()
          ->MinTime(2.0);
    }
  }
  benchmark::RegisterBenchmark("decode/ratios", ratios)->Iterations(1);
  benchmark::Initialize(&argc, argv);
  RateKeeper reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
