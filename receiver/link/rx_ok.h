#pragma once
// The setup-test mark: the key ids of the pairings whose feed has arrived at least once, kept in
// the state record and saved, protected for the current user, as receiver-rx-ok.bin.
#include <atomic>
#include <cstdint>
#include <string>

#include "receiver/link/rx_state.h"

namespace kvlink {

inline constexpr std::size_t k_rx_ok_max = 32;
inline constexpr std::uint64_t k_rx_ok_retry_ms = 5000;

// At start-up, after the pairing list: the saved list, pruned to the paired PCs.
void load_rx_ok(kvrx::State& st);
// With the state lock held: marks the active pairing's key id; false when it is not (yet) the one.
bool mark_rx_ok(kvrx::State& st, const std::string& kid, std::uint64_t generation);

// The saver of the status monitor (one thread).
class RxOkSaver {
 public:
  // One pass: saves when the list changed and no retry wait is running.
  void save(kvrx::State& st, std::uint64_t now_ms);
  bool saved() const { return saved_ok_.load(); }

 private:
  std::uint64_t saved_revision_ = 0;
  std::uint64_t retry_at_ = 0;
  std::atomic<bool> saved_ok_{true};
};
RxOkSaver& rx_ok_saver();
// The monitor's call: rx_ok_saver().save on kvrx::state() with the tick count.
void save_rx_ok();

}  // namespace kvlink
