#pragma once
// A Windows test program under Wine reaches its Linux peers through the process's Unix
// environment (PULSE_SERVER for the sound bridge, DISPLAY for the window system), which a running
// Windows program cannot change. So a program that links this starts itself once more before main,
// in a folder of its own and with an X server of its own, waits for that run and ends with its
// exit code: when the tests the command line selects all belong to suites that asked for it.
#include <string>

namespace kvtest::own_run {

// Asks for a run of its own for the tests of `suite` (at static initialisation: a namespace-scope
// constant of the test file); true.
bool for_suite(const char* suite);
// The run's own folder (PULSE_SERVER points into it), empty outside such a run.
std::string folder();
// Whether windows can be made: outside Wine always; under Wine when the run has an X server of its own; `why` says what is missing when not.
bool has_display(std::string* why = nullptr);

}  // namespace kvtest::own_run
