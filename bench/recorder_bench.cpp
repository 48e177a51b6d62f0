// Throughput of the recorder: a feed pushed through the capture object into the recorder thread,
// reordered and muxed into Matroska on disk, in megabytes of packets a second.
#include <benchmark/benchmark.h>

#include <memory>

#include "platform/clock.h"
#include "platform/file.h"
#include "receiver/capture/disk_space.h"
#include "receiver/capture/recorder.h"
#include "receiver/capture/testdata/recording_fixtures.h"
#include "receiver/core/files.h"
#include "testing/temp_dir.h"

namespace {

using kvcapture::Capture;
using kvcapture::testing::Feed;

struct Fixture {
  kvtest::TempDir dir;
  kvcapture::FF ff;
  std::unique_ptr<Feed> feed;
  bool ok = false;
  Fixture() {
    if (!kvcapture::load_ffmpeg("")) return;
    kvcapture::ffdecode().av_log_set_level(AV_LOG_QUIET);
    ff = kvcapture::load_mux_table();
    // 4 s of 720p at 30 pictures a second with hard-to-compress pictures, key every second.
    if (!kvcapture::testing::make_media(
            {{kvcapture::testing::sender_feed_args(4, 30, 30, "1280x720", true), dir.file("feed.ts")}})) {
      return;
    }
    feed = std::make_unique<Feed>(ff, dir.file("feed.ts"));
    ok = feed->session() && feed->size() > 0;
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_RecorderMuxToDisk(benchmark::State& state) {
  Fixture& f = fixture();
  if (!f.ok) {
    state.SkipWithError("fixture could not be made");
    return;
  }
  const std::string folder = f.dir.file("Capture");
  for (auto _ : state) {
    {
      Capture c;
      kvcapture::recorder_start(c, f.ff, folder);
      c.set_session(f.feed->session());
      c.record_start(60, kvcapture::k_free_unknown);
      f.feed->push(c);
      c.record_stop();
      for (;;) {
        const auto s = c.snapshot();
        if (!s.recording && !s.finishing) break;
        kvos::sleep_ms(1);
      }
    }
    state.PauseTiming();
    for (const auto& e : kvcore::list_files(folder, "recording-*")) kvos::remove_file(folder + "/" + e.name);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.feed->bytes()));
  state.SetLabel(std::to_string(f.feed->size()) + " packets, " + std::to_string(f.feed->bytes() / 1024) +
                 " KiB a run");
}
BENCHMARK(BM_RecorderMuxToDisk)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
