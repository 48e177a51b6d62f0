#pragma once
// Record with OBS: while it is on, the receiver keeps a clean copy of the game feed (as received,
// without OBS's overlays) whenever OBS records. The status monitor runs one step a second; the
// panel switches the feature through the capture API. The choice is kept in the data folder.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "receiver/bridge/obs_state_block.h"

namespace kvcapture {

inline constexpr char k_brb_block_name[] = "Local\\KorvanelBrb1";
inline constexpr std::int64_t k_obs_silent_stop_ns = 5'000'000'000;
inline constexpr std::uint64_t k_brb_heartbeat_max_ms = 3000;
inline constexpr std::int32_t k_follow_segment_minutes = 5;

enum RecordWithObsAction { k_follow_nothing = 0, k_follow_start = 1, k_follow_stop = 2 };

// Guarded by record_with_obs_lock().
struct RecordWithObsState {
  bool armed = false;    // OBS was seen not recording while following
  bool active = false;   // the running recording was started by this feature
  bool blocked = false;  // stopped by this feature: no new start until that recording has ended
  std::int64_t stale_since = 0;  // monotonic ns when OBS's state stopped being fresh, 0 while fresh
};

struct RecordWithObsInputs {
  bool following = false;
  bool fresh = false;  // OBS's live state could be read and is recent
  bool obs_recording = false;
  bool brb_on = false;
  bool picture = false;  // a game picture is arriving
  bool busy = false;     // the receiver records or finishes a recording
  bool record_error = false;
  std::int64_t now = 0;  // monotonic ns
};

// Lock order: the checks lock, this lock, the receiver state lock, the capture lock.
std::mutex& record_with_obs_lock();
RecordWithObsState& record_with_obs_state();
// The choice; written under record_with_obs_lock().
std::atomic<bool>& record_with_obs_following();

// The shared blocks one step reads; tests give names of their own.
struct RecordWithObsBlocks {
  std::string obs = kvbridge::kObsStateBlockName;
  std::string brb = k_brb_block_name;
};
RecordWithObsBlocks& record_with_obs_blocks();

// The data folder's "record-with-obs.txt" (empty without a data folder).
std::string record_with_obs_path();
// Start-up: the saved choice ('1' as its first byte means on).
void record_with_obs_read();
// Saves the choice; switching off takes effect in memory even when the save fails. False with
// --no-save or on any failure.
bool record_with_obs_write(bool on);

int record_with_obs_decide(const RecordWithObsInputs& in, RecordWithObsState& st);
// One decision step; prints its lines to the log.
void record_with_obs_step();

// Tests: everything back to off, including the memory of the lines printed.
void record_with_obs_reset();

}  // namespace kvcapture
