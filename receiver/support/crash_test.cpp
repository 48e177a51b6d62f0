// Crash dumps: programs that crash leave a minidump a reader written from the minidump layout
// accepts, end by their signal, and a hanging dump is cut short by the watchdog. The real Korvanel
// leaves one too, and its next start reports the previous crash.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <ctime>

#include <chrono>
#include <string>
#include <vector>

#include "platform/crash_signals.h"
#include "platform/file.h"
#include "receiver/core/files.h"
#include "receiver/support/crash.h"
#include "testing/child.h"
#include "testing/hanging_files.h"
#include "testing/live_receiver.h"
#include "testing/receiver_run.h"
#include "testing/temp_dir.h"

namespace kvsupport {
namespace {

// A reader of its own, from the published minidump layout: header, directory, thread list and
// exception stream. Prints "ok <code> <thread id> <fault address>" or fails.
constexpr const char* k_reader = R"(import struct, sys
d = open(sys.argv[1], 'rb').read()
sig, ver, n, rva, chk, stamp, flags = struct.unpack_from('<IIIIIIQ', d, 0)
assert sig == 0x504D444D and ver & 0xFFFF == 0xA793 and flags == 0, (hex(sig), ver, flags)
streams = {}
for i in range(n):
    t, size, at = struct.unpack_from('<III', d, rva + 12 * i)
    assert at + size <= len(d), (t, size, at)
    streams[t] = (size, at)
size, at = streams[3]
count, = struct.unpack_from('<I', d, at)
assert count >= 1 and size >= 4 + 48 * count
tid, = struct.unpack_from('<I', d, at + 4)
ctx_size, ctx_rva = struct.unpack_from('<II', d, at + 4 + 40)
assert ctx_rva + ctx_size <= len(d)
size, at = streams[6]
assert size >= 168
etid, = struct.unpack_from('<I', d, at)
code, eflags, erec, addr = struct.unpack_from('<IIQQ', d, at + 8)
assert etid == tid
if ctx_size:
    assert ctx_size == 1232 and struct.unpack_from('<I', d, ctx_rva + 0x30)[0] & 0x100000
size, at = streams[7]
assert size == 56
print('ok', code, tid, addr)
)";

std::string reader_script(const kvtest::TempDir& dir) {
  const std::string path = dir.file("read_minidump.py");
  kvtest::write_file(path, k_reader);
  return path;
}

// The crash probe's environment: under the address sanitizer, its own fault handlers stand aside
// so that the program's handler is the one that runs, as in a normal build.
std::vector<std::string> probe_env() {
  const char* old = std::getenv("ASAN_OPTIONS");
  return {std::string("ASAN_OPTIONS=") + (old && *old ? std::string(old) + ":" : "") +
          "handle_segv=0:handle_sigbus=0:handle_sigill=0:handle_sigfpe=0:handle_abort=0:allow_user_segv_handler=1"};
}

// How each crash of the probe ends: the code the line and the dump carry, and the exit code a
// parent sees. Linux ends the program by the signal itself; Windows ends it with the exception's
// code (the C runtime's abort with the code of a fatal application exit).
#ifdef _WIN32
constexpr std::uint32_t k_segv = 0xC0000005, k_abort = 0x40000015, k_ill = 0xC000001D;
int exit_code_of(std::uint32_t code) { return static_cast<int>(code); }
#else
constexpr std::uint32_t k_segv = SIGSEGV, k_abort = SIGABRT, k_ill = SIGILL;
int exit_code_of(std::uint32_t code) { return 128 + static_cast<int>(code); }
#endif

// The reader's line for a dump file.
std::vector<std::string> read_dump(const kvtest::TempDir& dir, const std::string& dump) {
  std::vector<std::string> lines;
  EXPECT_EQ(kvtest::run_program({"/usr/bin/python3", kvtest::peer_path(reader_script(dir)), kvtest::peer_path(dump)}, &lines), 0);
  return lines;
}

std::vector<std::string> dumps_in(const std::string& folder) {
  std::vector<std::string> names;
  for (const kvcore::FileEntry& e : kvcore::list_files(folder, "crash-receiver-*.dmp")) names.push_back(e.name);
  return names;
}

bool dump_name_shape(const std::string& name) {
  // crash-receiver-YYYYMMDD-hhmmss.dmp
  if (name.size() != 34 || name.rfind("crash-receiver-", 0) != 0 || name.substr(30) != ".dmp" || name[23] != '-')
    return false;
  for (std::size_t i : {15, 16, 17, 18, 19, 20, 21, 22, 24, 25, 26, 27, 28, 29})
    if (name[i] < '0' || name[i] > '9') return false;
  return true;
}

TEST(CrashDump, PathFollowsTheLocalTimeAndItsLimit) {
  struct Case {
    std::int64_t unix_s;
    std::int32_t offset;
    const char* expect;
  } cases[] = {
      {1767261600, 0, "/d/crash-receiver-20260101-100000.dmp"},
      {1767261600, 3600, "/d/crash-receiver-20260101-110000.dmp"},
      {1767225599, -18000, "/d/crash-receiver-20251231-185959.dmp"},
      {1767225599, 1, "/d/crash-receiver-20260101-000000.dmp"},
  };
  for (const Case& c : cases) EXPECT_EQ(crash_dump_path("/d", "receiver", c.unix_s, c.offset), c.expect);
  EXPECT_EQ(crash_dump_path("/" + std::string(270, 'f'), "receiver", 0, 0).size(), 272u + 34u);
  EXPECT_EQ(crash_dump_path("/" + std::string(300, 'f'), "receiver", 0, 0), "");
}

TEST(CrashDump, BuiltDumpIsANormalMinidump) {
  kvtest::TempDir dir;
  std::uint64_t regs[17];
  for (int i = 0; i < 17; ++i) regs[i] = 0x1000 + i;
  CrashDumpFacts f;
  f.signal = 11;
  f.fault_address = 0xdead0;
  f.thread_id = 4242;
  f.amd64 = regs;
  unsigned char bytes[k_crash_dump_size];
  const std::size_t n = crash_dump_build(f, bytes);
  kvtest::write_file(dir.file("a.dmp"), std::string(reinterpret_cast<char*>(bytes), n));
  std::vector<std::string> lines = read_dump(dir, dir.file("a.dmp"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "ok 11 4242 " + std::to_string(0xdead0));
  // Without registers the thread carries no context, and the dump is still whole.
  f.amd64 = nullptr;
  const std::size_t m = crash_dump_build(f, bytes);
  kvtest::write_file(dir.file("b.dmp"), std::string(reinterpret_cast<char*>(bytes), m));
  lines = read_dump(dir, dir.file("b.dmp"));
  EXPECT_EQ(lines.at(0), "ok 11 4242 " + std::to_string(0xdead0));
}

struct ProbeCase {
  const char* how;
  std::uint32_t code;
};

class CrashProbe : public ::testing::TestWithParam<ProbeCase> {};

TEST_P(CrashProbe, LeavesADumpAndEndsByItsSignal) {
  kvtest::TempDir dir;
  const std::string folder = dir.file("data");
  const std::string err = dir.file("stderr.txt");
  kvtest::Child probe({KV_CRASH_PROBE, folder, GetParam().how, err}, probe_env());
  ASSERT_TRUE(probe.started());
  EXPECT_EQ(probe.read_line(30000).value_or(""), "ready");
  EXPECT_EQ(probe.wait(60000), exit_code_of(GetParam().code));

  const std::vector<std::string> dumps = dumps_in(folder);
  ASSERT_EQ(dumps.size(), 1u);
  EXPECT_TRUE(dump_name_shape(dumps[0])) << dumps[0];
  const std::vector<std::string> lines = read_dump(dir, folder + "/" + dumps[0]);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("ok " + std::to_string(GetParam().code) + " ", 0), 0u) << lines[0];

  char code[16];
  std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(GetParam().code));
  EXPECT_EQ(kvtest::read_file(err), std::string("CRASH ") + code + ": writing a minidump to " + folder + "\n");

  // The crash counts until the next orderly exit.
  EXPECT_TRUE(previous_crash(folder, "receiver", "crash-receiver-*.dmp"));
  clean_exit_marker(folder, "receiver");
  EXPECT_FALSE(previous_crash(folder, "receiver", "crash-receiver-*.dmp"));
}

INSTANTIATE_TEST_SUITE_P(Signals, CrashProbe,
                         ::testing::Values(ProbeCase{"segv", k_segv}, ProbeCase{"abort", k_abort},
                                           ProbeCase{"ill", k_ill}),
                         [](const auto& info) { return std::string(info.param.how); });

TEST(CrashProbe, AFolderThatCannotBeWrittenLeavesNoDumpButTheSignalStillEnds) {
  kvtest::TempDir dir;
  const std::string folder = dir.file("data");
  kvtest::write_file(folder, "a file where the folder should be");
  kvtest::Child probe({KV_CRASH_PROBE, folder, "segv", dir.file("stderr.txt")}, probe_env());
  // crash_setup refuses nothing here (the handler is installed), the dump just cannot be made.
  EXPECT_EQ(probe.read_line(30000).value_or(""), "ready");
  EXPECT_EQ(probe.wait(60000), exit_code_of(k_segv));
  char line[32];
  std::snprintf(line, sizeof line, "CRASH 0x%08X", static_cast<unsigned>(k_segv));
  EXPECT_NE(kvtest::read_file(dir.file("stderr.txt")).find(line), std::string::npos);
}

// Every name the dump could take in the next minute and a half is a file nobody reads, so that
// the dump's write hangs as on a stuck disk: only the watchdog's 15 s end the crash, and the
// program still ends the way its crash would.
TEST(CrashProbe, AHangingDumpIsEndedByTheWatchdog) {
  kvtest::TempDir dir;
  kvtest::HangingFolder folder;
  const std::time_t now = std::time(nullptr);
  const std::int32_t offset = kvos::local_utc_offset_seconds();
  for (int s = -5; s <= 90; ++s) {
    const std::string path = crash_dump_path(folder.path(), "receiver", now + s, offset);
    ASSERT_TRUE(folder.add(path)) << path;
  }
  const auto start = std::chrono::steady_clock::now();
  kvtest::Child probe({KV_CRASH_PROBE, folder.path(), "segv", dir.file("stderr.txt")}, probe_env());
  EXPECT_EQ(probe.read_line(30000).value_or(""), "ready");
  EXPECT_EQ(probe.wait(90000), exit_code_of(k_segv));
  // It did hang: only the watchdog's 15 s ended it.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(14));
  EXPECT_NE(kvtest::read_file(dir.file("stderr.txt")).find("writing a minidump to " + folder.path()), std::string::npos);
}

// The real Korvanel, crashed as a fault of its own would crash it, leaves its dump, and its next
// start reports the crash.
TEST(CrashReceiver, KorvanelLeavesADumpAndItsNextStartReportsIt) {
  kvtest::TempDir dir;
  kvtest::LiveReceiver rx("crash");
  ASSERT_TRUE(rx.start());
  ASSERT_TRUE(kvtest::crash_process(rx.pid()));
  EXPECT_EQ(rx.stop(30000), exit_code_of(k_segv));
  const std::vector<std::string> dumps = dumps_in(rx.data_dir());
  ASSERT_EQ(dumps.size(), 1u) << rx.output();
  const std::vector<std::string> lines = read_dump(dir, rx.data_dir() + "/" + dumps[0]);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0].rfind("ok " + std::to_string(k_segv) + " ", 0), 0u) << lines[0];

  // The next start, in the same folders, says so; its orderly end then clears it.
  std::vector<std::string> argv = {kvtest::build_dir() + "/receiver/app/Korvanel", "--name", rx.name(), "--ctl",
                                   std::to_string(rx.control_port()), "--port", std::to_string(rx.media_port()),
                                   "--seconds", "2"};
  for (const std::string& a : kvtest::receiver_test_args()) argv.push_back(a);
  kvtest::Child next(argv, rx.environment());
  bool reported = false;
  std::string said;
  while (std::optional<std::string> line = next.read_line(30000)) {
    said += *line + "\n";
    if (line->find("the previous run crashed; its crash dump is in " + rx.data_dir()) != std::string::npos) reported = true;
  }
  EXPECT_TRUE(reported) << said;
  EXPECT_EQ(next.wait(30000), 0);
  EXPECT_FALSE(previous_crash(rx.data_dir(), "receiver", "crash-receiver-*.dmp"));
}

}  // namespace
}  // namespace kvsupport
