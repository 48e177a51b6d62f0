#pragma once
// Free space of a volume, as the OS seam reports it.
#include <cstdint>
#include <string>

#include "platform/errors.h"

namespace kvos {

// The bytes the current user may still write on the volume that holds `path` (the figure a
// non-privileged writer can use, not the raw free count). False when the path cannot be queried,
// for example because it does not exist.
bool volume_free_bytes(const std::string& path, std::uint64_t* out, ErrorCode* error = nullptr);

}  // namespace kvos
