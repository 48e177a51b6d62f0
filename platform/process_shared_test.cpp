// Child processes as every host must start and end them, with this test program as the child:
// arguments arrive as given, a killed child says so, a child tied to its parent ends with it, and
// captured output keeps to its limits.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "platform/named_objects.h"
#include "platform/process.h"
#include "testing/self_child.h"

namespace {

using kvtest::self_child_say;

std::string unique_name(const std::string& what) {
  static const std::string run = std::to_string(std::random_device{}()) + "-" + std::to_string(std::random_device{}());
  return "Local\\kvtest-proc-" + run + "-" + what;
}

int process_child(const std::vector<std::string>& args) {
  if (args.empty()) return 2;
  const std::string& how = args[0];
  if (how == "echo") {
    // Each argument after the exit code on a line of its own, bracketed so that empty ones show.
    for (std::size_t i = 2; i < args.size(); ++i) self_child_say("[" + args[i] + "]");
    return std::atoi(args[1].c_str());
  }
  if (how == "streams") {
    std::fputs("to output\n", stdout);
    std::fflush(stdout);
    std::fputs("to error\n", stderr);
    std::fflush(stderr);
    return 0;
  }
  if (how == "print") {
    std::fputs(std::string(static_cast<std::size_t>(std::atoi(args[1].c_str())), 'x').c_str(), stdout);
    std::fflush(stdout);
    return 0;
  }
  if (how == "stay") {
    self_child_say("ready");
    kvtest::self_child_wait_forever();
  }
  if (how == "hold") {
    kvos::ErrorCode e = 0;
    kvos::NamedLock lock = kvos::NamedLock::acquire(args[1], 0, &e);
    if (!lock) {
      self_child_say("failed " + std::to_string(e));
      return 1;
    }
    self_child_say("ready");
    kvtest::self_child_wait_forever();
  }
  if (how == "tie") {
    // Starts a child of its own that ends with it and holds the lock args[1].
    kvtest::SelfChild grandchild("process", {"hold", args[1]}, true);
    std::string said;
    if (!grandchild.wait_for_line("ready", &said)) {
      self_child_say("failed " + said);
      return 1;
    }
    self_child_say("ready");
    kvtest::self_child_wait_forever();
  }
  return 2;
}
const bool g_child = kvtest::run_self_child_role("process", process_child);

TEST(ProcessOnEveryHost, ArgumentsArriveAsGivenAndTheExitCodeComesBack) {
  const std::vector<std::string> args = {"plain", "with space", "", "q\"uote", "back\\slash\\", "tail\\\"mix", "tab\there"};
  std::vector<std::string> all = {"echo", "7"};
  all.insert(all.end(), args.begin(), args.end());
  kvtest::SelfChild child("process", all);
  ASSERT_TRUE(child.started());
  EXPECT_EQ(child.wait(), 7) << child.output();
  std::string expected;
  for (const std::string& a : args) expected += "[" + a + "]\n";
  std::string got = child.output();
  for (std::size_t at; (at = got.find('\r')) != std::string::npos;) got.erase(at, 1);
  EXPECT_EQ(got, expected);
}

TEST(ProcessOnEveryHost, OutputFileTakesBothStreams) {
  kvtest::SelfChild child("process", {"streams"});
  ASSERT_EQ(child.wait(), 0);
  const std::string out = child.output();
  EXPECT_NE(out.find("to output"), std::string::npos) << out;
  EXPECT_NE(out.find("to error"), std::string::npos) << out;
}

TEST(ProcessOnEveryHost, HeldStillResumedAndKilled) {
  kvtest::SelfChild child("process", {"stay"});
  std::string said;
  ASSERT_TRUE(child.wait_for_line("ready", &said)) << said;
  EXPECT_TRUE(child.process().suspend());
  EXPECT_TRUE(child.process().resume());
  EXPECT_FALSE(child.process().wait(20));
  EXPECT_TRUE(child.kill());
  // Ended at once: the code says it was killed (128 + the kill signal's number on every host).
  EXPECT_EQ(child.wait(), 128 + 9);
  EXPECT_FALSE(child.kill());
}

TEST(ProcessOnEveryHost, ChildTiedToItsParentEndsWithIt) {
  const std::string lock = unique_name("tied");
  kvtest::SelfChild parent("process", {"tie", lock});
  std::string said;
  ASSERT_TRUE(parent.wait_for_line("ready", &said)) << said;
  kvos::ErrorCode e = 0;
  EXPECT_FALSE(kvos::NamedLock::acquire(lock, 0, &e));
  EXPECT_EQ(e, kvos::err::lock_violation);
  // The grandchild holds the lock until it is ended along with the parent it is tied to.
  EXPECT_TRUE(parent.kill());
  parent.wait();
  kvos::NamedLock taken = kvos::NamedLock::acquire(lock, 30000, &e);
  EXPECT_TRUE(taken) << e;
}

TEST(ProcessOnEveryHost, CapturedOutputKeepsToItsLimits) {
  const std::string self = kvtest::self_program();
  {
    kvtest::SelfChildEnvironment role("process", {"print", "100"});
    const kvos::CapturedRun run = kvos::run_capture_output(self, {self}, 30000, 1000);
    EXPECT_TRUE(run.started);
    EXPECT_TRUE(run.finished);
    EXPECT_FALSE(run.too_long);
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.output, std::string(100, 'x'));
  }
  {
    kvtest::SelfChildEnvironment role("process", {"print", "100000"});
    const kvos::CapturedRun run = kvos::run_capture_output(self, {self}, 30000, 1000);
    EXPECT_TRUE(run.started);
    EXPECT_FALSE(run.finished);
    EXPECT_TRUE(run.too_long);
    EXPECT_TRUE(run.output.empty());
  }
  {
    kvtest::SelfChildEnvironment role("process", {"stay"});
    const kvos::CapturedRun run = kvos::run_capture_output(self, {self}, 300, 1000);
    EXPECT_TRUE(run.started);
    EXPECT_FALSE(run.finished);
    EXPECT_EQ(run.exit_code, -1);
  }
  const kvos::CapturedRun missing = kvos::run_capture_output(self + "-missing", {"x"}, 1000, 1000);
  EXPECT_FALSE(missing.started);
}

TEST(ProcessOnEveryHost, ScanFindsThisProgramAndNotAnUnknownOne) {
  const std::string self = kvtest::self_program();
  const std::string base = self.substr(self.find_last_of("/\\") + 1);
  // As the system names programs: the file name (with its ".exe" where it has one), or its first
  // 15 bytes where the system keeps no more.
  EXPECT_EQ(kvos::find_process_named({base, base.substr(0, 15), base + ".exe"}), kvos::ProcessScan::found);
  EXPECT_EQ(kvos::find_process_named({"kv-no-such-program-anywhere"}), kvos::ProcessScan::not_found);
  EXPECT_GT(kvos::process_private_bytes(), 0u);
}

}  // namespace
