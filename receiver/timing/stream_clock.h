#pragma once
// Maps the sender's stream time onto the local monotonic clock: anchors on the earliest arrivals,
// learns the drift between the two clocks, steers towards the wanted delay, decides about late
// frames and gives back delay that is not needed. All times are nanoseconds.
#include <cstdint>
#include <limits>
#include <vector>

namespace kvcapture {

inline constexpr int k_clock_slots = 10;
inline constexpr int k_clock_samples = 64;
inline constexpr int k_lead_windows = 6;
inline constexpr int k_lag_ring = 10;
// A frame due sooner than this after it is handled is late.
inline constexpr std::int64_t k_clock_late_margin_ns = 10'000'000;

struct StreamClock {
  bool valid = false;
  std::int64_t anchor_stream = 0;
  std::int64_t anchor_local = 0;
  double slope = 1.0;
  double drift = 1.0;
  double latency = 0;
  bool warming = false;
  std::int64_t warm_until = 0;
  std::int64_t min_offset = 0;
  std::int64_t warm_end = 0;
  std::int64_t lock_time = 0;
  std::int32_t stall_drops = 0;
  std::int64_t first_late = 0;
  std::int64_t last_sample = 0;
  std::int64_t second_min = 0;
  std::int64_t second_min_stream = 0;
  bool second_valid = false;
  double sample_x[k_clock_samples] = {};
  double sample_y[k_clock_samples] = {};
  std::int64_t origin_stream = 0;
  std::int64_t origin_offset = 0;
  std::int32_t sample_count = 0;
  std::int32_t sample_head = 0;
  bool locked = false;
  std::uint64_t reanchors = 0;
  double error = 0;
  double delay = 0;
  std::int64_t configured_latency = 0;
  std::int32_t trims = 0;
  std::int64_t lead_history[k_lead_windows] = {};
  std::int32_t history_count = 0;
  std::int64_t window_min = std::numeric_limits<std::int64_t>::max();
  std::int64_t next_window = 0;
  std::int64_t slot_min[k_clock_slots] = {};
  bool slot_min_valid[k_clock_slots] = {};
  std::int64_t slot_second_min[k_clock_slots] = {};
  bool slot_second_valid[k_clock_slots] = {};
  double slot_lag[k_clock_slots][k_lag_ring] = {};
  std::int32_t slot_lag_count[k_clock_slots] = {};
  std::int32_t slot_lag_head[k_clock_slots] = {};
  double spread = 0;
  std::int64_t min_offset_stream = 0;
  bool reanchor_requested = false;
  std::int64_t hold_time = 500'000'000;  // 0 or less: no hold, a late run moves the clock at once
  std::int64_t hold_start = 0;
  std::int64_t last_hold_frame = 0;
  std::int32_t held_drops = 0;
  std::int32_t hold_runs = 0;
  std::int64_t move_limit = 1'000'000'000;
  // Trim evidence from full windows only: the window in which the clock moved is left out (its
  // moved frames sit just the move margin ahead). Survives anchors.
  bool trim_full_windows = false;
  bool window_cut = false;
  // When positive, the next anchor warms up this long instead of 2 s; that anchor clears it. A
  // gaming PC coming back while viewers see the Be Right Back screen is shown sooner.
  std::int64_t next_warm_up = 0;
  // The lowest latency the trim may give back to (at most the configured latency; survives
  // anchors). The configured latency is where each anchor starts: headroom the arrivals then show
  // is not needed is given back down to this floor.
  std::int64_t latency_floor = 0;
  bool moved_since_anchor = false;
};

// Clears the clock for a new feed with the configured latency; the trim never goes below
// `floor_ns` (the configured latency when it is larger or not given).
void clock_start(StreamClock& c, std::int64_t latency_ns, std::int64_t floor_ns = -1);
// The local time of a stream time.
std::int64_t clock_map(const StreamClock& c, std::int64_t stream);
// Feeds one arrival of a slot (0..9; others are clamped); true when this call (re-)anchored.
bool clock_update(StreamClock& c, int slot, std::int64_t stream, std::int64_t local);
// For a frame scheduled at `scheduled`: true means drop it; false keeps it, with `scheduled`
// possibly moved later by `moved` (the whole clock moved with it).
bool clock_late(StreamClock& c, std::int64_t& scheduled, std::int64_t now, std::int64_t& moved);
// Called with each scheduled picture's lead over now; the delay given back, or 0.
double clock_trim(StreamClock& c, std::int64_t lead, std::int64_t now);

// Robust line fit over pairs at least 5 s apart in x; false when fewer than 3 pairs qualify.
bool theil_sen_fit(const double* x, const double* y, int n, double& slope, double& intercept);

// The element at position n/2 after partial sorting (the upper middle for an even count), NaN for
// an empty list.
double median(std::vector<double> values);

// A sender's muxer may pack several sound frames into one unit (an MPEG-TS sound PES holds
// ~170-300 ms of AAC); the demuxer hands them out one by one, but all of them arrived with the
// unit. Only the unit's first frame carries a byte position.
struct SoundUnitStart {
  std::int64_t stream_ns = 0;
  bool known = false;
};

// The stream time whose arrival a sound packet shows: its unit's first frame when the packet was
// cut out of a unit (no position, at most 1 s after that first frame), else its own time. Fed to
// the clock this way, the sound's earliest-arrival line is that of each unit's first frame, so the
// clock's delay covers the whole unit and its first frames are not late.
std::int64_t sound_unit_start_ns(SoundUnitStart& unit, std::int64_t pos, std::int64_t stream_ns);

}  // namespace kvcapture
