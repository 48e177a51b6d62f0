#include "testing/hanging_files.h"

#include <sys/stat.h>

#include "testing/temp_dir.h"

namespace kvtest {

struct HangingFolder::Files {
  TempDir dir;
};

HangingFolder::HangingFolder() : files_(std::make_unique<Files>()) {}
HangingFolder::~HangingFolder() = default;

const std::string& HangingFolder::path() const { return files_->dir.path(); }

bool HangingFolder::add(const std::string& file) { return ::mkfifo(file.c_str(), 0600) == 0; }

}  // namespace kvtest
