#pragma once
// Start-up marks: "startup +N ms: what", measured from process entry, so a log shows where start-up
// spends its time.
#include <cstdint>

namespace kvrx {

// Takes the entry time and prints "startup +0 ms: process entry (UTC hh:mm:ss)".
void startup_clock_init();
// "startup +N ms: text".
void startup_mark(const char* text);
// The same, only the first time bit (0..31) is marked.
void startup_mark_once(unsigned bit, const char* text);

}  // namespace kvrx
