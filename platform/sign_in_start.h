#pragma once
// What this system calls starting a program when the user signs in, as the user reads it in the
// system's own settings: the panel's texts about that switch use this name.

namespace kvos {

const char* sign_in_start_name();

}  // namespace kvos
