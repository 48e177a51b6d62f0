// The crash seam as every host must keep it: a fatal fault or an abort runs the callback on the
// crashing thread with what the system said about it, and the process then ends by that crash.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "platform/crash_signals.h"
#include "platform/signals.h"
#include "testing/self_child.h"

namespace {

char g_report_path[1024];
char g_dump_path[1024];

// Async-safe: writes "<code> <system dump written>" with the seam's primitives only.
void on_crash(const kvos::CrashInfo& info) {
  char line[64];
  std::size_t n = 0;
  std::uint32_t code = static_cast<std::uint32_t>(info.signal);
  char digits[16];
  int d = 0;
  do {
    digits[d++] = static_cast<char>('0' + code % 10);
    code /= 10;
  } while (code);
  while (d) line[n++] = digits[--d];
  const int dump = kvos::crash_file_create(g_dump_path);
  const bool wrote = dump >= 0 && kvos::crash_write_system_dump(dump);
  kvos::crash_file_close(dump);
  line[n++] = ' ';
  line[n++] = wrote ? '1' : '0';
  line[n++] = info.has_amd64_registers && info.amd64[16] != 0 ? 'r' : '-';
  const int fd = kvos::crash_file_create(g_report_path);
  if (fd >= 0) {
    kvos::crash_file_write(fd, line, n);
    kvos::crash_file_close(fd);
  }
}

int crash_child(const std::vector<std::string>& args) {
  if (args.size() != 2) return 2;
  if (args[0] == "stop") {
    // Waits for a polite stop request and ends normally once it came.
    static std::atomic<bool> stop {false};
    if (!kvos::route_stop_signals(&stop)) return 3;
    kvtest::self_child_say("ready");
    for (int i = 0; i < 60000 && !stop.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    kvtest::self_child_say(stop.load() ? "stopping" : "never asked");
    return stop.load() ? 0 : 4;
  }
  std::snprintf(g_report_path, sizeof g_report_path, "%s/report.txt", args[1].c_str());
  std::snprintf(g_dump_path, sizeof g_dump_path, "%s/system.dmp", args[1].c_str());
  if (!kvos::crash_signals_install(on_crash, 15)) return 3;
  if (args[0] == "fault") {
    // An address no program maps (a null pointer would be caught by the sanitizer first).
    volatile std::uintptr_t nowhere = 64;
    *reinterpret_cast<volatile int*>(nowhere) = 1;
  }
  if (args[0] == "abort") std::abort();
  return 2;
}
const bool g_child = kvtest::run_self_child_role("crash", crash_child);

#ifdef _WIN32
// Windows ends a crashed process with the exception's code and has its own dump writer.
constexpr bool kSystemDumps = true;
int exit_code_of(std::uint32_t code) { return static_cast<int>(code); }
#else
constexpr bool kSystemDumps = false;
int exit_code_of(std::uint32_t signal) { return 128 + static_cast<int>(signal); }
#endif

TEST(CrashOnEveryHost, FaultAndAbortRunTheCallbackThenEndTheProcessByTheCrash) {
  for (const char* kind : {"fault", "abort"}) {
    kvtest::TempDir dir;
    kvtest::SelfChild child("crash", {kind, dir.path()});
    ASSERT_TRUE(child.started());
    const int code = child.wait();
    const std::string report = kvtest::read_file(dir.file("report.txt"));
    ASSERT_FALSE(report.empty()) << kind << ": exit " << code << "; " << child.output();
    const std::uint32_t crash_code = static_cast<std::uint32_t>(std::strtoul(report.c_str(), nullptr, 10));
    EXPECT_NE(crash_code, 0u) << kind;
    EXPECT_EQ(code, exit_code_of(crash_code)) << kind << ": " << report;
    // The faulting instruction's registers come with the crash.
    EXPECT_EQ(report.back(), 'r') << kind << ": " << report;
    const std::string dump = kvtest::read_file(dir.file("system.dmp"));
    if (kSystemDumps) {
      EXPECT_EQ(report.substr(report.size() - 2, 1), "1") << kind << ": " << report;
      EXPECT_EQ(dump.substr(0, 4), "MDMP") << kind;
    } else {
      EXPECT_EQ(report.substr(report.size() - 2, 1), "0") << kind << ": " << report;
    }
  }
}

TEST(StopSignalsOnEveryHost, AChildAskedToStopEndsNormally) {
  kvtest::TempDir dir;
  kvtest::SelfChild child("crash", {"stop", dir.path()});
  std::string said;
  ASSERT_TRUE(child.wait_for_line("ready", &said)) << said;
  EXPECT_TRUE(kvos::ask_process_to_stop(child.id()));
  EXPECT_EQ(child.wait(), 0) << child.output();
  EXPECT_NE(child.output().find("stopping"), std::string::npos) << child.output();
  EXPECT_FALSE(kvos::ask_process_to_stop(0));
}

}  // namespace
