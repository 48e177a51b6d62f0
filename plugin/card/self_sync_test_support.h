#pragma once
// Shared by the self sync tests: the verdict a self.result reply may carry for its "d_ms".
#include <string>

#include "plugin/card/self_sync.h"

namespace kvcard {

// The reply rounds d to 0.1 ms while the verdict comes from the unrounded figure, so a d that
// rounds onto the tolerance (25.0 for 25.04) may carry the verdict of either side of it, and
// nothing else.
inline bool verdict_fits_rounded_d(const std::string& quoted_verdict, double d) {
  for (const double side : {d - 0.05, d + 0.05})
    if (quoted_verdict == "\"" + std::string(self_sync_verdict(true, side, "").verdict) + "\"") return true;
  return false;
}

}  // namespace kvcard
