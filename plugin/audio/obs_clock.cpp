#include "plugin/audio/obs_clock.h"

namespace kvaudio {
namespace {

std::int64_t distance(std::int64_t a, std::int64_t b) { return a > b ? a - b : b - a; }

}  // namespace

std::int64_t SourceClock::place(std::int64_t stamp, int frames, int rate, std::int64_t now) {
  // A stamp close to OBS's clock is on it already.
  const bool direct = distance(stamp, now) < kObsClockJumpNs;
  if (direct) {
    adjust = 0;
    set = true;
  } else if (!set || (next != 0 && (stamp < next - kObsClockBackNs || stamp > next + kObsClockJumpNs)) ||
             distance(stamp + adjust, now) > kObsClockJumpNs) {
    // First block of the source, its timeline went back (a loop, a seek) or jumped ahead, or it
    // left OBS's clock (a pause, a clock of another speed): it starts where it came in.
    adjust = now - stamp;
    set = true;
  }
  next = rate > 0 && frames > 0 ? stamp + static_cast<std::int64_t>(frames) * 1'000'000'000 / rate : stamp;
  return stamp + adjust;
}

}  // namespace kvaudio
