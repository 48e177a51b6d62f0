// Child processes through the seam: arguments, exit codes, the streams a child gets, ending it.
#include "platform/process.h"

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace kvos {
namespace {

TEST(Process, ArgumentsAndExitCode) {
  Process p = Process::spawn("/bin/sh", {"sh", "-c", "exit $(($# + 3))", "x", "a b", "c"}, {});
  ASSERT_TRUE(p.valid());
  int code = -1;
  ASSERT_TRUE(p.wait(5000, &code));
  EXPECT_EQ(code, 5);
}

TEST(Process, MissingProgramFails) {
  ErrorCode e = 0;
  EXPECT_FALSE(Process::spawn("/nonexistent/program", {"x"}, {}, &e).valid());
  EXPECT_NE(e, 0u);
  EXPECT_FALSE(Process::spawn("", {}, {}).valid());
}

TEST(Process, SuspendResumeAndKill) {
  Process p = Process::spawn("/bin/sleep", {"sleep", "30"}, {});
  ASSERT_TRUE(p.valid());
  EXPECT_TRUE(p.suspend());
  EXPECT_TRUE(p.resume());
  EXPECT_FALSE(p.wait(20));
  EXPECT_TRUE(p.kill());
  int code = 0;
  ASSERT_TRUE(p.wait(5000, &code));
  EXPECT_EQ(code, 128 + 9);
  EXPECT_FALSE(p.kill());
}

// Without a regular file to inherit, the child's output goes nowhere rather than into a pipe of
// ours; standard input is always empty.
TEST(Process, ChildReadsEmptyInput) {
  kvtest::TempDir dir;
  const std::string out = dir.file("in.txt");
  Process p = Process::spawn("/bin/sh", {"sh", "-c", "cat > " + out}, {});
  ASSERT_TRUE(p.valid());
  int code = -1;
  ASSERT_TRUE(p.wait(5000, &code));
  EXPECT_EQ(code, 0);
  EXPECT_EQ(kvtest::read_file(out), "");
}

TEST(Process, CapturedOutputWithinItsLimits) {
  struct Case {
    const char* what;
    const char* script;
    std::size_t max_bytes;
    bool finished, too_long;
    int exit_code;
    const char* output;
  } cases[] = {
      {"output and code", "printf 'a\\nb'; echo err >&2; exit 3", 100, true, false, 3, "a\nb"},
      {"nothing", "exit 0", 100, true, false, 0, ""},
      {"too much", "head -c 5000 /dev/zero", 4096, false, true, -1, ""},
      {"hangs", "exec sleep 60", 100, false, false, -1, ""},
      {"closes its output and stays", "exec >/dev/null; exec sleep 60", 100, false, false, -1, ""},
  };
  for (const Case& c : cases) {
    const CapturedRun run = run_capture_output("/bin/sh", {"sh", "-c", c.script}, 500, c.max_bytes);
    EXPECT_TRUE(run.started) << c.what;
    EXPECT_EQ(run.finished, c.finished) << c.what;
    EXPECT_EQ(run.too_long, c.too_long) << c.what;
    EXPECT_EQ(run.exit_code, c.exit_code) << c.what;
    EXPECT_EQ(run.output, c.output) << c.what;
  }
  EXPECT_FALSE(run_capture_output("/nonexistent/prog", {"prog"}, 500, 100).started);
}

TEST(Process, FindsProcessesByProgramName) {
  // This test program is running; the kernel keeps at most 15 bytes of its name.
  EXPECT_EQ(find_process_named({"no-such-program", "kv_platform_tes"}), ProcessScan::found);
  EXPECT_EQ(find_process_named({"kv-no-such-program"}), ProcessScan::not_found);
  EXPECT_EQ(find_process_named({}), ProcessScan::not_found);
  // A name differing only in case is another program here.
  EXPECT_EQ(find_process_named({"KV_PLATFORM_TES"}), ProcessScan::not_found);
  EXPECT_EQ(obs_process_names(), std::vector<std::string>{"obs"});
}

}  // namespace
}  // namespace kvos

namespace kvos {
namespace {

TEST(Process, FindProgramThroughPath) {
  const std::string sh = find_program("sh");
  ASSERT_FALSE(sh.empty());
  EXPECT_EQ(sh.back(), 'h');
  EXPECT_TRUE(Process::spawn(sh, {"sh", "-c", "exit 0"}, {}).valid());
  EXPECT_EQ(find_program("kv-no-such-program"), "");
  EXPECT_EQ(find_program("bin/sh"), "");  // a path is not looked up
  EXPECT_EQ(find_program(""), "");
}

// Memory the process touches for itself shows in its private bytes.
TEST(Process, PrivateBytesGrowWithOwnMemory) {
  const std::uint64_t before = process_private_bytes();
  ASSERT_GT(before, 0u);
  std::vector<char> held(64u << 20, 1);
  for (std::size_t i = 0; i < held.size(); i += 4096) held[i] = static_cast<char>(i);
  EXPECT_GE(process_private_bytes(), before + (48u << 20));
  EXPECT_EQ(held[4096], 0);
}

}  // namespace
}  // namespace kvos
