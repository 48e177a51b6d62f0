// What one camera sample costs: a 1920x1080 sample of a new ring picture (the reader's copy out of
// the ring, the fit into the mode, the sample's buffer) and a 1920x1080 slate sample (one copy of
// the cached slate), each next to memcpy of the 3,110,400 bytes of a 1080p picture, same run.
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_ratio.h"
#include "camera/mf/source.h"
#include "receiver/bridge/camera_writer.h"

namespace {

using namespace kvvc;

void BM_PictureSample(benchmark::State& state) {
  const std::string name = "Local\\kvbench-src-" + std::to_string(getpid());
  FrameWriterLease lease;
  FrameReader reader;
  lease.view = kvos::SharedMapping::create(name, kRingBytes, kvos::SharedMapping::IfLive::refuse);
  reader.view = kvos::SharedMapping::open(name, false, false);
  ring_header(lease.view.data())->epoch = 1;
  lease.epoch = 1;
  std::vector<std::uint8_t> pic(1920u * 1080u * 3 / 2, 90);
  std::int64_t last = 0;
  bool ok = true;
  for (auto _ : state) {
    // A new picture for every sample (outside the timing), so each takes the copy and the fit.
    state.PauseTiming();
    const std::int64_t t = qpc_now_ns();
    lease.write_frame(t, 1920, 1080, pic.data(), 30, t);
    state.ResumeTiming();
    kvmf::ComPtr<kvmf::IMFSample> s;
    ok = kvvc::mf::make_camera_sample(reader, true, Mode{1920, 1080, 30}, 30, &last, s.put()) == kvmf::S_OK && ok;
    benchmark::DoNotOptimize(s.get());
  }
  if (!ok || reader.copies == 0) state.SkipWithError("no picture");
}
BENCHMARK(BM_PictureSample);

void BM_SlateSample(benchmark::State& state) {
  FrameReader reader;
  reader.next_attempt_ns = INT64_MAX;  // no broker to ask: the slate at once
  std::int64_t last = 0;
  for (auto _ : state) {
    kvmf::ComPtr<kvmf::IMFSample> s;
    kvvc::mf::make_camera_sample(reader, true, Mode{1920, 1080, 30}, 30, &last, s.put());
    benchmark::DoNotOptimize(s.get());
  }
}
BENCHMARK(BM_SlateSample);

void BM_Memcpy(benchmark::State& state) { kvbench::memcpy_bytes(state); }
BENCHMARK(BM_Memcpy)->Arg(3110400);

}  // namespace

int main(int argc, char** argv) {
  return kvbench::run_with_ratios(argc, argv,
                                  {{"BM_PictureSample", "BM_Memcpy/3110400"}, {"BM_SlateSample", "BM_Memcpy/3110400"}});
}
