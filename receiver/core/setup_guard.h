#pragma once
// Guards for files the receiver did not write itself or that live in folders the user controls.
// The setup import uses them for every file it touches, and the data folder's helpers run the
// path check before they hand out a path, so a link planted anywhere on the way is refused.
#include <cstdint>
#include <string>

namespace kvobsimport {

// The path made absolute against the current folder; throws std::filesystem::filesystem_error for
// "absolute" when the current folder cannot be had.
std::string setup_absolute(const std::string& path);

// The last component of a path (trailing slashes ignored), as the setup texts name a file.
std::string setup_file_name(const std::string& path);

// The status error says nothing is at the path (or at a folder on its way): the rest does not
// exist yet.
bool setup_absent_error(std::uint32_t error);

// Throws std::filesystem::filesystem_error for the operation and path, carrying the system's error
// number (platform/errors.h).
[[noreturn]] void throw_file_system_error(const char* operation, const std::string& path, std::uint32_t error);

// What the walk from an absolute path's root found: every existing prefix an ordinary folder or
// file, a link on the way, or a prefix that could not be examined.
enum class SetupPathWalk { ok, link, unchecked };
// Examines each existing prefix of the absolute path in turn, never following a link; the part of
// the path that does not exist yet is accepted. Touches nothing on disk.
SetupPathWalk setup_path_walk(const std::string& absolute_path);

// Throws std::runtime_error "Setup paths must not contain filesystem links or reparse points." when
// an existing prefix of the (absolute) path is a link, and "Cannot validate setup path." when a
// prefix cannot be examined. The part of the path that does not exist yet is accepted. A path
// that cannot be made absolute throws std::filesystem::filesystem_error for "absolute". Touches
// nothing on disk.
void setup_path_check(const std::string& path);

// The whole file, after the path check; throws "Cannot read <name>.", "<name> is too large." or
// "Setup file changed while reading.".
std::string setup_read_limited(const std::string& path, std::uint64_t max_bytes);

}  // namespace kvobsimport
