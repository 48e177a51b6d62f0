// The projector's per-frame draw decision (session check, target size, the 1:1 decision and the
// last-drawn bookkeeping under the state lock) on a scripted session, beside a bare lock/unlock
// pair of the same mutex type. Counts allocations per frame (there must be none).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <new>

#include "bench/bench_ratio.h"
#include "projector/core/requests.h"

namespace {

std::atomic<long> allocations{0};

class NoSessions final : public kvproj::SessionHost {
 public:
  bool session_start(const char*, const char*, const char*, std::string*) override { return false; }
  void session_stop() override {}
  void source_check(std::uint64_t) override {}
  void reap_threads(int) override {}
  void settings_save(const char*, const char*) override {}
  std::string settings_placement() override { return {}; }
  bool post_wake() override { return true; }
  void log_warning(const std::string&) override {}
};

// What projector_draw does for one frame of session n up to the render and after it.
bool frame(kvproj::ProjectorCore& core, std::uint64_t n, kvproj::Size canvas, kvproj::Size display) {
  std::int32_t kind = 0;
  bool has_window = false;
  {
    std::lock_guard<std::mutex> lock(core.state_lock());
    if (n != core.state().current) return false;
    kind = core.state().target.kind;
    has_window = true;
  }
  const kvproj::Size size = kind == kvproj::kProgram ? canvas : kvproj::Size{};
  const bool valid = kvproj::valid_size(size.w, size.h);
  kvproj::DrawDecision d;
  {
    std::lock_guard<std::mutex> lock(core.state_lock());
    if (n != core.state().current) return false;
    d = kvproj::draw_decide(core.state().draw, valid, has_window, size, display, 0);
  }
  if (!d.draw) return false;
  std::lock_guard<std::mutex> lock(core.state_lock());
  if (n == core.state().current) kvproj::draw_done(core.state().draw, size, display);
  return true;
}

void BM_ProjectorDrawDecision(benchmark::State& state) {
  NoSessions host;
  kvproj::ProjectorCore core(host);
  const kvproj::Size size{1920, 1080};
  {
    std::lock_guard<std::mutex> lock(core.state_lock());
    core.state().current = 1;
    kvproj::draw_reset(core.state().draw, size);
    kvproj::size_watch_apply(core.state().draw, {true, false, true, size});
  }
  const long before = allocations.load();
  std::int64_t drawn = 0;
  for (auto _ : state) drawn += frame(core, 1, size, size);
  const long allocs = allocations.load() - before;
  if (drawn != state.iterations()) state.SkipWithError("a frame was not drawn 1:1");
  state.counters["allocs_per_frame"] =
      benchmark::Counter(static_cast<double>(allocs) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_ProjectorDrawDecision);

void BM_MutexLockUnlock(benchmark::State& state) {
  std::mutex m;
  for (auto _ : state) {
    m.lock();
    benchmark::ClobberMemory();
    m.unlock();
  }
}
BENCHMARK(BM_MutexLockUnlock);

}  // namespace

// Every allocation of the program is counted; the replacements pair malloc with free, which GCC
// cannot see through the replaced operators.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

int main(int argc, char** argv) {
  return kvbench::run_with_ratios(argc, argv, {{"BM_ProjectorDrawDecision", "BM_MutexLockUnlock"}});
}
