#pragma once
// Crash dumps and the clean-exit marker. A crash of the receiver leaves a small minidump
// (crash-<name>-YYYYMMDD-hhmmss.dmp, local time) in its data folder; an orderly exit leaves the
// marker clean-exit-<name>; comparing the two at the next start tells whether the previous run
// crashed. The marker is rewritten at every orderly exit and never deleted.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kvsupport {

// The name part of dump files ("receiver"); unset, the program's file name is used. Set before
// crash_setup.
void crash_set_name(std::string_view name);

// Stores the crash folder, creates it (an existing one is fine) and installs the crash handler for
// the rest of the process: on SIGSEGV, SIGBUS, SIGILL, SIGFPE or SIGABRT it prints one line naming
// the folder to standard error, writes the dump, and lets the signal end the process. A watchdog
// ends a dump that hangs after 15 s. The local time offset is taken here, once: the handler cannot
// read the time zone safely. Call once, early, before other threads start. False when the handler
// could not be installed or the folder is empty.
bool crash_setup(const std::string& folder);

// The dump of one crash, as the handler writes it: a minimal MiniDumpNormal (header flags 0) with
// a thread list holding the crashing thread, its registers, an exception stream (the signal as
// exception code, the fault address) and the system information. `out` must hold
// k_crash_dump_size bytes; the size written.
inline constexpr std::size_t k_crash_dump_size = 1600;
struct CrashDumpFacts {
  int signal = 0;
  std::uint64_t fault_address = 0;
  std::uint32_t thread_id = 0;
  std::uint32_t time_unix = 0;
  unsigned processors = 1;
  const std::uint64_t* amd64 = nullptr;  // 17 registers (rax .. r15, rip) or none
  std::uint32_t eflags = 0;
  std::uint16_t cs = 0, fs = 0, gs = 0;
};
std::size_t crash_dump_build(const CrashDumpFacts& facts, unsigned char* out);

// "<folder>/crash-<name>-YYYYMMDD-hhmmss.dmp" for a Unix time and local offset; empty when longer
// than 323 characters.
std::string crash_dump_path(const std::string& folder, std::string_view name, std::int64_t unix_s,
                            std::int32_t utc_offset_s);

// Creates or truncates <folder>/clean-exit-<name> and stamps it now. Failures are ignored: a
// missing marker only makes an old dump count once more.
void clean_exit_marker(const std::string& folder, std::string_view name);

// The write time (100-ns units since 1601) of the newest plain file matching `dump_pattern` ('*'
// and '?' wildcards) when no clean-exit-<name> marker is at least as new; 0 when there is no such
// dump.
std::uint64_t crash_since_clean_exit(const std::string& folder, std::string_view name, std::string_view dump_pattern);

inline bool previous_crash(const std::string& folder, std::string_view name, std::string_view dump_pattern) {
  return crash_since_clean_exit(folder, name, dump_pattern) != 0;
}

}  // namespace kvsupport
