#pragma once
// The crash seam: a callback run on the crashing thread when the process takes a fatal fault
// (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT), and the few primitives that are safe to call from
// there. Nothing here allocates, locks or formats through the C library once installed, because a
// crash may strike inside the allocator or while another thread holds any lock.
#include <cstddef>
#include <cstdint>

namespace kvos {

// What the system tells about one crash. The registers are those of the faulting instruction.
struct CrashInfo {
  int signal = 0;                  // the signal number (also the dump's exception code)
  std::uint64_t fault_address = 0;  // the faulting data address, or the instruction address
  std::uint32_t thread_id = 0;
  bool has_amd64_registers = false;
  // rax, rcx, rdx, rbx, rsp, rbp, rsi, rdi, r8 .. r15, rip: the order of the x64 register block.
  std::uint64_t amd64[17] = {};
  std::uint32_t eflags = 0;
  std::uint16_t cs = 0, fs = 0, gs = 0;
};

using CrashCallback = void (*)(const CrashInfo& info);

// Installs `callback` for the fatal signals, run on an alternate stack (so a stack overflow still
// gets it) with every other fatal signal blocked. Before the callback runs, a watchdog alarm of
// `watchdog_seconds` is armed: a callback that hangs is ended then by the crash's own signal. After
// the callback, the signal's default action is restored and the signal raised again, so the process
// ends by it and a parent sees which one. Only one crash is handled; a second thread that crashes
// meanwhile waits for the end. False when the handlers could not be installed.
bool crash_signals_install(CrashCallback callback, unsigned watchdog_seconds);

// --- primitives safe inside the callback ---
// Creates (or truncates) a file for writing, owner-only, never through a link; -1 on failure.
int crash_file_create(const char* path);
bool crash_file_write(int fd, const void* data, std::size_t n);
void crash_file_close(int fd);
// Writes to standard error, unbuffered.
void crash_stderr(const char* text, std::size_t n);
// The wall clock in Unix seconds.
std::int64_t crash_unix_seconds();
// Writes the system's own dump of the crash being handled (its threads, stacks and modules) to
// `fd`. False where the system has no such writer, and outside the callback.
bool crash_write_system_dump(int fd);

// --- set-up time only (not safe in the callback) ---
// Local time minus UTC at this moment, in seconds.
std::int32_t local_utc_offset_seconds();
unsigned processor_count();

}  // namespace kvos
