#pragma once
// Which files of this PC the local import may read, and what one such file is: the private-place
// test, the plain-file walk, the readiness of one file (its state, SHA-256 and size), and the text
// helpers that turn a file setting of a collection into a path of this PC.
//
// The collection is picked on this PC, so its paths are native. On Linux a Windows drive or network
// path in it names another PC's disk and is refused as "unsupported_location"; on Windows a drive
// path is this PC's own, and network, drive-relative and alternate data stream paths are refused. Nothing here throws for an
// odd path or file: every outcome is one of the state texts below. The only exceptions are those
// of the hash service ("SHA-256 unavailable", "SHA-256 input failed").
#include <cstdint>
#include <string>
#include <string_view>

namespace kvobsimport {

// The states of one local file.
inline constexpr const char* k_state_ready = "ready";
inline constexpr const char* k_state_changed = "changed";
inline constexpr const char* k_state_missing = "missing";
inline constexpr const char* k_state_unreadable = "unreadable";
inline constexpr const char* k_state_linked = "linked_path";
inline constexpr const char* k_state_not_a_file = "not_a_file";
inline constexpr const char* k_state_unsupported = "unsupported_location";
inline constexpr const char* k_state_private = "private_path";

// True when the path lies in a private place: a segment ".farm-secrets", or the segments
// "obs-studio", "basic", "profiles" in a row (any OBS profile folder, which holds stream keys).
// Segments are split at runs of '/' and '\', compared in ASCII lower case, with trailing spaces
// and dots removed.
bool path_class(std::string_view path);

// What the plain-file walk saw of the last component.
struct PathAttributes {
  std::uint64_t size = 0;
  std::uint64_t write_time_ns = 0;  // since 1970-01-01 UTC
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};

// Whether an absolute path names a plain, reachable file on a local file system that no link
// redirects: "unsupported_location" for a network file system (or a relative path), then every
// component from the root down is examined without following links: a link gives "linked_path",
// nothing there "missing", any other failure "unreadable"; the root alone, a folder, a device, a
// FIFO or a socket gives "not_a_file"; else "ready". `out` receives the last successful
// examination and is left as it was when there was none.
std::string linked_path_state(const std::string& path, PathAttributes* out);

// The same walk for a folder: "ready" when the absolute path is a folder on a local file system
// reached from the root without links.
std::string linked_folder_state(const std::string& path);

// The text begins with a URL scheme and a colon ("^[A-Za-z][A-Za-z0-9+.-]*:"; "C:" matches too).
bool has_url_scheme(std::string_view text);
// At least 2 characters, an ASCII letter and ':'.
bool is_drive_letter_path(std::string_view text);

// The local path that a file setting names, and whether it names one at all: a text without a URL
// scheme (or a drive letter path) as it is; "file:" URLs up to their query or fragment, percent-
// decoded ("file:///a%20b/c" gives "/a b/c"; "file://localhost/x" gives "/x"; another host gives
// the network path "//host/x"); any other scheme is not local.
struct LocalPath {
  std::string path;
  bool local = false;
};
LocalPath file_url_local(std::string_view text);

// The verdict on one local file.
struct MediaReadiness {
  std::string state;
  std::string path;    // resolved and normalised; empty for "private_path"; the input when refused unresolved
  std::string sha256;  // only for "ready"
  std::uint64_t size = 0;  // only for "ready"
};

// The readiness of the file that `path` names, relative paths resolved against `base_folder`: a
// private place, a Windows drive or network path ("unsupported_location"), a NUL in the path
// ("unreadable"), the plain-file walk, then the file opened without following a link, hashed in
// 64 KiB blocks, and examined again: "ready" only when the bytes read match the size seen before
// and after and the write time did not move ("changed" otherwise). Never blocks on a FIFO.
MediaReadiness media_readiness(const std::string& base_folder, std::string_view path);

// The last steps of `media_readiness` for a resolved path that the walk found ready with the
// attributes `before`: open without following a link, hash in 64 KiB blocks, examine again.
MediaReadiness media_hash(const std::string& resolved, const PathAttributes& before);

// The Windows flavour's text rules on a path before and after resolution: a network path ("\\\\" or
// "//" start), a path that begins with a backslash, a drive letter not followed by a separator
// (drive-relative), or a ':' after the drive's colon (an alternate data stream) is refused. True
// when the text passes. `media_readiness` applies the same rules on Windows, whose paths they are.
bool windows_media_path_ok(std::string_view path);

// The path joined to the folder (an absolute path replaces it) and normalised lexically: "." and
// ".." removed, repeated separators joined, no trailing separator.
std::string native_resolve(std::string_view folder, std::string_view path);

}  // namespace kvobsimport
