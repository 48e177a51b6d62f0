#pragma once
// Points this process's standard output and error at a file for as long as the holder lives, as a
// supervisor's log file would be, and puts the old streams back afterwards.
#include <string>

namespace kvtest {

class StdStreamsToFile {
 public:
  explicit StdStreamsToFile(const std::string& path);
  ~StdStreamsToFile();
  StdStreamsToFile(const StdStreamsToFile&) = delete;
  StdStreamsToFile& operator=(const StdStreamsToFile&) = delete;

 private:
  int saved_out_ = -1, saved_err_ = -1;
};

}  // namespace kvtest
