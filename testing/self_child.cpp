/*
 * Lets a test program start itself again as a child that plays a named role. The parent packs the
 * role's name and arguments into one environment variable and spawns its own executable; in the
 * child, run_self_child_role finds its name there, runs the role and ends the process. The child
 * reports through its standard output, which goes to a file that wait_for_line polls.
 */
#include "testing/self_child.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

namespace kvtest {

namespace {

constexpr char kRoleVariable[] = "KV_SELF_CHILD";
// The program's path handed to the child: a role runs before the test library has read the
// command line, and a role that starts a child of its own needs it.
constexpr char kProgramVariable[] = "KV_SELF_PROGRAM";
// The fields of the variable: the role's name, then its arguments, each ended by this byte.
constexpr char kSeparator = '\x1f';

// Fields are ended, not separated, by the byte, so empty arguments survive: name "echo" with "a"
// and "" is packed as three ended fields and comes back as three. Text after the last separator is
// dropped.
std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> out;
  std::string part;
  for (char c : text) {
    if (c == kSeparator) {
      out.push_back(part);
      part.clear();
    } else {
      part += c;
    }
  }
  return out;
}

std::string role_value(const std::string& name, const std::vector<std::string>& args) {
  std::string role = name + kSeparator;
  for (const std::string& a : args) role += a + kSeparator;
  return role;
}

}  // namespace

SelfChildEnvironment::SelfChildEnvironment(const std::string& name, const std::vector<std::string>& args)
    : env_(kRoleVariable, role_value(name, args)), program_(kProgramVariable, self_program()) {}

// Returns only when the variable is unset, empty or names another role, so a program can try
// several roles in turn.
bool run_self_child_role(const char* name, SelfChildRole role) {
  const char* v = std::getenv(kRoleVariable);
  if (!v || !*v) return false;
  std::vector<std::string> fields = split(v);
  if (fields.empty() || fields[0] != name) return false;
  fields.erase(fields.begin());
  const int code = role(fields);
  // _Exit runs no destructors or exit handlers and need not flush stdio, so buffered output would
  // be lost without these flushes.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

void self_child_say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  // Output to a file is normally buffered in full; unflushed, the line would not reach a waiting
  // parent.
  std::fflush(stdout);
  kvos::flush_standard_streams();
}

void self_child_wait_forever() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

// The argument list is empty until the test library has been initialised; then the path handed
// down by the parent serves, or "" when there is none.
std::string self_program() {
  const std::vector<std::string> argv = ::testing::internal::GetArgvs();
  if (!argv.empty()) return argv[0];
  const char* handed = std::getenv(kProgramVariable);
  return handed ? handed : "";
}

SelfChild::SelfChild(const std::string& name, const std::vector<std::string>& args, bool end_with_parent) {
  output_file_ = dir_.file("child-output.txt");
  kvos::SpawnOptions options;
  options.output_file = output_file_;
  options.end_with_parent = end_with_parent;
  // The options carry no environment, so the role reaches the child through these variables, which
  // must be set before the spawn.
  SelfChildEnvironment env(name, args);
  const std::string program = self_program();
  process_ = kvos::Process::spawn(program, {program}, options);
}

bool SelfChild::wait_for_line(const std::string& line, std::string* output, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const std::string text = read_file(output_file_);
    if (output) *output = text;
    // Each round scans the file from its start, so a line that was already found matches again in
    // a later call.
    std::size_t at = 0;
    while (at < text.size()) {
      std::size_t end = text.find('\n', at);
      if (end == std::string::npos) break;  // a line is whole once its end came
      std::string got = text.substr(at, end - at);
      if (!got.empty() && got.back() == '\r') got.pop_back();
      if (got == line) return true;
      // A line starting with "failed" ends the wait early, but only if it stands before the wanted
      // one.
      if (got.rfind("failed", 0) == 0) return false;
      at = end + 1;
    }
    int code = -1;
    // ended_ remembers an exit seen here, so wait() returns the stored code and does not wait on
    // the process again.
    if (!ended_ && process_.wait(0, &code)) {
      ended_ = true;
      exit_code_ = code;
    }
    if (ended_ || !process_.valid() || std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

int SelfChild::wait() {
  int code = -1;
  if (!ended_ && process_.wait(30000, &code)) {
    ended_ = true;
    exit_code_ = code;
  }
  return exit_code_;
}

}  // namespace kvtest
