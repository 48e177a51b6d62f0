#pragma once
// The receiver's log: one English line per event, state to standard output and errors to standard
// error, unbuffered, so that a log captured by the plug-in or a test is complete at any moment.
// Callers pass the line feed themselves, as in log_out("pairing store loaded\n").
#include <functional>
#include <string>
#include <string_view>

namespace kvlog {

void out(const char* format, ...) __attribute__((format(printf, 1, 2)));
void err(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Outside text (a name, a title, a reason a peer or a feed brought) made safe for a log line: line
// feeds, carriage returns, tabs, ESC and every other control character, DEL, the C1 controls, the
// line and paragraph separators and bytes that are not UTF-8 each become '?', so such text can
// neither start a forged line nor drive a terminal. Wrap every such argument in it.
std::string text(std::string_view outside);

// Lines go to the sink instead of the standard streams while one is set (tests read them there).
using Sink = std::function<void(bool is_error, std::string_view text)>;
void set_sink(Sink sink);

}  // namespace kvlog
