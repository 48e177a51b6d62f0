// What one turn of the capture filter's pump costs at 1920x1080: a buffer from the standard
// allocator, the reader's copy of a new ring picture and its fit into the mode, the stamps and the
// delivery into a pin that only counts, next to memcpy of the 3,110,400 bytes of a 1080p picture,
// same run.
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_ratio.h"
#include "camera/ds/filter.h"
#include "receiver/bridge/camera_writer.h"

namespace {

using namespace kvmf;

// The far end of the graph: takes every sample and counts it.
class CountingPin final : public IMemInputPin {
 public:
  HRESULT QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (!(riid == IID_IUnknown) && !(riid == IID_IMemInputPin)) return E_NOINTERFACE;
    *out = this;
    return S_OK;
  }
  ULONG AddRef() override { return 2; }  // lives on the benchmark's stack
  ULONG Release() override { return 1; }
  HRESULT GetAllocator(IMemAllocator**) override { return E_NOTIMPL; }
  HRESULT NotifyAllocator(IMemAllocator*, BOOL) override { return S_OK; }
  HRESULT GetAllocatorRequirements(ALLOCATOR_PROPERTIES*) override { return E_NOTIMPL; }
  HRESULT Receive(IMediaSample*) override {
    ++received;
    return S_OK;
  }
  HRESULT ReceiveMultiple(IMediaSample**, LONG, LONG*) override { return E_NOTIMPL; }
  HRESULT ReceiveCanBlock() override { return S_FALSE; }
  std::atomic<long> received{0};
};

void BM_PumpTurn(benchmark::State& state) {
  using namespace kvvc;
  const std::string name = "Local\\kvbench-ds-" + std::to_string(getpid());
  FrameWriterLease lease;
  FrameReader reader;
  lease.view = kvos::SharedMapping::create(name, kRingBytes, kvos::SharedMapping::IfLive::refuse);
  reader.view = kvos::SharedMapping::open(name, false, false);
  ring_header(lease.view.data())->epoch = 1;
  lease.epoch = 1;
  ComPtr<IMemAllocator> allocator;
  ALLOCATOR_PROPERTIES want{2, 3'110'400, 1, 0}, got{};
  if (failed(CoCreateInstance(CLSID_MemoryAllocator, nullptr, CLSCTX_INPROC_SERVER, IID_IMemAllocator,
                              allocator.put_void())) ||
      failed(allocator->SetProperties(&want, &got)) || failed(allocator->Commit())) {
    state.SkipWithError("no allocator");
    return;
  }
  CountingPin pin;
  std::vector<std::uint8_t> pic(1920u * 1080u * 3 / 2, 90);
  ds::PumpState st;
  long delivered = 0;
  for (auto _ : state) {
    // A new picture for every turn (outside the timing), so each takes the copy and the fit.
    state.PauseTiming();
    const std::int64_t t = qpc_now_ns();
    lease.write_frame(t, 1920, 1080, pic.data(), 30, t);
    state.ResumeTiming();
    delivered += ds::pump_turn(reader, Mode{1920, 1080, 30}, 30, allocator.get(), &pin, nullptr, 0, &st) ? 1 : 0;
  }
  allocator->Decommit();
  if (delivered != pin.received.load() || reader.copies == 0) state.SkipWithError("no picture delivered");
}
BENCHMARK(BM_PumpTurn);

void BM_Memcpy(benchmark::State& state) { kvbench::memcpy_bytes(state); }
BENCHMARK(BM_Memcpy)->Arg(3110400);

}  // namespace

int main(int argc, char** argv) {
  return kvbench::run_with_ratios(argc, argv, {{"BM_PumpTurn", "BM_Memcpy/3110400"}});
}
