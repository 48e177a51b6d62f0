#pragma once
// Self-updating in the receiver process: the safety decision over OBS's live-state block, the
// feed and the recorder, and the start-up that sets up the checker and the panel's update routes.
#include <cstdint>
#include <string>

#include "receiver/app/obs_state_readers.h"
#include "receiver/support/update_safety.h"

namespace kvrx {

// The safety inputs from OBS's block (read under its sequence word, at most 102 reads).
void read_obs_safety(ObsBlockView v, std::uint64_t now_ns, kvsupport::SafetyInputs& in);
// Why now is not a moment to update, or null: the block, the feed, the recorder, the services.
const char* update_safety();
// Sets up the process-wide checker on `data_dir` with `update_safety` as its safety hook, and the
// panel's update routes.
void update_start(const std::string& data_dir);

}  // namespace kvrx
