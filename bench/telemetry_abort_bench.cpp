// How soon an aborted usage POST lets go: telemetry_post to a local HTTPS endpoint (Python's, the
// one the usage tests use) that reads the request and never answers, timed from the abort to the
// POST's return. The target is at most 10 ms; the baseline in the same run is a condition-variable
// wake-up of another thread, the least any hand-over between two threads costs on this machine.
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "bench/bench_ratio.h"
#include "receiver/support/telemetry.h"
#include "testing/child.h"
#include "testing/temp_dir.h"

namespace {

struct Endpoint {
  kvtest::TempDir pki;
  kvtest::Child* child = nullptr;
  kvtel::Endpoint where;
  Endpoint() {
    child = new kvtest::Child({"/usr/bin/python3", kvtest::source_dir() + "/receiver/support/testdata/telemetry_server.py",
                               pki.path(), "--statuses", "hang"});
    const std::optional<std::string> line = child->read_line(60000);
    if (line && line->rfind("PORT ", 0) == 0) {
      where.host = "127.0.0.1";
      where.port = std::stoi(line->substr(5));
      where.ca_file = pki.file("ca.pem");
    }
  }
  ~Endpoint() { delete child; }
};

// A static object, so its destructor ends the endpoint when the program ends.
Endpoint& endpoint() {
  static Endpoint e;
  return e;
}

void BM_AbortHangingPost(benchmark::State& state) {
  Endpoint& e = endpoint();
  if (e.where.host.empty()) return state.SkipWithError("the HTTPS endpoint did not start");
  for (auto _ : state) {
    kvtel::Abort abort;
    std::chrono::steady_clock::time_point returned;
    std::thread post([&] {
      kvtel::telemetry_post("{}", "Korvanel-Receiver/1.1.0", 10000, abort, e.where);
      returned = std::chrono::steady_clock::now();
    });
    // The endpoint prints the request once it has read it: from then on the POST waits for an answer.
    if (!e.child->read_line(30000)) {
      abort.set();
      post.join();
      return state.SkipWithError("the request never arrived");
    }
    const auto asked = std::chrono::steady_clock::now();
    abort.set();
    post.join();
    state.SetIterationTime(std::chrono::duration<double>(returned - asked).count());
  }
}
BENCHMARK(BM_AbortHangingPost)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(20);

void BM_ThreadWake(benchmark::State& state) {
  for (auto _ : state) {
    std::mutex m;
    std::condition_variable cv;
    bool go = false, waiting = false;
    std::chrono::steady_clock::time_point woke;
    std::thread t([&] {
      std::unique_lock<std::mutex> l(m);
      waiting = true;
      cv.notify_all();
      cv.wait(l, [&] { return go; });
      woke = std::chrono::steady_clock::now();
    });
    std::chrono::steady_clock::time_point asked;
    {
      std::unique_lock<std::mutex> l(m);
      cv.wait(l, [&] { return waiting; });
      go = true;
      asked = std::chrono::steady_clock::now();
    }
    cv.notify_all();
    t.join();
    state.SetIterationTime(std::chrono::duration<double>(woke - asked).count());
  }
}
BENCHMARK(BM_ThreadWake)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(20);

}  // namespace

int main(int argc, char** argv) {
  return kvbench::run_with_ratios(argc, argv, {{"BM_AbortHangingPost/iterations:20/manual_time",
                                                "BM_ThreadWake/iterations:20/manual_time"}});
}
