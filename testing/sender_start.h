#pragma once
// When the ffmpeg command line started sending a feed, from its progress reports
// ("-progress FILE -stats_period 0.02").
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <utility>

#include "receiver/core/text.h"

namespace kvtest {

// Follows ffmpeg's progress file of a feed at `rate` pictures a second. With -re, picture k (from 0)
// leaves the sender no earlier than start + k / rate, so every report "frame=K" seen at time t bounds the start from above by
// t - (K - 1) / rate; the lowest bound is within a few milliseconds of the real start.
class SenderStart {
 public:
  SenderStart(std::string path, int rate) : path_(std::move(path)), rate_(rate) {
    thread_ = std::thread([this] { run(); });
  }
  ~SenderStart() {
    stop_ = true;
    thread_.join();
  }
  // The sender's start in mono ns, or 0 when no picture was reported yet.
  std::int64_t start_ns() const { return best_.load(); }

 private:
  void run() {
    std::ifstream in;
    std::string partial;
    while (!stop_) {
      if (!in.is_open()) in.open(path_, std::ios::binary);
      if (in.is_open()) {
        char buf[4096];
        in.clear();
        while (in.read(buf, sizeof buf) || in.gcount() > 0) {
          partial.append(buf, static_cast<std::size_t>(in.gcount()));
          if (in.eof()) break;
        }
        const auto now = static_cast<std::int64_t>(kvcore::mono_ns());
        for (std::size_t nl; (nl = partial.find('\n')) != std::string::npos; partial.erase(0, nl + 1)) {
          if (partial.rfind("frame=", 0) != 0) continue;
          const long k = std::strtol(partial.c_str() + 6, nullptr, 10);
          if (k < 1) continue;
          const std::int64_t bound = now - (k - 1) * 1'000'000'000ll / rate_;
          const std::int64_t best = best_.load();
          if (best == 0 || bound < best) best_.store(bound);
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  std::string path_;
  int rate_;
  std::atomic<bool> stop_{false};
  std::atomic<std::int64_t> best_{0};
  std::thread thread_;
};

}  // namespace kvtest
