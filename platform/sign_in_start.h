#pragma once
// What this system calls starting a program when the user signs in, as the user reads it in the
// system's own settings: the panel's texts and the receiver's log lines about that switch use
// these words.

namespace kvos {

const char* sign_in_start_name();

// Why this copy of the receiver cannot change the switch and which copy can, in this system's
// words: only the copy installed where the OBS plug-in starts it registers itself.
const char* sign_in_start_installed_only();

}  // namespace kvos
