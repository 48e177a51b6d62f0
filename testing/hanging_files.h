#pragma once
// A folder whose files hang whoever writes them, as files on a stuck disk would: nobody ever reads
// what is written. On Linux they are FIFOs in a test folder (opening one for writing blocks); on
// Windows, which has no such file, the folder is a name below \\.\pipe\ and each file a named pipe
// of no buffer that this process holds and never reads (a write to it blocks).
#include <memory>
#include <string>

namespace kvtest {

class HangingFolder {
 public:
  HangingFolder();
  ~HangingFolder();  // closes and removes the files
  HangingFolder(const HangingFolder&) = delete;
  HangingFolder& operator=(const HangingFolder&) = delete;

  // The folder, as the program under test is given it.
  const std::string& path() const;
  // Makes `file` (a path below path()) a file whose writes hang; false when it cannot be made.
  bool add(const std::string& file);

 private:
  struct Files;
  std::unique_ptr<Files> files_;
};

}  // namespace kvtest
