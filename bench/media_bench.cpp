// Cost of the picture path per picture (decode excluded) at 1080p and 2160p, against a plain
// memcpy of the same bytes into the same feed-block slot.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "receiver/bridge/rx_feed.h"
#include "receiver/capture/media_feed.h"
#include "receiver/capture/picture_path.h"
#include "receiver/core/text.h"
#include "receiver/link/rx_state.h"

extern "C" {
#include <libavutil/pixfmt.h>
}

namespace {

// Everything one picture needs, built before the timed loop. The feed holds raw pointers to the
// members state, config and rounds, so a Setup must stay where it was constructed: a copy or a
// move would leave the feed pointing into the old object.
struct Setup {
  // Allocating 64-bit words gives the block 8-byte alignment, and the trailing parentheses zero
  // it. Dividing by 8 covers the whole block only while kRxMainSize is a multiple of 8.
  std::unique_ptr<std::uint64_t[]> mem{new std::uint64_t[kvbridge::kRxMainSize / 8]()};
  kvbridge::RxBlock* main = reinterpret_cast<kvbridge::RxBlock*>(mem.get());
  kvrx::State state;
  kvcapture::MediaLoopConfig config;
  kvcapture::Feed feed;
  std::int32_t rounds = 0;
  std::int64_t start_ns = 0;
  std::vector<std::uint8_t> y, u, v;
  AVFrame frame{};
  AVStream stream{};
  Setup(int w, int h) {
    kvbridge::rx_block_init(main, false, static_cast<std::int64_t>(kvcore::mono_ns()));
    config.main = main;
    feed.state = &state;
    feed.config = &config;
    feed.round_counter = &rounds;
    kvcapture::clock_start(feed.clock, 200'000'000);
    // This instant is the origin of stream time: the clock receives it here, and picture_path
    // subtracts it to compute each pts.
    start_ns = static_cast<std::int64_t>(kvcore::mono_ns());
    kvcapture::clock_update(feed.clock, 0, 0, start_ns);
    feed.clock.warming = false;
    // A decoder's planes: rows padded to 64 bytes.
    const int ly = (w + 63) / 64 * 64, lc = (w / 2 + 63) / 64 * 64;
    // At width 1920 the luma rows need no padding (30 x 64), but the 960-byte chroma rows grow to
    // 1024. At 3840 neither is padded, so only the 1080p case has chroma strides wider than the
    // picture.
    y.assign(static_cast<std::size_t>(ly) * h, 90);
    u.assign(static_cast<std::size_t>(lc) * h / 2, 60);
    v.assign(u.size(), 200);
    frame.format = AV_PIX_FMT_YUV420P;
    frame.width = w;
    frame.height = h;
    // The frame borrows the vectors' memory and holds no buffer reference, so the vectors must
    // live as long as the frame is used.
    frame.data[0] = y.data();
    frame.data[1] = u.data();
    frame.data[2] = v.data();
    frame.linesize[0] = ly;
    frame.linesize[1] = frame.linesize[2] = lc;
    stream.time_base = AVRational{1, 90000};
    stream.avg_frame_rate = AVRational{60, 1};
  }
};

void picture_path(benchmark::State& st, int w, int h) {
  Setup s(w, h);
  std::int64_t pts = 0;
  for (auto _ : st) {
    // The stamp was computed in the pass before, and the first picture gets 0. With the 1/90000
    // time base, 1 ms is 1,000,000 ns x 9e-5 = 90 ticks.
    s.frame.pts = s.frame.best_effort_timestamp = pts;
    // Stream time runs with the local clock, as from a live sender: no picture is early or late.
    pts = static_cast<std::int64_t>(static_cast<double>(static_cast<std::int64_t>(kvcore::mono_ns()) - s.start_ns) * 9e-5);
    kvcapture::main_picture(s.feed, &s.frame, &s.stream);
  }
  // A dropped picture costs less than a written one and would flatter the result. The run
  // therefore fails when fewer than nine tenths arrive, for example 899 of 1000.
  const std::int64_t written = kvbridge::rx_load(s.main->frame_counter);
  if (written < static_cast<std::int64_t>(st.iterations()) * 9 / 10) st.SkipWithError("pictures were dropped");
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations()) * w * h * 3 / 2);
}

// The copy cycles through slots 1, 2, 0 of a block set up the same way. For 1080p each pass moves
// 1920 x 1080 x 3 / 2 = 3,110,400 bytes.
void plain_memcpy(benchmark::State& st, int w, int h) {
  Setup s(w, h);
  const std::size_t bytes = static_cast<std::size_t>(w) * h * 3 / 2;
  std::vector<std::uint8_t> src(bytes, 90);
  int slot = 0;
  for (auto _ : st) {
    slot = (slot + 1) % 3;
    std::memcpy(kvbridge::rx_picture_slot(s.main, false, slot), src.data(), bytes);
    // Nothing reads the slot afterwards, so this keeps the compiler from dropping the copy.
    benchmark::ClobberMemory();
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations()) * static_cast<std::int64_t>(bytes));
}

BENCHMARK_CAPTURE(picture_path, p1080, 1920, 1080)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(plain_memcpy, p1080, 1920, 1080)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(picture_path, p2160, 3840, 2160)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(plain_memcpy, p2160, 3840, 2160)->Unit(benchmark::kMicrosecond);

}  // namespace
