// The Gaming PC source's cost per picture: one reader pass that takes a new picture out of the
// feed block, holds it and hands it on, against plain copies of the same bytes: one memcpy into the
// same (cache-warm) buffer, one into a different buffer each time as the hold entries are (cold),
// and two copies, through a fixed buffer into the rotating ones.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "plugin/sources/feed_reader.h"
#include "receiver/bridge/rx_feed.h"
#include "receiver/core/text.h"
#include "bench/bench_ratio.h"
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

// The copies the reader cannot avoid: the three slots of the block in turn, into one of 48 buffers
// in turn (the hold entries), so that the destination is never in the cache; with `through`, first
// into one fixed buffer, as a reader with a picture buffer of its own does.
void rotating_copies(benchmark::State& state, bool through) {
  const std::size_t bytes = static_cast<std::size_t>(state.range(0)) * static_cast<std::size_t>(state.range(1)) * 3 / 2;
  std::vector<std::vector<std::uint8_t>> slots(3, std::vector<std::uint8_t>(bytes, 99));
  std::vector<std::vector<std::uint8_t>> entries(kvsources::kHoldEntries, std::vector<std::uint8_t>(bytes, 1));
  std::vector<std::uint8_t> buffer(bytes, 2);
  std::size_t n = 0;
  for (auto _ : state) {
    const std::uint8_t* from = slots[n % 3].data();
    std::uint8_t* to = entries[n % entries.size()].data();
    if (through) {
      std::memcpy(buffer.data(), from, bytes);
      benchmark::ClobberMemory();
      from = buffer.data();
    }
    std::memcpy(to, from, bytes);
    benchmark::DoNotOptimize(to);
    benchmark::ClobberMemory();
    ++n;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(bytes));
}
void BM_MemcpyCold(benchmark::State& state) { rotating_copies(state, false); }
void BM_TwoCopies(benchmark::State& state) { rotating_copies(state, true); }

BENCHMARK(BM_ReaderPicture)->Args({1920, 1080})->Args({3840, 2160})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Memcpy)->Args({1920, 1080})->Args({3840, 2160})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MemcpyCold)->Args({1920, 1080})->Args({3840, 2160})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TwoCopies)->Args({1920, 1080})->Args({3840, 2160})->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  std::vector<kvbench::RatioPair> pairs;
  for (const char* size : {"/1920/1080", "/3840/2160"})
    for (const char* baseline : {"BM_Memcpy", "BM_MemcpyCold", "BM_TwoCopies"})
      pairs.push_back({std::string("BM_ReaderPicture") + size, std::string(baseline) + size});
  return kvbench::run_with_ratios(argc, argv, pairs);
}
