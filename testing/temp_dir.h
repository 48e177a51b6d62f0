#pragma once
// A fresh folder for one test, removed with everything in it when the holder goes.
#include <string>

namespace kvtest {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string file(const std::string& name) const;

 private:
  std::string path_;
};

// Writes bytes to a file, replacing it; fails the test on error.
void write_file(const std::string& path, const std::string& bytes);
// The whole file, or empty when it cannot be read.
std::string read_file(const std::string& path);
bool exists(const std::string& path);
// Waits until the path exists (another process's sign that it reached a step); false at the deadline.
bool wait_for_file(const std::string& path, int timeout_ms);
void make_symlink(const std::string& target, const std::string& link);
// Makes the link; false (and no test failure) where the host refuses.
bool try_make_symlink(const std::string& target, const std::string& link);
// Whether this host lets a test make symbolic links that lead somewhere: Wine 8's
// CreateSymbolicLinkW reports success and makes none. Tested once, with a real link.
bool symlinks_supported();
// Makes a named pipe (FIFO) at the path; false where the host has none in its file system (Windows
// keeps its named pipes under \\.\pipe\, apart from files and folders). Elsewhere a pipe that
// cannot be made fails the test.
bool try_make_fifo(const std::string& path);

// The system's folder for temporary files, which every test process of a run shares (for locks
// that keep tests of one shared system setting apart).
std::string shared_temp_dir();
// Whether the test runs under Wine rather than Windows (always false elsewhere).
bool under_wine();

// Sets an environment variable for the life of the holder and restores it afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const std::string& name, const std::string& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_, old_;
  bool had_ = false;
};

}  // namespace kvtest

// Skips the rest of a test that needs a named pipe (FIFO) at a path, saying why.
#define KV_NEED_FIFO(path)                                                                   \
  do {                                                                                       \
    if (!::kvtest::try_make_fifo(path))                                                      \
      GTEST_SKIP() << "this host has no named pipes in its file system (Windows has none)"; \
  } while (0)

// Skips the rest of a test that needs real symbolic links, saying why.
#define KV_NEED_SYMLINKS()                                                                              \
  do {                                                                                                   \
    if (!::kvtest::symlinks_supported())                                                                 \
      GTEST_SKIP() << "this host makes no symbolic links (Wine 8's CreateSymbolicLinkW makes none)"; \
  } while (0)
