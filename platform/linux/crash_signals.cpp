#include "platform/crash_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace kvos {
namespace {

constexpr int k_signals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

std::atomic<CrashCallback> g_callback{nullptr};
unsigned g_watchdog_seconds = 15;
std::atomic<int> g_crashing{0};    // the signal of the crash being handled, 0 none
// Big enough for the callback's own frames and a dump under construction.
alignas(16) char g_alt_stack[256 * 1024];

void die_by(int sig) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  raise(sig);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  // A signal that could not end the process (ignored by a parent's set-up) leaves this way.
  _exit(128 + sig);
}

// The watchdog: the crash handling took too long; end the way the crash would have.
void on_alarm(int) {
  const int sig = g_crashing.load();
  die_by(sig ? sig : SIGABRT);
}

void fill_registers(const void* context, CrashInfo& info) {
#if defined(__x86_64__)
  if (!context) return;
  const auto* uc = static_cast<const ucontext_t*>(context);
  const greg_t* g = uc->uc_mcontext.gregs;
  const int order[17] = {REG_RAX, REG_RCX, REG_RDX, REG_RBX, REG_RSP, REG_RBP, REG_RSI, REG_RDI, REG_R8,
                         REG_R9,  REG_R10, REG_R11, REG_R12, REG_R13, REG_R14, REG_R15, REG_RIP};
  for (int i = 0; i < 17; ++i) info.amd64[i] = static_cast<std::uint64_t>(g[order[i]]);
  info.eflags = static_cast<std::uint32_t>(g[REG_EFL]);
  const std::uint64_t csgsfs = static_cast<std::uint64_t>(g[REG_CSGSFS]);
  info.cs = static_cast<std::uint16_t>(csgsfs & 0xFFFF);
  info.gs = static_cast<std::uint16_t>((csgsfs >> 16) & 0xFFFF);
  info.fs = static_cast<std::uint16_t>((csgsfs >> 32) & 0xFFFF);
  info.has_amd64_registers = true;
#else
  (void)context;
  (void)info;
#endif
}

void on_crash(int sig, siginfo_t* si, void* context) {
  int expected = 0;
  if (!g_crashing.compare_exchange_strong(expected, sig)) {
    // Another thread is writing its dump: wait here for the process to end.
    for (;;) {
      struct timespec ts {1, 0};
      nanosleep(&ts, nullptr);
    }
  }
  struct sigaction alarm_action {};
  alarm_action.sa_handler = on_alarm;
  sigemptyset(&alarm_action.sa_mask);
  sigaction(SIGALRM, &alarm_action, nullptr);
  sigset_t alarm_set;
  sigemptyset(&alarm_set);
  sigaddset(&alarm_set, SIGALRM);
  sigprocmask(SIG_UNBLOCK, &alarm_set, nullptr);
  alarm(g_watchdog_seconds);

  CrashInfo info;
  info.signal = sig;
  info.thread_id = static_cast<std::uint32_t>(syscall(SYS_gettid));
  if (si) {
    info.fault_address = reinterpret_cast<std::uint64_t>(si->si_addr);
  }
  fill_registers(context, info);
  // A signal sent by another process has no fault address: the instruction address stands in.
  if (si && si->si_code <= 0 && info.has_amd64_registers) info.fault_address = info.amd64[16];
  if (CrashCallback cb = g_callback.load()) cb(info);
  die_by(sig);
}

}  // namespace

bool crash_signals_install(CrashCallback callback, unsigned watchdog_seconds) {
  g_callback.store(callback);
  g_watchdog_seconds = watchdog_seconds ? watchdog_seconds : 1;
  stack_t ss {};
  ss.ss_sp = g_alt_stack;
  ss.ss_size = sizeof g_alt_stack;
  ss.ss_flags = 0;
  if (sigaltstack(&ss, nullptr) != 0) return false;
  struct sigaction sa {};
  sa.sa_sigaction = on_crash;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  for (int s : k_signals) sigaddset(&sa.sa_mask, s);
  bool ok = true;
  for (int s : k_signals) ok = sigaction(s, &sa, nullptr) == 0 && ok;
  return ok;
}

int crash_file_create(const char* path) {
  int fd;
  do {
    fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

bool crash_file_write(int fd, const void* data, std::size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    const ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

void crash_file_close(int fd) {
  if (fd >= 0) close(fd);
}

void crash_stderr(const char* text, std::size_t n) { crash_file_write(2, text, n); }

std::int64_t crash_unix_seconds() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts.tv_sec;
}

// Linux has no dump writer of its own; the callback writes what it needs with the calls above.
bool crash_write_system_dump(int) { return false; }

std::int32_t local_utc_offset_seconds() {
  const time_t now = time(nullptr);
  struct tm local {};
  if (!localtime_r(&now, &local)) return 0;
  return static_cast<std::int32_t>(local.tm_gmtoff);
}

unsigned processor_count() {
  const long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<unsigned>(n) : 1;
}

}  // namespace kvos
