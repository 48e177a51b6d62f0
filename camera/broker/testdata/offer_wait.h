// The broker's offer as a client on a busy machine gets it in the end. The client's own wait for
// the answer is a few tens of milliseconds, so a broker held off the processor for longer than that
// is asked again, within a generous deadline; a failure that is not about time comes back at once.
#pragma once

#include <chrono>
#include <cstdint>

#include "receiver/bridge/camera_ring.h"
#include "platform/clock.h"

namespace kvvc {

inline bool offer_read_waiting(bool test_mode, BrokerOffer* offer, std::uint32_t* stage = nullptr,
                               std::uint32_t* error = nullptr, int deadline_ms = 20000) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(deadline_ms);
  for (;;) {
    std::uint32_t st = 0, er = 0;
    const bool ok = broker_offer_read(test_mode, offer, &st, &er);
    const bool timing = (st == 3 && er == camera_error::wait_timeout) || (st == 1 && er == camera_error::pipe_busy);
    if (ok || !timing || std::chrono::steady_clock::now() >= until) {
      if (stage) *stage = st;
      if (error) *error = er;
      return ok;
    }
    kvos::sleep_ms(10);
  }
}

}  // namespace kvvc
