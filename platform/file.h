#pragma once
// File primitives of the OS seam.
//
// Paths are native paths of this host, in UTF-8 (on Windows either separator is taken). Every
// operation reports failure through an error number of platform/errors.h and never throws.
//
// Sharing follows the Windows model that the callers are written for: a file opened with
// `Share::none` cannot be opened again with any sharing mode until it is closed, by this process or
// another; `Share::read` admits other readers only. A lock held by a process that dies is released.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors.h"

namespace kvos {

enum class Create {
  open_existing,  // fail when missing
  open_always,    // open, or create when missing
  create_always,  // create, or truncate an existing file
  create_new,     // create; fail when the name exists (never follows a link at the name)
};

enum class Share {
  none,  // nobody else may open the file meanwhile
  read,  // others may read, nobody may write
  all,   // no restriction
};

struct OpenOptions {
  bool read = false;
  bool write = false;
  bool append = false;     // every write goes to the end
  Create create = Create::open_existing;
  Share share = Share::all;
  bool no_follow = false;  // a link at the last component is refused, never followed
};

enum class FileType { missing, regular, directory, symlink, other };

struct FileInfo {
  FileType type = FileType::missing;
  std::uint64_t size = 0;
  // Last write time as 100-ns units since 1601-01-01 UTC.
  std::uint64_t write_time = 0;
  // The same moment in nanoseconds since 1970-01-01 UTC, at the file system's full precision.
  std::uint64_t write_time_ns = 0;
  std::uint32_t owner = 0;    // owning user id
  std::uint32_t mode = 0;     // permission bits
  std::uint64_t device = 0;   // with `inode`, the identity of the file
  std::uint64_t inode = 0;
};

class File {
 public:
  File() = default;
  ~File();
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // New files get owner-only permissions. Only regular files open: a folder, a FIFO, a socket or a
  // device at the path is refused (access_denied) without waiting for a peer.
  static File open(const std::string& path, const OpenOptions& options, ErrorCode* error = nullptr);

  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }

  // Reads up to n bytes; the count read (0 at the end), or -1 on failure.
  std::int64_t read(void* buffer, std::size_t n, ErrorCode* error = nullptr);
  // Reads until n bytes or the end; the count read, or -1 on failure.
  std::int64_t read_full(void* buffer, std::size_t n, ErrorCode* error = nullptr);
  // Writes all n bytes; false when fewer could be written.
  bool write_all(const void* data, std::size_t n, ErrorCode* error = nullptr);
  // Flushes the file's data and metadata to the disk.
  bool sync(ErrorCode* error = nullptr);
  bool truncate(std::uint64_t size, ErrorCode* error = nullptr);
  // Marks the file as written now (a marker file's time is its content).
  bool set_write_time_now(ErrorCode* error = nullptr);
  bool seek(std::uint64_t offset, ErrorCode* error = nullptr);
  bool info(FileInfo* out, ErrorCode* error = nullptr) const;

  // Closes the file; false when the close reported an error (data may not have reached the disk).
  bool close(ErrorCode* error = nullptr);
  // Closes without reporting.
  void reset();

  // The host's descriptor, for other parts of the seam.
  std::intptr_t native() const { return fd_; }
  static File adopt(std::intptr_t native);

 private:
  int fd_ = -1;
};

// Status of a path; `follow` decides whether a link at the last component is followed. A missing
// path gives false with file_not_found or path_not_found.
bool path_info(const std::string& path, bool follow, FileInfo* out, ErrorCode* error = nullptr);

// Replaces `to` with `from` in one step. With `write_through` the change of folder is flushed to
// the disk before the call returns.
bool move_replace(const std::string& from, const std::string& to, bool write_through,
                  ErrorCode* error = nullptr);
// Moves `from` to `to` only when `to` does not exist (file_exists otherwise).
bool move_no_replace(const std::string& from, const std::string& to, bool write_through,
                     ErrorCode* error = nullptr);

bool remove_file(const std::string& path, ErrorCode* error = nullptr);
// A new file without a name in the folder (read and write, owner-only): nobody else can open it,
// and it is gone when its handle closes or the process ends. Refuses a folder that is a link.
File open_unnamed_temp(const std::string& folder, ErrorCode* error = nullptr);
bool remove_dir(const std::string& path, ErrorCode* error = nullptr);

// Creates one folder (its parent must exist) with owner-only permissions.
bool make_dir(const std::string& path, ErrorCode* error = nullptr);
// Creates a folder and any missing parents, each with owner-only permissions; true when the
// folder exists afterwards.
bool make_dirs(const std::string& path, ErrorCode* error = nullptr);

// Changes a file's permission bits (used for files that must stay owner-only).
bool set_mode(const std::string& path, std::uint32_t mode, ErrorCode* error = nullptr);

struct DirEntry {
  std::string name;
  FileInfo info;  // the entry itself; a link is reported as a link
};
// The entries of a folder, without "." and "..", in no particular order.
bool list_dir(const std::string& folder, std::vector<DirEntry>* out, ErrorCode* error = nullptr);

// A folder held open, for work on its files by name that nothing can redirect: the folder itself
// is opened once without following a link, and each name is taken relative to that handle, so a
// link or rename swapped in above it cannot send a removal elsewhere.
class Folder {
 public:
  Folder() = default;
  ~Folder();
  Folder(Folder&& other) noexcept;
  Folder& operator=(Folder&& other) noexcept;
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;

  // Refuses a path whose last part is a link (access_denied) or not a folder.
  static Folder open(const std::string& path, ErrorCode* error = nullptr);
  bool valid() const { return fd_ >= 0; }

  // The entries, as `list_dir` gives them.
  bool list(std::vector<DirEntry>* out, ErrorCode* error = nullptr) const;
  // Removes the entry `name` (one part, no separator) only when it is a regular file (never a
  // link), has exactly one link, is writable by its owner and is open nowhere with `Share::none`
  // or `Share::read`, and the name still leads to the very file checked when it is removed.
  // `before_remove` runs between the check and the removal (tests swap the name there).
  bool remove_plain_file(const std::string& name, void (*before_remove)(void*) = nullptr, void* param = nullptr,
                         ErrorCode* error = nullptr) const;

 private:
  int fd_ = -1;
};

// The path with every link and "." / ".." resolved (realpath); empty when it cannot be resolved.
std::string real_path(const std::string& path);

// The process's current folder, or empty when it cannot be had.
std::string current_dir();

// The native separator and path syntax.
#ifdef _WIN32
inline constexpr char path_separator = '\\';
#else
inline constexpr char path_separator = '/';
#endif
bool is_absolute_path(std::string_view path);

// The id of the user this process runs as.
std::uint32_t current_user_id();
// This process's id.
std::uint32_t current_process_id();

}  // namespace kvos
