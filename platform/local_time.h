#pragma once
// The local time zone, for texts that show the user's own time of day.
#include <cstdint>

namespace kvos {

// Seconds to add to a UTC instant (Unix seconds) to get the local time at that instant; 0 when the
// zone cannot be read.
std::int64_t local_utc_offset_s(std::int64_t unix_s);

}  // namespace kvos
