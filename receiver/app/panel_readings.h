#pragma once
// The panel's reading of the OBS plug-in's live-state block (the panel sits below the readers).
#include <cstdint>

#include "receiver/app/obs_state_readers.h"
#include "receiver/panel/panel_state.h"

namespace kvrx {

// Opens the block and reads it at that monotonic time: the state, the words read whenever the
// block exists, and the output counts, platform text and program snapshot once a state is reported.
kvpanel::ObsReading read_panel_obs(std::uint64_t now_ns);
// The same from a view the caller opened.
kvpanel::ObsReading read_panel_obs(ObsBlockView v, std::uint64_t now_ns);

}  // namespace kvrx
