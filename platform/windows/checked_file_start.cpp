// The runner opens the checked file by its path: while this process holds it open with read
// sharing only, nobody can write, rename or delete it, nor rename a folder above it, so the file
// at the path is the one that was checked.
#include "platform/checked_file.h"

namespace kvos {

Process CheckedFile::start_with(const std::string& runner, const std::vector<std::string>& args,
                                ErrorCode* error) const {
  if (!file_.valid() || path_.empty()) {
    if (error) *error = err::invalid_parameter;
    return Process();
  }
  std::vector<std::string> argv = {runner, path_};
  argv.insert(argv.end(), args.begin(), args.end());
  return Process::spawn(runner, argv, SpawnOptions{}, error);
}

}  // namespace kvos
