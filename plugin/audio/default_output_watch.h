#pragma once
// The count of changes of the default sound output that the music check reads (a change while a
// check runs means the sound it measured went elsewhere). Fed by the sound server's subscription
// (kvos::DefaultOutputWatch), started at module load and stopped at unload.
#include <cstdint>

namespace kvaudio {

std::uint32_t default_output_changes();
// True when the sound server answered and the watch runs.
bool default_output_watch_start();
void default_output_watch_stop();
bool default_output_watch_running();

}  // namespace kvaudio
