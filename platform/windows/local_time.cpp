#include "platform/local_time.h"

#include <windows.h>

namespace kvos {

std::int64_t local_utc_offset_s(std::int64_t unix_s) {
  // The zone's rule for that instant (daylight saving included): convert the instant both ways.
  const std::uint64_t ft100 = static_cast<std::uint64_t>(unix_s + 11644473600ll) * 10000000ull;
  FILETIME ft{static_cast<DWORD>(ft100), static_cast<DWORD>(ft100 >> 32)};
  SYSTEMTIME utc, local;
  if (!FileTimeToSystemTime(&ft, &utc) || !SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local)) return 0;
  FILETIME lft;
  if (!SystemTimeToFileTime(&local, &lft)) return 0;
  const auto l100 = static_cast<std::int64_t>((static_cast<std::uint64_t>(lft.dwHighDateTime) << 32) | lft.dwLowDateTime);
  return (l100 - static_cast<std::int64_t>(ft100)) / 10000000ll;
}

}  // namespace kvos
