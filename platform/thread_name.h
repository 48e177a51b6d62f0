#pragma once
// Names the calling thread as debuggers and process listings show it (at most 15 characters are
// kept on Linux).
namespace kvos {

void name_this_thread(const char* name);

}  // namespace kvos
