#pragma once
// The calling thread as the system sees it: its name and its scheduling priority.
namespace kvos {

// Names the calling thread as debuggers and process listings show it (at most 15 characters are
// kept on Linux).
void name_this_thread(const char* name);

// Puts the calling thread ahead of ordinary work on a busy machine, as far as the process may
// (on Linux the lowest nice value it is allowed); false when it may not raise it at all.
bool hurry_this_thread();

}  // namespace kvos
