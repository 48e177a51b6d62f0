#pragma once
// The data folder and the file operations every part of the receiver uses on it and on the OBS and
// setup folders. Paths are native paths of this PC. Except where a function names an exception,
// failures come back as the result and nothing here throws or logs.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors.h"
#include "platform/file.h"

namespace kvcore {

// --- data folder ---

// The data folder (the user's local application data folder + "/Korvanel"), created when missing
// at every call; the empty text when this host cannot name the user's folder. The folders above it
// (the user's home and its parents, which the user may reach through links of the system's or an
// administrator's making) are resolved once, so only links inside the data folder count.
std::string data_dir();
// A file of the data folder, after the setup path check. A path the check refuses (a link inside
// the data folder, or the data folder itself a link) gives the empty text and one line naming it:
// the caller goes on without that file. When there is no data folder the result is the empty text
// too, which every writer and reader here refuses: files must never land at the root of the file
// system or in the current folder instead. That case is logged once. Never throws.
std::string data_path(std::string_view name);

// What start-up finds at the data folder. A folder of ours open to other users is made 0700 first.
enum class DataFolderState { ok, tightened, foreign_owner, not_a_folder };
struct DataFolderCheck {
  DataFolderState state = DataFolderState::not_a_folder;
  std::uint32_t owner = 0;  // the folder's owner and its mode as found
  std::uint32_t mode = 0;
};
DataFolderCheck check_data_folder(const std::string& dir);

// --- writing ---

// Writes to path + ".tmp" and moves that over the path; the old file or the whole new one, never
// a part, is under the name afterwards, and a failed write leaves no temporary file.
bool write_file_atomic(const std::string& path, std::string_view bytes);
// The same, flushed to the disk before a write-through move: for settings that must survive a
// power loss.
bool write_file_atomic_flush(const std::string& path, std::string_view bytes);
// Writes the bytes to the path in place (appending or truncating first), others may read and
// write meanwhile; throws std::runtime_error "Staging write failed" on failure.
void write_whole_file(const std::string& path, std::string_view bytes, bool append);
bool write_to_handle(kvos::File& file, std::string_view bytes);
// Appends the bytes to <folder>/<name>.log; when that would pass `limit`, <name>.log first becomes
// <name>.1.log and the old .1 becomes .2. Nothing happens without a folder, a name or bytes.
inline constexpr std::uint64_t k_live_log_limit = 2u * 1024 * 1024;  // "dropcheck-live"
void log_rotate(const std::string& folder, std::string_view name, std::string_view bytes, std::uint64_t limit);

// --- locking ---

struct LockFile {
  kvos::File handle;  // open while the lock is held
  kvos::ErrorCode error = kvos::err::path_not_found;  // 0 when held, else the last open's error
  bool held() const { return handle.valid(); }
};
// Opens folder/name exclusively, retrying every 5 ms until the time-out (0: one try). The lock is
// released when the handle closes, and by the system when the holding process dies.
LockFile lock_file_open(const std::string& folder, std::string_view name, std::uint32_t timeout_ms);

// --- reading ---

// The whole file when it has 1 to `limit` bytes; false and an empty output otherwise.
bool read_small_file(const std::string& path, std::uint64_t limit, std::string* out);
// The whole file; throws "File unavailable or too large" or "Could not read file".
std::string read_file_limited(const std::string& path, std::uint64_t limit);
// A regular file opened for reading, other readers admitted and writers kept out, never through a
// link at its last component; an invalid handle when it cannot be.
kvos::File open_read_nofollow(const std::string& path);
// A small marker file (under 64 bytes), never through a link.
bool read_file_nofollow(const std::string& path, std::string* out);

// --- copying, listing, setting aside ---

// Copies a regular file of exactly `expected_size` bytes to a new file (an existing target is never
// touched); refuses links, and a source that changes size meanwhile, removing the partial target.
// Runs the setup path check on both paths first and lets its exceptions pass.
bool copy_file_handles(const std::string& source, const std::string& target, std::uint64_t expected_size);

struct FileEntry {
  std::string name;
  std::uint64_t write_time = 0;  // 100-ns units since 1601-01-01 UTC
  std::uint64_t size = 0;
};
// The files (not folders, not links) of a folder whose names match the pattern ('*' and '?'
// wildcards), newest first, equal times by name.
std::vector<FileEntry> list_files(const std::string& folder, std::string_view pattern);
bool wildcard_match(std::string_view pattern, std::string_view name);

// Renames the file to "<path>.<reason>-YYYYMMDDTHHMMSSZ-<n>" (n from 0 to 7, never replacing).
bool set_aside_file(const std::string& path, std::string_view reason, std::string* new_path = nullptr);

// --- folders and handles ---

// True when the path is a real folder (not a link); with `create`, a missing folder is made first
// (its parent must exist).
bool ensure_dir(const std::string& path, bool create);
// Whether the UTF-8 path names an existing folder; invalid UTF-8 throws the strict-conversion
// error and the setup path check's exceptions pass.
bool is_dir(std::string_view path);
void handle_reset(kvos::File& handle);

// The path of an OBS request's file together with the request's argument text; destroying the
// holder deletes the file (when a path was set), so a request file lives as long as its request.
class TempFile {
 public:
  TempFile() = default;
  ~TempFile();
  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&& other) noexcept;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  std::string path;
  std::string arg;
};

}  // namespace kvcore
