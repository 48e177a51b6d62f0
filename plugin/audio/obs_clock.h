#pragma once
// A sound source's blocks as OBS's capture callbacks hand them carry the source's own time stamps:
// a microphone's are on OBS's clock, a media file's on the file's own timeline (from 0, back to 0
// at each loop). OBS's own mixer places the second kind where the first block came in: it keeps
// the source's spacing from there and starts over at a jump. The return stream and the music
// check place blocks by that rule, and also start over where the timeline goes back (a loop) or
// strays from OBS's clock, so that every kind of source runs at real time for them.
#include <cstdint>

namespace kvaudio {

inline constexpr std::int64_t kObsClockJumpNs = 2'000'000'000;  // OBS's limit for direct and smooth stamps
inline constexpr std::int64_t kObsClockBackNs = 70'000'000;     // OBS's smoothing limit: further back is a new start

struct SourceClock {
  bool set = false;
  std::int64_t adjust = 0;   // added to the source's stamps
  std::int64_t next = 0;     // the source's stamp of the frame after the last block (0: none yet)
  // The OBS time of a block of `frames` at `rate` stamped `stamp`, seen at `now` on OBS's clock.
  std::int64_t place(std::int64_t stamp, int frames, int rate, std::int64_t now);
};

}  // namespace kvaudio
