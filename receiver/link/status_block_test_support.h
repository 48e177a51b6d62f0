#pragma once
// Tests run as parallel processes; each reads and writes a live-state block of its own, named
// before any test runs, so that no status reply ever reads the block of a real OBS.
#include <string>

#include "platform/file.h"
#include "receiver/link/status_reply.h"

namespace kvlinktest {

inline const std::string& test_obs_block() {
  static const std::string name = [] {
    std::string n = "Local\\KorvanelObs-test-" + std::to_string(kvos::current_process_id());
    kvlink::status_obs_block_name() = n;
    return n;
  }();
  return name;
}

inline const bool k_status_block_named = !test_obs_block().empty();

}  // namespace kvlinktest
