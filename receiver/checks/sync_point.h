#pragma once
// The feed's sync point from the beeps and flashes of a test cue run: how far the sound is ahead of
// or behind the picture as the receiver gets them, with a verdict, the spread and a confidence.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "receiver/link/rx_state.h"

namespace kvchecks {

struct SyncPoint {
  std::uint32_t verdict = 0;  // 0 none, 1 in sync, 2 sound later, 3 sound earlier (by more than 40 ms)
  std::uint32_t point = 0;    // 0 the receiver's feed, 2 the capture card's sync
  std::int32_t why = 0;       // 0 none, 1 nothing, 2 no beeps, 3 no flashes, 4 too few pairs, 5 disagree, 6 no card offset
  std::int32_t matched = 0;
  std::int32_t agreed = 0;
  std::uint32_t confidence = 0;
  double offset_ms = 0;  // beep - flash: positive when the sound comes late
  double spread_ms = 0;
};

// Stream times in seconds.
SyncPoint sync_pairs(const std::vector<double>& beeps, const std::vector<double>& flashes, std::uint32_t point);
int compare_doubles(double a, double b);

struct SyncInputs {
  std::vector<double> beeps, flashes;
  std::int64_t examined = 0;
  bool run_open = false;
  bool card_mode = false;
};
// The members for the status reply and the panel's state (starting with a comma), or "".
std::string sync_point_json(const SyncInputs& in, std::string_view card_summary);
// Over the receiver state; call with its lock held.
std::string sync_point_json(const kvrx::State& st, double now_s, std::string_view card_summary);

}  // namespace kvchecks
