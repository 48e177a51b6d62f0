#pragma once
// Starts a helper program for a test, reads what it prints and ends it.
#include <optional>
#include <string>
#include <vector>

namespace kvtest {

class Child {
 public:
  // argv[0] is the program path. Standard output is read through `read_line`; standard error goes
  // to the test's own.
  explicit Child(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env = {});
  ~Child();  // kills and reaps a child that still runs
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0; }
  // One line of the child's output without its line feed; nothing when the child closed its output
  // or the wait ran out.
  std::optional<std::string> read_line(int timeout_ms = 10000);
  // Waits for the exit; the exit code, 128 + signal when it was killed, or -1 when it did not end.
  int wait(int timeout_ms = 10000);
  void kill_now();
  int pid() const { return pid_; }

 private:
  int pid_ = -1;
  int out_fd_ = -1;
  std::string buffered_;
  int status_ = -1;
  bool reaped_ = false;
};

// Path of a helper program built beside the tests (testing/tools), found through KV_BUILD_DIR.
std::string helper_program(const std::string& name);

// A path whose file the system reports as a regular file of size 0 that still gives bytes when
// read, as a file does that grows while it is being read.
std::string growing_file_path();

}  // namespace kvtest
