#pragma once
// What the test sound server needs from the host the test program runs on: on Linux the program
// and the server share one file system; a Windows program under Wine sees the server's files
// through Wine's drive mapping and starts the server's programs through Wine.
#include <string>

#include "testing/temp_dir.h"

namespace kvtest::pulse_host {

// Asks that the tests of `suite` run where a test sound server can be started (on Windows, a run
// of the program's own under Wine); called at static initialisation, true.
bool server_suite(const char* suite);
// Why no test sound server can run for this program; empty when one can.
std::string unavailable();
// The folder `name` for the server's own files, made, as the server's programs see it; empty when
// it cannot be made.
std::string server_folder(const TempDir& dir, const std::string& name);
// A path of this program's as the server's programs see it.
std::string peer_path(const std::string& path);
// Whether a path as the server's programs see it exists.
bool peer_exists(const std::string& peer_path);
// Whether the program reaches the server through a bridge that offers every output and input as
// 32-bit float at the sink's rate and channels, converting itself (Wine's), and that adds one
// endpoint of its own for the server's default, named "PulseAudio".
bool float_bridge();

}  // namespace kvtest::pulse_host
