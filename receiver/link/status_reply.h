#pragma once
// The body of the answer to the gaming PC's "status" poll: the feed, OBS's live state from the
// live-state block, and the sound and test figures, as one line with a fixed member order.
#include <cstdint>
#include <optional>
#include <string>

#include "receiver/bridge/obs_state_block.h"
#include "receiver/link/control_session.h"

namespace kvlink {

// A consistent copy of the live-state block, or nullopt when it cannot be opened or read.
// The name of the OBS live-state block the reply reads; tests give each process a name of its own.
std::string& status_obs_block_name();
std::optional<kvbridge::ObsStateBlock> read_obs_state_block();

// Built under the state lock; the block is read through read_obs_state_block.
std::string status_reply(const StatusInputs& in);
// The same over a given block copy (nullopt: no block; busy: it never settled).
std::string status_reply_from(const StatusInputs& in, const std::optional<kvbridge::ObsStateBlock>& block,
                              bool busy = false);

}  // namespace kvlink
