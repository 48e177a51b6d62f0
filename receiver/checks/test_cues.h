#pragma once
// Safe test cues: when the receiver lets the gaming PC play a run of test beeps and flashes, the cue
// id it hands out in its status replies (the gaming PC tags its cue media with it), and the relay
// of the gaming PC's playback figures from the same poll.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "receiver/link/rx_state.h"

namespace kvchecks {

inline constexpr std::int64_t k_cue_run_ns = 12'000'000'000LL;

// Arms a run and gives "", or gives the sentence why not. Call with the state lock held.
// `obs` is the live-state read (4 unknown, 3 older plug-in, else generation << 32 | state).
std::string api_test_cues(kvrx::State& st, std::uint64_t obs, std::int64_t now_ns);

// ,"cue":N for a caller of the current pairing generation while a cue id is live, else "".
// Call with the state lock held. `obs_state` is the live-state word (1 idle).
std::string cue_time_json(kvrx::State& st, std::uint64_t caller_generation, bool av_check,
                          std::uint32_t obs_state, std::int64_t now_ns);

// The playback figures of a status poll as ,"dc_play_*":N members (within `capacity` bytes, the
// terminating zero counted); "" when none qualifies.
std::string dc_play_min_json(std::string_view poll, std::size_t capacity = 320);

// What one connection remembers of the gaming PC's test requests.
struct TestAsk {
  std::int64_t last_want = 0;
  std::string why;  // the refusal kept for this connection
};
// The status poll's cue part for the active gaming PC on a v3 or newer login: takes "want_test" and
// gives the members for the reply (",\"test_why\":..." and ",\"cue\":N"). Call with the state lock held.
std::string cue_poll_part(kvrx::State& st, const std::string& poll, std::uint64_t caller_generation,
                          TestAsk& ask, bool av_check, std::uint64_t obs, std::int64_t now_ns);

}  // namespace kvchecks
