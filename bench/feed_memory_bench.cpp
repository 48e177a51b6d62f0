// Whether one receiver process stays flat in memory over many feeds in a row: the real Korvanel,
// paired once, fed by the ffmpeg command line over SRT again and again (connect, a stretch of
// 1080p60 with sound, disconnect). It reports the receiver's resident memory after the 10th feed
// and after the last; the goal is that the two lie within 5 MB. Beside it, as a baseline in the
// same run, the peak memory of the plain ffmpeg command line decoding the same feed once.
//   build/release/bench/feed_memory_bench            (100 feeds of 10 s: about 25 minutes)
//   KV_FEEDS=30 KV_FEED_SECONDS=3 KV_FEED_SIZE=3840x2160 build/release/bench/feed_memory_bench
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "testing/child.h"
#include "testing/live_receiver.h"
#include "testing/temp_dir.h"

namespace {

int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && std::atoi(v) > 0 ? std::atoi(v) : fallback;
}

// 1080p60 unless KV_FEED_SIZE says another size (e.g. 3840x2160).
kvtest::SenderOptions feed_options() {
  kvtest::SenderOptions o;
  if (const char* size = std::getenv("KV_FEED_SIZE")) std::sscanf(size, "%dx%d", &o.width, &o.height);
  return o;
}

// A /proc/<pid>/status figure in kB; -1 when it cannot be read.
long long status_kb(int pid, const char* field) {
  const std::string status = kvtest::read_file("/proc/" + std::to_string(pid) + "/status");
  const std::size_t at = status.find(field);
  return at == std::string::npos ? -1 : std::atoll(status.c_str() + at + std::string(field).size());
}

void BM_ReceiverMemoryOverFeeds(benchmark::State& state) {
  const int feeds = env_int("KV_FEEDS", 100);
  const int seconds = env_int("KV_FEED_SECONDS", 10);
  kvtest::TempDir dir;
  kvtest::SenderOptions o = feed_options();
  o.input_file = dir.file("feed.ts");
  if (!kvtest::make_feed_file(o.input_file, o, seconds)) {
    state.SkipWithError("the ffmpeg command line with libx264 is needed");
    return;
  }
  kvtest::LiveReceiver rx("memory");
  if (!rx.start_ready_for_feed()) {
    state.SkipWithError("the receiver did not start or pair");
    return;
  }
  long long after_10th = -1, after_last = -1;
  for (auto _ : state) {
    for (int i = 1; i <= feeds; ++i) {
      kvtest::FfmpegSender sender(rx.srt_url(), o);
      if (!rx.wait_for("arriving", 30000, i) || !sender.sent_all(seconds * 1000 + 60000) ||
          !rx.wait_for("Sender stopped or link lost", 60000, i)) {
        state.SkipWithError(("feed " + std::to_string(i) + " did not come and go").c_str());
        return;
      }
      const long long rss = status_kb(rx.pid(), "VmRSS:");
      if (i == 10) after_10th = rss;
      if (i == feeds) after_last = rss;
      std::fprintf(stderr, "feed %d: VmRSS %lld kB\n", i, rss);
    }
  }
  state.counters["rss_10th_MB"] = after_10th / 1024.0;
  state.counters["rss_last_MB"] = after_last / 1024.0;
  state.counters["growth_MB"] = (after_last - after_10th) / 1024.0;
  state.counters["peak_MB"] = status_kb(rx.pid(), "VmHWM:") / 1024.0;
}

void BM_FfmpegDecodesTheFeedOnce(benchmark::State& state) {
  const int seconds = env_int("KV_FEED_SECONDS", 10);
  kvtest::TempDir dir;
  const kvtest::SenderOptions o = feed_options();
  const std::string feed = dir.file("feed.ts");
  if (!kvtest::make_feed_file(feed, o, seconds)) {
    state.SkipWithError("the ffmpeg command line with libx264 is needed");
    return;
  }
  long long peak = -1;
  for (auto _ : state) {
    // The command line reports its own peak (maxrss) with -benchmark, into its report file.
    const std::string report = dir.file("ffmpeg-report.log");
    kvtest::Child ffmpeg({"/usr/bin/ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "quiet", "-benchmark", "-i", feed,
                          "-f", "null", "-"},
                         {"FFREPORT=file=" + report + ":level=32"});
    ffmpeg.wait(120000);
    const std::string text = kvtest::read_file(report);
    if (const std::size_t at = text.find("maxrss="); at != std::string::npos) peak = std::atoll(text.c_str() + at + 7);
  }
  state.counters["peak_MB"] = peak / 1024.0;
}

BENCHMARK(BM_ReceiverMemoryOverFeeds)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_FfmpegDecodesTheFeedOnce)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
