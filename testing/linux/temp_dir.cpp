/*
 * Gives tests a fresh folder, links, pipes, and environment variables that are put back when their
 * scope ends.
 */
#include "testing/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace kvtest {

TempDir::TempDir() {
  // mkdtemp overwrites the six X characters in tmpl itself, so path_ is taken from it afterwards.
  std::string tmpl = shared_temp_dir() + "/kvtest-XXXXXX";
  if (!mkdtemp(tmpl.data())) ADD_FAILURE() << "cannot make a temporary folder";
  path_ = tmpl;
}

bool try_make_symlink(const std::string& target, const std::string& link) {
  return ::symlink(target.c_str(), link.c_str()) == 0;
}

bool try_make_fifo(const std::string& path) {
  // This host has them: one that cannot be made is the test's failure, not a reason to skip.
  if (::mkfifo(path.c_str(), 0600) != 0) ADD_FAILURE() << "cannot make the named pipe " << path;
  return true;
}

std::string shared_temp_dir() {
  const char* base = std::getenv("TMPDIR");
  return base && base[0] == '/' ? base : "/tmp";
}

bool under_wine() { return false; }

ScopedEnv::ScopedEnv(const std::string& name, const std::string& value) : name_(name) {
  // The old value is copied before setenv, which may invalidate getenv's pointer; had_ tells an
  // empty value from an unset one.
  if (const char* v = std::getenv(name.c_str())) {
    had_ = true;
    old_ = v;
  }
  ::setenv(name.c_str(), value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
  if (had_) ::setenv(name_.c_str(), old_.c_str(), 1);
  else ::unsetenv(name_.c_str());
}

}  // namespace kvtest
