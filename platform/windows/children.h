#pragma once
// The children this process started through the seam (each leads a process group of its own).

namespace kvos::win {

// True while `pid` is a child started by Process::spawn that its Process still stands for.
bool is_spawned_child(int pid);

}  // namespace kvos::win
