// The crash seam on Windows: an unhandled-exception filter (and the C runtime's abort signal) run
// the callback on the crashing thread, with the exception's own registers; the system's dump of
// the crash can be written from there.
#include "platform/crash_signals.h"

#include <windows.h>
#include <dbghelp.h>

#include <atomic>
#include <csignal>

#include "platform/windows/security.h"

namespace kvos {

namespace {

std::atomic<CrashCallback> g_callback {nullptr};
std::atomic<bool> g_crashing {false};
// The code of the crash being handled, which the watchdog ends the process with too.
std::atomic<DWORD> g_crash_code {0};
unsigned g_watchdog_seconds = 15;
HANDLE g_watchdog_start = nullptr;
// The exception being handled, for the system dump; null outside the callback.
std::atomic<EXCEPTION_POINTERS*> g_exception {nullptr};
// Made at set-up: the callback must not allocate to make its files owner-only.
win::Attributes* g_file_attributes = nullptr;

// What the C runtime's abort looks like to a parent: the code Windows uses for a fatal application exit.
constexpr DWORD kAbortCode = 0x40000015;

// The crash handling took too long (a dump on a stuck disk): end the way the crash would have, so
// that a parent still sees which crash it was.
DWORD WINAPI watchdog(void*) {
  WaitForSingleObject(g_watchdog_start, INFINITE);
  Sleep(g_watchdog_seconds * 1000);
  const DWORD code = g_crash_code.load();
  TerminateProcess(GetCurrentProcess(), code ? code : kAbortCode);
  return 0;
}

[[noreturn]] void handle_crash(DWORD code, EXCEPTION_POINTERS* ep, CONTEXT* context) {
  // One crash is handled; a second thread that crashes meanwhile waits for the end.
  if (g_crashing.exchange(true)) {
    for (;;) Sleep(INFINITE);
  }
  g_crash_code.store(code);
  if (g_watchdog_start) SetEvent(g_watchdog_start);
  CrashInfo info;
  info.signal = static_cast<int>(code);
  info.thread_id = GetCurrentThreadId();
  info.fault_address = reinterpret_cast<std::uintptr_t>(ep ? ep->ExceptionRecord->ExceptionAddress : nullptr);
  if (ep && ep->ExceptionRecord->ExceptionCode == EXCEPTION_ACCESS_VIOLATION &&
      ep->ExceptionRecord->NumberParameters >= 2)
    info.fault_address = ep->ExceptionRecord->ExceptionInformation[1];
#if defined(_M_X64) || defined(__x86_64__)
  if (context) {
    const DWORD64 regs[17] = {context->Rax, context->Rcx, context->Rdx, context->Rbx, context->Rsp, context->Rbp,
                              context->Rsi, context->Rdi, context->R8,  context->R9,  context->R10, context->R11,
                              context->R12, context->R13, context->R14, context->R15, context->Rip};
    for (int i = 0; i < 17; ++i) info.amd64[i] = regs[i];
    info.eflags = context->EFlags;
    info.cs = context->SegCs;
    info.fs = context->SegFs;
    info.gs = context->SegGs;
    info.has_amd64_registers = true;
    if (!ep) info.fault_address = context->Rip;
  }
#endif
  g_exception.store(ep);
  if (CrashCallback cb = g_callback.load()) cb(info);
  g_exception.store(nullptr);
  // Ended by the crash's own code, so a parent sees which one it was.
  TerminateProcess(GetCurrentProcess(), code);
  for (;;) Sleep(INFINITE);
}

LONG WINAPI on_exception(EXCEPTION_POINTERS* ep) {
  handle_crash(ep->ExceptionRecord->ExceptionCode, ep, ep->ContextRecord);
}

extern "C" void on_abort(int) {
  CONTEXT context {};
  RtlCaptureContext(&context);
  EXCEPTION_RECORD record {};
  record.ExceptionCode = kAbortCode;
  record.ExceptionAddress = reinterpret_cast<void*>(context.Rip);
  EXCEPTION_POINTERS ep {&record, &context};
  handle_crash(kAbortCode, &ep, &context);
}

}  // namespace

bool crash_signals_install(CrashCallback callback, unsigned watchdog_seconds) {
  g_callback.store(callback);
  g_watchdog_seconds = watchdog_seconds ? watchdog_seconds : 1;
  if (!g_file_attributes) g_file_attributes = new win::Attributes(win::owner_only_sddl());
  if (!g_watchdog_start) {
    g_watchdog_start = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE t = g_watchdog_start ? CreateThread(nullptr, 64 * 1024, watchdog, nullptr, 0, nullptr) : nullptr;
    if (!t) return false;
    CloseHandle(t);
  }
  // Room on this thread's stack for the filter after a stack overflow.
  ULONG guarantee = 64 * 1024;
  SetThreadStackGuarantee(&guarantee);
  // No error box: a crash ends the process, it does not wait for someone to click.
  SetErrorMode(GetErrorMode() | SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
  SetUnhandledExceptionFilter(on_exception);
  return std::signal(SIGABRT, on_abort) != SIG_ERR;
}

int crash_file_create(const char* path) {
  wchar_t wide[1024];
  const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, wide, 1024);
  if (n <= 0) return -1;
  HANDLE h = CreateFileW(wide, GENERIC_WRITE, 0, g_file_attributes ? g_file_attributes->get() : nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return -1;
  // Kernel handles are small multiples of four and fit an int.
  return static_cast<int>(reinterpret_cast<std::intptr_t>(h));
}

bool crash_file_write(int fd, const void* data, std::size_t n) {
  HANDLE h = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(fd));
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    DWORD w = 0;
    const DWORD chunk = n > 0x40000000 ? 0x40000000 : static_cast<DWORD>(n);
    if (!WriteFile(h, p, chunk, &w, nullptr) || w == 0) return false;
    p += w;
    n -= w;
  }
  return true;
}

void crash_file_close(int fd) {
  if (fd >= 0) CloseHandle(reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(fd)));
}

bool crash_write_system_dump(int fd) {
  EXCEPTION_POINTERS* ep = g_exception.load();
  if (!ep || fd < 0) return false;
  MINIDUMP_EXCEPTION_INFORMATION mei {};
  mei.ThreadId = GetCurrentThreadId();
  mei.ExceptionPointers = ep;
  mei.ClientPointers = FALSE;
  return MiniDumpWriteDump(GetCurrentProcess(), GetCurrentProcessId(), reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(fd)),
                           MiniDumpNormal, &mei, nullptr, nullptr) != 0;
}

void crash_stderr(const char* text, std::size_t n) {
  HANDLE h = GetStdHandle(STD_ERROR_HANDLE);
  if (h && h != INVALID_HANDLE_VALUE)
    crash_file_write(static_cast<int>(reinterpret_cast<std::intptr_t>(h)), text, n);
}

std::int64_t crash_unix_seconds() {
  FILETIME ft {};
  GetSystemTimeAsFileTime(&ft);
  const std::uint64_t t = (static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  return static_cast<std::int64_t>((t - 116444736000000000ull) / 10000000ull);
}

std::int32_t local_utc_offset_seconds() {
  TIME_ZONE_INFORMATION tz {};
  const DWORD which = GetTimeZoneInformation(&tz);
  LONG bias = tz.Bias;
  if (which == TIME_ZONE_ID_DAYLIGHT) bias += tz.DaylightBias;
  else if (which == TIME_ZONE_ID_STANDARD) bias += tz.StandardBias;
  return static_cast<std::int32_t>(-bias * 60);
}

unsigned processor_count() {
  const DWORD n = GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
  return n > 0 ? n : 1;
}

}  // namespace kvos
