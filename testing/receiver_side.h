#pragma once
// The receiver's side of a test run beside a loaded plug-in: the default receiver's main feed
// block, kept fresh by a heartbeat as the receiver's start-up does, and handed to its request
// channel. The block stays mapped until this object goes.
#include <atomic>
#include <cstdint>
#include <thread>

#include "platform/clock.h"
#include "receiver/bridge/rx_feed.h"
#include "receiver/app/request_channel.h"

namespace kvtest {

class ReceiverSide {
 public:
  ReceiverSide() = default;
  ~ReceiverSide() {
    end();
    kvrx::channel().main_block = nullptr;
  }
  ReceiverSide(const ReceiverSide&) = delete;
  ReceiverSide& operator=(const ReceiverSide&) = delete;

  bool start() {
    if (!kvbridge::open_rx_mapping(rx, kvbridge::kDefaultReceiverName, true, false)) return false;
    beat();
    kvrx::channel().main_block = rx.header;
    heartbeat_ = std::thread([this] {
      while (!stop_.load()) {
        beat();
        kvos::sleep_ms(100);
      }
    });
    return true;
  }
  // The heartbeat ends (the block stays mapped and handed to the channel).
  void end() {
    stop_ = true;
    if (heartbeat_.joinable()) heartbeat_.join();
  }

  kvbridge::RxMapping rx;

 private:
  void beat() { kvbridge::rx_write_heartbeat(rx.header, static_cast<std::int64_t>(kvos::system_clock().mono_ns())); }

  std::atomic<bool> stop_{false};
  std::thread heartbeat_;
};

}  // namespace kvtest
