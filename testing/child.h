#pragma once
// Starts a helper program for a test, reads what it prints and ends it.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kvtest {

// Where a child's standard error goes: to the test's own, or into the output the test reads (for a
// program whose messages to the user are part of what is checked).
enum class ErrorStream { own, into_output };

class Child {
 public:
  // argv[0] is the program path. Standard output is read through `read_line`; standard error goes
  // to the test's own unless `error` joins it to the output.
  explicit Child(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env = {},
                 ErrorStream error = ErrorStream::own);
  ~Child();  // kills and reaps a child that still runs
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0; }
  // One line of the child's output without its line feed; nothing when the child closed its output
  // or the wait ran out.
  std::optional<std::string> read_line(int timeout_ms = 10000);
  // Exactly n bytes of the child's output (for programs that print binary data); nothing when the
  // output closed or the wait ran out first (bytes read so far stay for the next call).
  std::optional<std::string> read_bytes(std::size_t n, int timeout_ms = 10000);
  // Whether read_line found the output closed (nothing more will come), as opposed to a wait that ran out.
  bool output_closed() const { return output_closed_ || out_fd_ < 0; }
  // Waits for the exit; the exit code, 128 + signal when it was killed, or -1 when it did not end.
  int wait(int timeout_ms = 10000);
  void kill_now();
  // Holds the running child still (true), as a peer that stops answering, or lets it go on (false).
  bool hold_still(bool still);
  int pid() const { return pid_; }

 private:
  // Reads into the buffer until `enough` holds; false when the output closed or the deadline passed.
  bool fill_until(const std::function<bool()>& enough, std::chrono::steady_clock::time_point deadline);
#ifdef _WIN32
  // A Unix program started through Wine (a test's Linux peer) rather than a Windows one.
  bool unix_ = false;
  void unix_start(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env, ErrorStream error);
  void unix_end();
  bool unix_fill_until(const std::function<bool()>& enough, std::chrono::steady_clock::time_point deadline);
  std::optional<std::string> unix_read_line(int timeout_ms);
  std::optional<std::string> unix_read_bytes(std::size_t n, int timeout_ms);
  int unix_wait(int timeout_ms);
  void unix_kill_now();
  bool unix_hold_still(bool still);
#endif
  int pid_ = -1;
  int out_fd_ = -1;
  std::string buffered_;
  int status_ = -1;
  bool reaped_ = false;
  bool output_closed_ = false;
};

// Runs a program to its end, reading its output (each wait for a line up to 5 s): the lines into
// `lines` when given, and the exit code, or -1 when it did not start or did not end.
int run_program(const std::vector<std::string>& argv, std::vector<std::string>* lines = nullptr);

// The build folder of the tests: KV_BUILD_DIR, else the folder this build was configured in.
std::string build_dir();
// The project's source folder (with its closing slash), for the scripts and peers tests run. Taken
// from the build's configuration rather than __FILE__, which a compiler cache may make relative.
std::string source_dir();
// Path of a helper program built beside the tests (testing/tools), found through KV_BUILD_DIR.
std::string helper_program(const std::string& name);
// A path of this test's as a Linux peer (a Unix program the test starts) names it: the same path on
// Linux, the Unix path of a Windows one under Wine.
std::string peer_path(const std::string& path);

// Makes the process `pid` crash as a fault of its own would: on Linux by SIGSEGV; on Windows by a
// thread started in it at an address nothing is mapped at (an access violation of that process).
bool crash_process(int pid);

// True once the process `pid` (a child of this one, not yet reaped) has ended: it can be reaped
// without waiting, or is gone. It is left for its parent to reap.
bool process_ended(int pid);

// A path whose file the system reports as a regular file of size 0 that still gives bytes when
// read, as a file does that grows while it is being read.
std::string growing_file_path();

}  // namespace kvtest
