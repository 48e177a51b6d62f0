// The runner reads the checked file through the descriptor it inherits, never through its name.
#include "platform/checked_file.h"

namespace kvos {

Process CheckedFile::start_with(const std::string& runner, const std::vector<std::string>& args,
                                ErrorCode* error) const {
  if (!file_.valid()) {
    if (error) *error = err::invalid_parameter;
    return Process();
  }
  std::vector<std::string> argv = {runner, "/dev/fd/3"};
  argv.insert(argv.end(), args.begin(), args.end());
  SpawnOptions options;
  options.pass_fd = static_cast<int>(file_.native());
  return Process::spawn(runner, argv, options, error);
}

// The files checked here are Windows installers, which this system does not run; it has no jobs.
Process CheckedFile::start_itself(const std::string&, const std::string&, bool* inside_job, ErrorCode* error) const {
  if (inside_job) *inside_job = false;
  if (error) *error = file_.valid() ? err::not_supported : err::invalid_parameter;
  return Process();
}

bool runs_windows_programs() { return false; }

bool CheckedFile::open_through_shell(const std::string&, ErrorCode* error) const {
  if (error) *error = file_.valid() ? err::not_supported : err::invalid_parameter;
  return false;
}

}  // namespace kvos
