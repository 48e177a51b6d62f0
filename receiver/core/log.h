#pragma once
// The receiver's log: one English line per event, state to standard output and errors to standard
// error, unbuffered, so that a log captured by the plug-in or a test is complete at any moment.
// Callers pass the line feed themselves, as in log_out("pairing store loaded\n").
#include <functional>
#include <string_view>

namespace kvlog {

void out(const char* format, ...) __attribute__((format(printf, 1, 2)));
void err(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Lines go to the sink instead of the standard streams while one is set (tests read them there).
using Sink = std::function<void(bool is_error, std::string_view text)>;
void set_sink(Sink sink);

}  // namespace kvlog
