// The Gaming PC source's cost per picture: one reader pass that takes a new picture out of the
// feed block, holds it and hands it on (copy out of the block, copy into a hold entry), against a
// plain memcpy of the same bytes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "plugin/sources/feed_reader.h"
#include "receiver/bridge/rx_feed.h"
#include "receiver/core/text.h"
#include "testing/manual_clock.h"

namespace {

class NullSink final : public kvsources::MediaSink {
 public:
  void output_picture(const std::uint8_t* i420, int, int, std::int64_t) override { benchmark::DoNotOptimize(i420[0]); }
  void clear_picture() override {}
  void output_sound(const float*, std::uint32_t, std::uint32_t, std::int64_t) override {}
};

void BM_ReaderPicture(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  const std::string name = "KvBench-" + std::to_string(std::random_device{}());
  kvbridge::RxMapping main, aux;
  if (!kvbridge::create_feed_blocks(main, aux, name)) {
    state.SkipWithError("no feed block");
    return;
  }
  kvtest::ManualClock clock{kvcore::mono_ns()};
  const auto now = static_cast<std::int64_t>(clock.mono_ns());
  kvbridge::rx_write_heartbeat(main.header, now);
  std::vector<std::uint8_t> picture(static_cast<std::size_t>(w) * h * 3 / 2, 99);
  for (int s = 0; s < 3; ++s) kvbridge::rx_write_picture(main.header, false, picture.data(), w, h, now, 0, 60, 1);
  kvplugin::CueGuard guard;
  NullSink sink;
  kvsources::FeedReader::Options options;
  options.receiver_name = name;
  options.tick = [] { return std::int64_t{16'666'667}; };
  kvsources::FeedReader reader(options, sink, clock, guard);
  // Each of the 48 hold entries grows to the picture size once; the steady state is measured.
  for (int i = 0; i < 2 * kvsources::kHoldEntries; ++i) {
    kvbridge::rx_store(main.header->frame_counter, kvbridge::rx_load(main.header->frame_counter) + 1);
    reader.pass();
  }
  for (auto _ : state) {
    // A new picture in the next slot, without the cost of writing it.
    kvbridge::rx_store(main.header->frame_counter, kvbridge::rx_load(main.header->frame_counter) + 1);
    reader.pass();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(picture.size()));
}

void BM_Memcpy(benchmark::State& state) {
  const std::size_t bytes = static_cast<std::size_t>(state.range(0)) * static_cast<std::size_t>(state.range(1)) * 3 / 2;
  std::vector<std::uint8_t> from(bytes, 99), to(bytes);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), bytes);
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(bytes));
}

BENCHMARK(BM_ReaderPicture)->Args({1920, 1080})->Args({3840, 2160})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Memcpy)->Args({1920, 1080})->Args({3840, 2160})->Unit(benchmark::kMicrosecond);

}  // namespace
