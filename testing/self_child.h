#pragma once
// Tests that need a second process start the test program itself again in a role: the child finds
// its role in an environment variable before any test runs, does what the role says and ends.
// The same code serves both hosts, since it starts the child through the OS seam.
#include <chrono>
#include <string>
#include <vector>

#include "platform/process.h"
#include "testing/temp_dir.h"

namespace kvtest {

using SelfChildRole = int (*)(const std::vector<std::string>& args);

// In a child started by SelfChild with this role's name: runs `role` with the child's arguments
// and ends the process with its exit code. Elsewhere returns false. Call it from a namespace-scope
// initialiser of the test file that has the role.
bool run_self_child_role(const char* name, SelfChildRole role);

// Prints one line to standard output at once (the parent reads the child's output file).
void self_child_say(const std::string& line);
// A role's way to wait to be ended by its parent.
[[noreturn]] void self_child_wait_forever();

class SelfChild {
 public:
  // Starts this test program in role `name` with `args`; its standard output and error go to a
  // file of the child's own. `end_with_parent` as in SpawnOptions.
  SelfChild(const std::string& name, const std::vector<std::string>& args, bool end_with_parent = false);
  bool started() const { return process_.valid(); }
  int id() const { return process_.id(); }
  // Waits until the child printed the line `line` (true) or printed "failed ..." or ended or 30 s
  // passed (false, with what it printed in `*output`).
  bool wait_for_line(const std::string& line, std::string* output = nullptr,
                     std::chrono::milliseconds limit = std::chrono::seconds(30));
  std::string output() const { return read_file(output_file_); }
  bool kill() { return process_.kill(); }
  // Waits up to 30 s for the child to end; its exit code, or -1 when it did not end.
  int wait();
  kvos::Process& process() { return process_; }

 private:
  TempDir dir_;
  std::string output_file_;
  kvos::Process process_;
  bool ended_ = false;
  int exit_code_ = -1;
};

// Sets the role for programs this process starts by other means (run_capture_output) while it lives.
class SelfChildEnvironment {
 public:
  SelfChildEnvironment(const std::string& name, const std::vector<std::string>& args);

 private:
  ScopedEnv env_;
  ScopedEnv program_;
};

// The test program's own path, as it was started.
std::string self_program();

}  // namespace kvtest
