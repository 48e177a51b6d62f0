#pragma once
// The Windows side of the seam reports the system's own error numbers: the seam's table is theirs.
#include <windows.h>

#include "platform/errors.h"

namespace kvos::win {

inline void set_error(ErrorCode* out, ErrorCode code) {
  if (out) *out = code;
}

// The calling thread's last error, never "none" after a call that failed.
inline ErrorCode last_error() {
  const DWORD e = GetLastError();
  return e == 0 ? err::gen_failure : static_cast<ErrorCode>(e);
}

inline void set_last_error(ErrorCode* out) { set_error(out, last_error()); }

}  // namespace kvos::win
