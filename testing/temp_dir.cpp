/*
 * Gives tests whole-file reads and writes, polling for a path and the clean-up of a temporary
 * folder. A failed write or link is reported to the running test as a non-fatal failure, so the
 * test carries on, while reads and removal stay silent. The link probe uses these same helpers in
 * a folder of its own.
 */
#include "testing/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

// What is the same on every host; making the folder, links and the environment are per host.
namespace kvtest {

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only folders behind; make them writable so that removal works.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Runs before the iterator steps into the folder, so one that lacked owner access can still be
    // entered. Links are left out because permissions() follows them and could change a target
    // outside this folder.
    if (it->is_directory(ec) && !it->is_symlink(ec))
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  }
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::file(const std::string& name) const { return path_ + "/" + name; }

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes the buffer, so the check below also catches a write that fails only then.
  out.close();
  if (!out) ADD_FAILURE() << "cannot write " << path;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool exists(const std::string& path) {
  std::error_code ec;
  // Looks at the link itself, so a dangling link counts as existing.
  return std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found && !ec;
}

bool wait_for_file(const std::string& path, int timeout_ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!exists(path)) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

void make_symlink(const std::string& target, const std::string& link) {
  if (!try_make_symlink(target, link)) ADD_FAILURE() << "cannot make link " << link;
}

bool symlinks_supported() {
  static const bool supported = [] {
    TempDir dir;
    write_file(dir.file("target"), "x");
    return try_make_symlink(dir.file("target"), dir.file("link")) && read_file(dir.file("link")) == "x" &&
           std::filesystem::is_symlink(dir.file("link"));
  }();
  return supported;
}

}  // namespace kvtest
