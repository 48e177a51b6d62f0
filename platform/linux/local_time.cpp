/*
 * Gives local time's offset from UTC at a given moment, in seconds, positive east of Greenwich.
 */
#include "platform/local_time.h"

#include <time.h>

namespace kvos {

std::int64_t local_utc_offset_s(std::int64_t unix_s) {
  time_t t = static_cast<time_t>(unix_s);
  struct tm local {};
  if (!localtime_r(&t, &local)) return 0;
  return local.tm_gmtoff;
}

}  // namespace kvos
