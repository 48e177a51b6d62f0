#pragma once
// What a report says about this PC: the system's release, the processor and the memory, and the
// processor's busy time for a load sample.
#include <cstdint>
#include <string>

namespace kvos {

// The system's name and release as one line ("Linux 6.1.0-18-amd64"); empty when unknown.
std::string system_release();
// The processor's model name (at most 128 bytes); empty when unknown.
std::string cpu_model();
unsigned cpu_threads();
std::uint64_t total_memory_bytes();  // 0 when unknown

// The processors' time counters since boot, all processors together (any unit; only differences
// count).
struct CpuTimes {
  std::uint64_t busy = 0;
  std::uint64_t total = 0;
};
bool cpu_times(CpuTimes* out);

}  // namespace kvos
