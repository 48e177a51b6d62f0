/*
 * Refuses setup paths that lead through a link and reads setup files under a size limit. A path is
 * made absolute, walked prefix by prefix from the root, and the outcome turned into an exception;
 * reading runs that check before it looks at the file's type and size. Read errors name only the
 * last component of the path.
 */
#include "receiver/core/setup_guard.h"

#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "platform/file.h"
#include "receiver/core/paths.h"
#include "receiver/core/text.h"

namespace kvobsimport {

// For "/a/b//" the end moves back to 4, the slash before it is at 2, and the result is "b". A path
// of "/" gives the empty text.
std::string setup_file_name(const std::string& path) {
  std::size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  const std::size_t slash = path.rfind('/', end - 1);
  return path.substr(slash == std::string::npos ? 0 : slash + 1, end - (slash == std::string::npos ? 0 : slash + 1));
}

// The examination found nothing at this prefix: the rest of the path does not exist yet.
bool setup_absent_error(std::uint32_t e) {
  switch (e) {
    case kvos::err::file_not_found:
    case kvos::err::path_not_found:
    case kvos::err::invalid_name:
    case kvos::err::filename_too_long:
    case kvos::err::directory:
      return true;
    default:
      return false;
  }
}

void throw_file_system_error(const char* operation, const std::string& path, std::uint32_t error) {
  throw std::filesystem::filesystem_error(operation, path, std::error_code(static_cast<int>(error), kvcore::system_category()));
}

std::string setup_absolute(const std::string& path) {
  // Returned as it stands: "." and ".." components are not resolved.
  if (kvos::is_absolute_path(path)) return path;
  const std::string cwd = kvos::current_dir();
  if (cwd.empty())
    throw std::filesystem::filesystem_error("absolute", path, std::make_error_code(std::errc::no_such_file_or_directory));
  return kvcore::path_join(cwd, path);
}

SetupPathWalk setup_path_walk(const std::string& full) {
  // The root itself is not examined; every prefix below it is, without following links.
  std::size_t pos = 0;
  while (pos < full.size() && full[pos] == '/') ++pos;
  // Repeated slashes are skipped between components but stay in the prefix: "/a//b" is examined as
  // "/a" and then "/a//b".
  while (pos < full.size()) {
    std::size_t end = full.find('/', pos);
    if (end == std::string::npos) end = full.size();
    const std::string prefix = full.substr(0, end);
    kvos::FileInfo info;
    kvos::ErrorCode e = kvos::err::none;
    // The first missing prefix ends the walk with ok, since nothing can exist below it; any other
    // error means a link could go unnoticed.
    if (!kvos::path_info(prefix, false, &info, &e)) return setup_absent_error(e) ? SetupPathWalk::ok : SetupPathWalk::unchecked;
    if (info.type == kvos::FileType::symlink) return SetupPathWalk::link;
    pos = end;
    while (pos < full.size() && full[pos] == '/') ++pos;
  }
  return SetupPathWalk::ok;
}

void setup_path_check(const std::string& path) {
  switch (setup_path_walk(setup_absolute(path))) {
    case SetupPathWalk::link:
      throw std::runtime_error("Setup paths must not contain filesystem links or reparse points.");
    case SetupPathWalk::unchecked:
      throw std::runtime_error("Cannot validate setup path.");
    case SetupPathWalk::ok:
      break;
  }
}

std::string setup_read_limited(const std::string& path, std::uint64_t max_bytes) {
  setup_path_check(path);
  const std::string name = setup_file_name(path);
  kvos::FileInfo info;
  if (!kvos::path_info(path, true, &info) || info.type != kvos::FileType::regular)
    throw std::runtime_error("Cannot read " + name + ".");
  // Checked before the buffer is allocated, so `max_bytes` also bounds the memory used.
  if (info.size > max_bytes) throw std::runtime_error(name + " is too large.");
  kvos::OpenOptions o;
  o.read = true;
  kvos::File f = kvos::File::open(path, o);
  if (!f) throw std::runtime_error("Cannot read " + name + ".");
  std::string bytes(static_cast<std::size_t>(info.size), '\0');
  if (f.read_full(bytes.data(), bytes.size()) != static_cast<std::int64_t>(bytes.size()))
    throw std::runtime_error("Cannot read " + name + ".");
  char extra;
  // Only 0, the end of the file, is accepted. If the file had 10 bytes when examined and has 12
  // now, the first ten are read, this read returns 1 and the call throws. A file that shrank has
  // already failed the full read above.
  if (f.read(&extra, 1) != 0) throw std::runtime_error("Setup file changed while reading.");
  return bytes;
}

}  // namespace kvobsimport
