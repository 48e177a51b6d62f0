// The camera ring's per-picture costs: `write_frame` of a 1920x1080 picture into the shared ring,
// and `read_frame` of a new picture with the letterbox fit (1280x720 into 1920x1080 and back),
// each next to memcpy of the same bytes in the same run.
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_ratio.h"
#include "camera/ring/reader.h"
#include "receiver/bridge/camera_writer.h"

namespace {

using namespace kvvc;

struct Ring {
  Ring() {
    name = "Local\\kvbench-ring-" + std::to_string(getpid());
    lease.view = kvos::SharedMapping::create(name, kRingBytes, kvos::SharedMapping::IfLive::refuse);
    reader.view = kvos::SharedMapping::open(name, false, false);
    ring_header(lease.view.data())->epoch = 1;
    lease.epoch = 1;
  }
  std::string name;
  FrameWriterLease lease;
  FrameReader reader;
};

void BM_WriteFrame(benchmark::State& state) {
  Ring r;
  std::vector<std::uint8_t> pic(kSlotDataBytes, 77);
  for (auto _ : state) {
    const std::int64_t now = qpc_now_ns();
    benchmark::DoNotOptimize(r.lease.write_frame(now, 1920, 1080, pic.data(), 30, now));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kSlotDataBytes));
}
BENCHMARK(BM_WriteFrame);

void BM_ReadFrame(benchmark::State& state) {
  const int sw = static_cast<int>(state.range(0)), sh = static_cast<int>(state.range(1));
  const int dw = static_cast<int>(state.range(2)), dh = static_cast<int>(state.range(3));
  Ring r;
  std::vector<std::uint8_t> pic(static_cast<std::size_t>(sw) * sh * 3 / 2, 90);
  std::vector<std::uint8_t> dest(static_cast<std::size_t>(dw) * dh * 3 / 2);
  const std::int64_t t = qpc_now_ns();
  r.lease.write_frame(t, sw, sh, pic.data(), 30, t);
  bool ok = true;
  for (auto _ : state) {
    // Forgetting the last picture makes every call take the copy and fit of a new one.
    r.reader.last_sequence = 0;
    r.reader.last_frame_time_ns = 0;
    ok = r.reader.read_frame(true, dest.data(), Mode{dw, dh, 30}, t + 1, 0) && ok;
    benchmark::DoNotOptimize(dest.data());
  }
  if (!ok) state.SkipWithError("no picture");
}
BENCHMARK(BM_ReadFrame)->Args({1280, 720, 1920, 1080})->Args({1920, 1080, 1280, 720});

void BM_Memcpy(benchmark::State& state) { kvbench::memcpy_bytes(state); }
// A 1080p picture; and what a read moves: the 720p copy out of the ring plus the fitted picture
// and its copy to the caller (1382400 + 2 x 3110400), or the 1080p copy plus 2 x 1382400.
BENCHMARK(BM_Memcpy)->Arg(3110400)->Arg(7603200)->Arg(5875200);

}  // namespace

int main(int argc, char** argv) {
  return kvbench::run_with_ratios(argc, argv,
                                  {{"BM_WriteFrame", "BM_Memcpy/3110400"},
                                   {"BM_ReadFrame/1280/720/1920/1080", "BM_Memcpy/7603200"},
                                   {"BM_ReadFrame/1920/1080/1280/720", "BM_Memcpy/5875200"}});
}
