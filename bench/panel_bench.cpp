// Requests per second of a 100 KB static file through the panel's HTTP server (`kvhttp::Server`,
// with its thread per connection, parser, access check and file hook), sequentially and from 32
// clients at once, next to a bare loop that accepts, reads the head, writes the same bytes and
// closes, in the same run. Every request is a new loopback connection, as the panel's are.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/net.h"
#include "receiver/panel/http_server.h"

namespace {

constexpr std::size_t kFileSize = 100 * 1024;
constexpr int kParallel = 32;
constexpr int kPerClient = 10;

const std::string& file_body() {
  static const std::string body = [] {
    std::string b(kFileSize, 'x');
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>('a' + i % 26);
    return b;
  }();
  return body;
}

std::map<std::string, double>& rates() {
  static std::map<std::string, double> r;
  return r;
}

// One GET over a new connection; true when the whole reply came and the server closed.
bool fetch(std::uint16_t port, const std::string& request, std::size_t expect_at_least) {
  kvos::TcpSocket s = kvos::TcpSocket::connect(0x7F000001u, port, 5000);
  if (!s.valid()) return false;
  std::size_t sent = 0;
  while (sent < request.size()) {
    const std::int64_t n = s.send(request.data() + sent, request.size() - sent);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  std::size_t got = 0;
  char buf[65536];
  for (;;) {
    const std::int64_t n = s.recv(buf, sizeof buf);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got >= expect_at_least;
}

// The panel server with a file hook that serves the file from memory.
class PanelServer {
 public:
  PanelServer() {
    server.stop = &stop;
    server.file_hook = [](std::string_view path, std::string& body) {
      if (path != "/kv.js") return false;
      body = file_body();
      return true;
    };
    kvhttp::server_bind(server);
    thread = std::thread([this] { kvhttp::server_accept_loop(server); });
  }
  ~PanelServer() {
    stop = true;
    thread.join();
  }
  std::uint16_t port() const { return static_cast<std::uint16_t>(server.port); }

 private:
  std::atomic<bool> stop{false};
  kvhttp::Server server;
  std::thread thread;
};

// The baseline: one thread that accepts, reads until the blank line, writes a fixed reply, closes.
class BareServer {
 public:
  BareServer() {
    reply = "HTTP/1.1 200 OK\r\nContent-Type: text/javascript; charset=utf-8\r\nContent-Length: " +
            std::to_string(kFileSize) + "\r\nConnection: close\r\n\r\n" + file_body();
    listener = kvos::TcpSocket::create();
    listener.bind_listen(0x7F000001u, 0, kvhttp::kListenBacklog);  // the panel's own listen queue
    thread = std::thread([this] {
      while (!stop.load()) {
        kvos::TcpSocket c;
        if (listener.accept(200, &c, nullptr) != kvos::AcceptResult::accepted) continue;
        std::string head;
        char buf[8192];
        while (head.find("\r\n\r\n") == std::string::npos) {
          const std::int64_t n = c.recv(buf, sizeof buf);
          if (n <= 0) break;
          head.append(buf, static_cast<std::size_t>(n));
        }
        std::size_t sent = 0;
        while (sent < reply.size()) {
          const std::int64_t n = c.send(reply.data() + sent, reply.size() - sent);
          if (n <= 0) break;
          sent += static_cast<std::size_t>(n);
        }
      }
    });
  }
  ~BareServer() {
    stop = true;
    thread.join();
  }
  std::uint16_t port() const { return listener.local_port(); }

 private:
  std::atomic<bool> stop{false};
  std::string reply;
  kvos::TcpSocket listener;
  std::thread thread;
};

template <class ServerType>
void run(benchmark::State& state, const char* key, int clients) {
  ServerType server;
  const std::string request = "GET /kv.js HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) + "\r\n\r\n";
  const int per_iteration = clients == 1 ? 1 : clients * kPerClient;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (clients == 1) {
      if (!fetch(server.port(), request, kFileSize)) state.SkipWithError("a request failed");
      continue;
    }
    std::atomic<bool> ok{true};
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c)
      threads.emplace_back([&] {
        for (int i = 0; i < kPerClient; ++i)
          if (!fetch(server.port(), request, kFileSize)) ok = false;
      });
    for (auto& t : threads) t.join();
    if (!ok) state.SkipWithError("a request failed");
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double done = static_cast<double>(state.iterations()) * per_iteration;
  state.counters["req/s"] = benchmark::Counter(done / seconds);
  rates()[key] = done / seconds;
}

void BM_PanelSequential(benchmark::State& s) { run<PanelServer>(s, "panel 1", 1); }
void BM_BareSequential(benchmark::State& s) { run<BareServer>(s, "bare 1", 1); }
void BM_PanelParallel32(benchmark::State& s) { run<PanelServer>(s, "panel 32", kParallel); }
void BM_BareParallel32(benchmark::State& s) { run<BareServer>(s, "bare 32", kParallel); }

BENCHMARK(BM_PanelSequential)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_BareSequential)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_PanelParallel32)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_BareParallel32)->UseRealTime()->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  for (const char* n : {"1", "32"}) {
    const auto p = rates().find(std::string("panel ") + n), b = rates().find(std::string("bare ") + n);
    if (p != rates().end() && b != rates().end() && b->second > 0)
      std::printf("%s client(s): panel server %.0f req/s, bare loop %.0f req/s, ratio %.2f\n", n, p->second, b->second,
                  p->second / b->second);
  }
  benchmark::Shutdown();
  return 0;
}
