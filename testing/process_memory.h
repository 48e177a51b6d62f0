#pragma once
// How much memory another process has held at most: what a test compares between two runs.

namespace kvtest {

// The process's peak resident memory in kB (Linux's VmHWM, Windows' peak working set); -1 when it
// cannot be read.
long long peak_memory_kb(int pid);

}  // namespace kvtest
