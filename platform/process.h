#pragma once
// Child processes: start a program with its own argument list, wait for it, end it.
//
// A child inherits nothing but what the caller names: standard input reads an empty device, and
// standard output and error are either this process's own streams (when asked and when they are
// regular files, such as the log file a supervisor handed us) or the empty device.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/errors.h"

namespace kvos {

struct SpawnOptions {
  bool inherit_stdout = false;  // keep this process's standard output
  bool inherit_stderr = false;  // keep this process's standard error
  // When set, standard output and error both go to this file, created or emptied first (the
  // inherit flags are then not used).
  std::string output_file;
  // The child is ended when this process ends, however it ends; it also gets a process group of
  // its own so that a terminal's signals meant for this process do not reach it.
  bool end_with_parent = false;
  // When not -1, this descriptor becomes the child's descriptor 3 (only without end_with_parent).
  int pass_fd = -1;
};

// A program run to read what it prints: its standard output, at most max_bytes of it; standard
// error and input are the empty device. A child that runs past timeout_ms or prints more is ended.
struct CapturedRun {
  bool started = false;   // the program could be started
  bool finished = false;  // it ended by itself within the time limit
  bool too_long = false;  // it printed more than max_bytes
  int exit_code = -1;     // as Process::wait gives it; -1 when it did not finish
  std::string output;
};
CapturedRun run_capture_output(const std::string& path, const std::vector<std::string>& args, std::int64_t timeout_ms,
                               std::size_t max_bytes);

class Process;
namespace win {
// A Process for a child that another part of the Windows seam started (it takes the handle).
Process adopt_child(void* process_handle, int pid);
}  // namespace win

class Process {
 public:
  Process() = default;
  ~Process();  // neither waits for nor ends the child
  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Starts `path` with `args` (args[0] included, as the child sees it).
  static Process spawn(const std::string& path, const std::vector<std::string>& args,
                       const SpawnOptions& options, ErrorCode* error = nullptr);

  bool valid() const { return pid_ > 0; }
  int id() const { return pid_; }
  // Waits up to timeout_ms (negative: no limit). True when the child ended; its exit code (or 128 +
  // signal number) goes to `exit_code`.
  bool wait(std::int64_t timeout_ms, int* exit_code = nullptr);
  // Ends the child at once.
  bool kill();
  // Holds the child still, and lets it run again (a sender that stops answering, in tests).
  bool suspend();
  bool resume();

 private:
  friend CapturedRun run_capture_output(const std::string&, const std::vector<std::string>&, std::int64_t,
                                        std::size_t);
  friend Process win::adopt_child(void*, int);
  int pid_ = -1;
  bool reaped_ = false;
};

// Whether a process runs whose program name is one of `names` (compared as this system names
// programs: exactly here, without regard to case on Windows).
enum class ProcessScan {
  found,      // at least one such process runs
  not_found,  // the whole process list was walked and none matched
  failed,     // the list could not be had or walked to its end
};
ProcessScan find_process_named(const std::vector<std::string>& names);
// The program names of OBS Studio's own process on this system.
const std::vector<std::string>& obs_process_names();

// The full path of the program `name` as the shell would find it through PATH (the first
// executable regular file of that name); empty when none is found. A name with a '/' is not looked up.
std::string find_program(const std::string& name);

// Standard output (1) or standard error (2) of this process is a regular file.
bool standard_stream_is_file(int stream);
// Standard output (1) and standard error (2) are the same open file.
bool standard_streams_same();
// Flushes the C streams and the descriptors' pending writes of standard output and error.
void flush_standard_streams();

// Memory this process holds for itself alone (what the system would have to find room for were it
// to go on), in bytes; 0 when the system cannot tell.
std::uint64_t process_private_bytes();

// Caps the size of every file this process writes at `bytes`: a write past the cap fails the way a
// full disk fails it, and the process goes on. False where the system has no such cap.
bool cap_file_size(std::uint64_t bytes);

}  // namespace kvos
