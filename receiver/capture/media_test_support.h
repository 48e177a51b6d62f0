#pragma once
// Test support for the media loop: feed blocks in plain memory, FFmpeg loaded once, captured log
// lines, a feed ready for the picture and sound paths.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/net.h"
#include "receiver/bridge/rx_feed.h"
#include "receiver/capture/ffmpeg.h"
#include "receiver/capture/media_feed.h"
#include "receiver/core/log.h"
#include "receiver/core/text.h"
#include "receiver/link/rx_state.h"
#include "testing/free_ports.h"

namespace kvcapture::testing {

// Both feed blocks in ordinary memory with fresh headers.
struct TestBlocks {
  std::unique_ptr<std::uint64_t[]> main_mem{new std::uint64_t[kvbridge::kRxMainSize / 8]()};
  std::unique_ptr<std::uint64_t[]> aux_mem{new std::uint64_t[kvbridge::kRxAuxSize / 8]()};
  kvbridge::RxBlock* main = reinterpret_cast<kvbridge::RxBlock*>(main_mem.get());
  kvbridge::RxBlock* aux = reinterpret_cast<kvbridge::RxBlock*>(aux_mem.get());
  TestBlocks() {
    const auto now = static_cast<std::int64_t>(kvcore::mono_ns());
    kvbridge::rx_block_init(main, false, now);
    kvbridge::rx_block_init(aux, true, now);
  }
};

inline bool ffmpeg_ready() {
  static const bool ok = [] {
    if (!load_ffmpeg("")) return false;
    ffdecode().av_log_set_level(AV_LOG_QUIET);
    ffdecode().avformat_network_init();
    return true;
  }();
  return ok;
}

// Every log line while alive.
class LogCapture {
 public:
  LogCapture() {
    kvlog::set_sink([this](bool, std::string_view text) {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.emplace_back(text);
    });
  }
  ~LogCapture() { kvlog::set_sink({}); }
  int count(const std::string& needle) {
    std::lock_guard<std::mutex> lock(mutex_);
    int n = 0;
    for (const std::string& l : lines_) n += l.find(needle) != std::string::npos;
    return n;
  }
  // Waits up to ms for `count(needle) >= n`.
  bool wait_for(const std::string& needle, int n, int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      if (count(needle) >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return count(needle) >= n;
  }
  std::string all() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string s;
    for (const std::string& l : lines_) s += l;
    return s;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// A loopback port that was free a moment ago.
inline int free_port() { return kvtest::free_loopback_ports(1)[0]; }

// A feed whose clock is anchored and past its warm-up, for driving the picture and sound paths
// directly with frames of stream time 0 onward.
struct ReadyFeed {
  kvrx::State state;
  TestBlocks blocks;
  MediaLoopConfig config;
  Feed feed;
  std::int32_t rounds = 0;
  explicit ReadyFeed(std::int64_t latency_ms = 200) {
    feed.round_counter = &rounds;
    config.main = blocks.main;
    config.aux = blocks.aux;
    feed.state = &state;
    feed.config = &config;
    clock_start(feed.clock, latency_ms * 1'000'000);
    const auto now = static_cast<std::int64_t>(kvcore::mono_ns());
    clock_update(feed.clock, 0, 0, now);
    feed.clock.warming = false;
  }
};

}  // namespace kvcapture::testing
