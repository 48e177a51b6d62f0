#include "platform/process.h"

namespace kvos {

// Windows keeps no per-process cap on file sizes (a job object limits memory, not files).
bool cap_file_size(std::uint64_t) { return false; }

}  // namespace kvos
