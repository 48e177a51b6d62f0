/*
 * Carries out file, folder and path operations with POSIX calls and turns errno into the seam's
 * error numbers. File and Folder each own one descriptor, with -1 for none, and a move hands it
 * over. Sharing between opens rests on flock, which binds only those who also take the lock, so
 * File::open must lock before it empties a file. Many calls leave the error output untouched on
 * success, so test the return value first.
 */
#include "platform/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "platform/linux/errno_map.h"

namespace kvos {
using linux_impl::from_errno;
using linux_impl::set_error;

namespace {

// Moves Unix seconds to the count from 1601 that write_time uses.
constexpr std::int64_t k_epoch_gap_s = 11644473600ll;

void fill_info(const struct stat& st, FileInfo* out) {
  if (S_ISREG(st.st_mode)) out->type = FileType::regular;
  else if (S_ISDIR(st.st_mode)) out->type = FileType::directory;
  else if (S_ISLNK(st.st_mode)) out->type = FileType::symlink;
  else out->type = FileType::other;
  out->size = static_cast<std::uint64_t>(st.st_size);
  const std::int64_t secs = static_cast<std::int64_t>(st.st_mtim.tv_sec) + k_epoch_gap_s;
  // In 100 ns units from 1601: an mtime of 1 s and 500 ns gives 116444736010000005. Times before
  // 1601 become 0.
  out->write_time = secs < 0 ? 0 : static_cast<std::uint64_t>(secs) * 10000000ull +
                                       static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 100ull;
  // This one counts from 1970, so any earlier time becomes 0.
  out->write_time_ns = st.st_mtim.tv_sec < 0 ? 0 : static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000000000ull +
                                                     static_cast<std::uint64_t>(st.st_mtim.tv_nsec);
  out->owner = st.st_uid;
  out->mode = st.st_mode & 07777;
  out->device = st.st_dev;
  out->inode = st.st_ino;
}

// Works on the text alone: "a" gives ".", "/a" gives "/" and "/a/b" gives "/a".
std::string parent_of(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool sync_dir(const std::string& dir, ErrorCode* error) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    set_error(error, from_errno(errno));
    return false;
  }
  const bool ok = ::fsync(fd) == 0;
  if (!ok) set_error(error, from_errno(errno));
  ::close(fd);
  return ok;
}

// A moved name is on the disk only once both folders' entries are.
bool sync_parents(const std::string& from, const std::string& to, ErrorCode* error) {
  const std::string a = parent_of(to), b = parent_of(from);
  // The destination folder goes first. The comparison is by text, so two spellings of one folder
  // only cost a second sync.
  return sync_dir(a, error) && (b == a || sync_dir(b, error));
}

// After taking the lock, the name must still lead to the file that was locked: a writer that
// renamed its temporary file away between our open and our lock would otherwise hand us the file
// it just published.
bool still_named(int fd, const std::string& path, bool no_follow) {
  struct stat a {}, b {};
  if (::fstat(fd, &a) != 0) return false;
  // Looks the name up the same way the open did, so that a link is followed in both cases or in
  // neither.
  const int r = no_follow ? ::lstat(path.c_str(), &b) : ::stat(path.c_str(), &b);
  // An inode number is unique only within its device, so both must match.
  return r == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

File::~File() { reset(); }

// The source is set to -1 so that its destructor does not close the descriptor now owned here.
File::File(File&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

// Takes ownership of the descriptor as it stands: no check of its type and no lock.
File File::adopt(std::intptr_t native) {
  File f;
  f.fd_ = static_cast<int>(native);
  return f;
}

// Opens, checks that it got a regular file, locks it, confirms the name where a file may be
// created, and only then empties it. A conflicting lock is reported at once as a sharing
// violation, without waiting. The lock lasts until the descriptor and any duplicates of it are
// closed.
File File::open(const std::string& path, const OpenOptions& o, ErrorCode* error) {
  File f;
  if (path.empty()) {
    set_error(error, err::path_not_found);
    return f;
  }
  // Non-blocking for the open only: a FIFO planted at the name must not hold the caller.
  int flags = O_CLOEXEC | O_NONBLOCK;
  if (o.read && o.write) flags |= O_RDWR;
  else if (o.write) flags |= O_WRONLY;
  else flags |= O_RDONLY;
  if (o.append) flags |= O_APPEND;
  if (o.no_follow) flags |= O_NOFOLLOW;
  const bool creating = o.create != Create::open_existing;
  switch (o.create) {
    case Create::open_existing: break;
    case Create::open_always:
    // O_TRUNC is left out on purpose: it would empty the file before the lock shows whether
    // someone else is using it.
    case Create::create_always: flags |= O_CREAT; break;
    // With O_EXCL an existing name, even a dangling link, fails with EEXIST.
    case Create::create_new: flags |= O_CREAT | O_EXCL; break;
  }
  // A locked file can be renamed away before our lock lands; a few fresh tries settle it.
  for (int attempt = 0; attempt < 8; ++attempt) {
    const int fd = ::open(path.c_str(), flags, 0600);
    if (fd < 0) {
      set_error(error, from_errno(errno, creating));
      return f;
    }
    struct stat st {};
    // Checked on the descriptor, so the answer concerns the file really opened. The last step
    // restores blocking mode for later reads and writes.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
      // Folders, FIFOs, sockets and devices are not files: refused as Windows refuses them.
      ::close(fd);
      set_error(error, err::access_denied);
      return f;
    }
    // Every share setting other than none takes a shared lock, so such opens coexist, even for
    // writing, and conflict only with an exclusive one.
    const int lock = o.share == Share::none ? LOCK_EX : LOCK_SH;
    if (::flock(fd, lock | LOCK_NB) != 0) {
      // Saved first, because close may overwrite errno.
      const int e = errno;
      ::close(fd);
      set_error(error, e == EWOULDBLOCK ? err::sharing_violation : from_errno(e));
      return f;
    }
    // Only opens that may create a file are checked again; open_existing keeps whatever file it
    // locked.
    if (creating && !still_named(fd, path, o.no_follow)) {
      ::close(fd);
      continue;
    }
    // The lock is held and, just before, the name still led here, so it is this file that gets
    // emptied.
    if (o.create == Create::create_always && ::ftruncate(fd, 0) != 0) {
      const int e = errno;
      ::close(fd);
      set_error(error, from_errno(e));
      return f;
    }
    f.fd_ = fd;
    set_error(error, err::none);
    return f;
  }
  // All eight tries lost the name to a rename; this is reported as if the file were in use.
  set_error(error, err::sharing_violation);
  return f;
}

// Returns what a single read delivers: possibly fewer bytes than asked, 0 at the end of the file,
// -1 on error. Only an interruption by a signal is retried.
std::int64_t File::read(void* buffer, std::size_t n, ErrorCode* error) {
  if (fd_ < 0) {
    set_error(error, err::invalid_handle);
    return -1;
  }
  for (;;) {
    const ssize_t r = ::read(fd_, buffer, n);
    if (r >= 0) return r;
    if (errno != EINTR) {
      set_error(error, from_errno(errno));
      return -1;
    }
  }
}

std::int64_t File::read_full(void* buffer, std::size_t n, ErrorCode* error) {
  std::size_t done = 0;
  auto* p = static_cast<unsigned char*>(buffer);
  while (done < n) {
    const std::int64_t r = read(p + done, n - done, error);
    // An error drops the count of bytes already read, while the end of the file returns it: asking
    // for 10 and getting 4, 4 and 0 returns 8.
    if (r < 0) return -1;
    if (r == 0) break;
    done += static_cast<std::size_t>(r);
  }
  return static_cast<std::int64_t>(done);
}

bool File::write_all(const void* data, std::size_t n, ErrorCode* error) {
  if (fd_ < 0) {
    set_error(error, err::invalid_handle);
    return false;
  }
  const auto* p = static_cast<const unsigned char*>(data);
  // One write may take only part: of 10 bytes it may accept 4, and the next round sends the other
  // 6. On failure, the earlier parts stay in the file.
  while (n > 0) {
    const ssize_t w = ::write(fd_, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      set_error(error, from_errno(errno));
      return false;
    }
    // Without this test a write that accepts nothing would repeat forever.
    if (w == 0) {
      set_error(error, err::disk_full);
      return false;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

bool File::sync(ErrorCode* error) {
  if (fd_ < 0 || ::fsync(fd_) != 0) {
    // With no descriptor fsync was never called and errno is stale, so the cause is chosen from
    // fd_. The calls below follow the same pattern.
    set_error(error, fd_ < 0 ? err::invalid_handle : from_errno(errno));
    return false;
  }
  return true;
}

// Growing fills the new part with zeros. The read and write position does not move, even when it
// ends up past the new end.
bool File::truncate(std::uint64_t size, ErrorCode* error) {
  if (fd_ < 0 || ::ftruncate(fd_, static_cast<off_t>(size)) != 0) {
    set_error(error, fd_ < 0 ? err::invalid_handle : from_errno(errno));
    return false;
  }
  return true;
}

bool File::set_write_time_now(ErrorCode* error) {
  // A null time array sets both the access and the modification time to now.
  if (fd_ < 0 || ::futimens(fd_, nullptr) != 0) {
    set_error(error, fd_ < 0 ? err::invalid_handle : from_errno(errno));
    return false;
  }
  return true;
}

bool File::seek(std::uint64_t offset, ErrorCode* error) {
  if (fd_ < 0 || ::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) {
    set_error(error, fd_ < 0 ? err::invalid_handle : from_errno(errno));
    return false;
  }
  return true;
}

bool File::info(FileInfo* out, ErrorCode* error) const {
  struct stat st {};
  if (fd_ < 0 || ::fstat(fd_, &st) != 0) {
    set_error(error, fd_ < 0 ? err::invalid_handle : from_errno(errno));
    return false;
  }
  fill_info(st, out);
  return true;
}

bool File::close(ErrorCode* error) {
  if (fd_ < 0) return true;
  const int r = ::close(fd_);
  // Cleared whatever the result: Linux frees the descriptor even when close reports an error, and
  // a second close could hit a file opened meanwhile under the same number.
  fd_ = -1;
  if (r != 0 && errno != EINTR) {
    set_error(error, from_errno(errno));
    return false;
  }
  return true;
}

// Drops any error from close; a caller that needs to know calls close() first.
void File::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool path_info(const std::string& path, bool follow, FileInfo* out, ErrorCode* error) {
  struct stat st {};
  if (path.empty()) {
    set_error(error, err::path_not_found);
    return false;
  }
  // Without follow, a link is described itself rather than its target.
  const int r = follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (r != 0) {
    set_error(error, from_errno(errno));
    return false;
  }
  fill_info(st, out);
  return true;
}

bool move_replace(const std::string& from, const std::string& to, bool write_through, ErrorCode* error) {
  // rename swaps the name in one step, so others see the old file or the new one. It works only
  // within one file system; otherwise the error is not_same_device.
  if (from.empty() || to.empty() || ::rename(from.c_str(), to.c_str()) != 0) {
    set_error(error, from.empty() || to.empty() ? err::path_not_found : from_errno(errno));
    return false;
  }
  // A false from here means that syncing a folder failed; the move itself has already happened.
  return !write_through || sync_parents(from, to, error);
}

bool move_no_replace(const std::string& from, const std::string& to, bool write_through, ErrorCode* error) {
  if (from.empty() || to.empty()) {
    set_error(error, err::path_not_found);
    return false;
  }
  int r = static_cast<int>(::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 1u /* RENAME_NOREPLACE */));
  if (r != 0 && (errno == EINVAL || errno == ENOSYS)) {
    // File systems without the flag: a hard link fails on an existing name just the same.
    r = ::link(from.c_str(), to.c_str());
    // Between link and unlink the file has both names. If the old name cannot be removed, the new
    // one is taken away again, so a failed move leaves the file where it was.
    if (r == 0 && ::unlink(from.c_str()) != 0) {
      const int e = errno;
      ::unlink(to.c_str());
      // The clean-up unlink may have changed errno, which is read below for the report.
      errno = e;
      r = -1;
    }
  }
  if (r != 0) {
    set_error(error, from_errno(errno));
    return false;
  }
  return !write_through || sync_parents(from, to, error);
}

File open_unnamed_temp(const std::string& folder, ErrorCode* error) {
  if (folder.empty()) {
    set_error(error, err::path_not_found);
    return {};
  }
  // O_PATH gives a handle on the folder without needing read permission; a link as the last part
  // is refused.
  const int dir = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) {
    set_error(error, from_errno(errno));
    return {};
  }
  // The file never gets a name in the folder, so nothing is left behind once its last descriptor
  // closes.
  const int fd = ::openat(dir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  const int e = errno;
  ::close(dir);
  if (fd < 0) {
    set_error(error, from_errno(e));
    return {};
  }
  return File::adopt(fd);
}

bool remove_file(const std::string& path, ErrorCode* error) {
  // Removes the name only; opens that already exist keep the data until they close.
  if (path.empty() || ::unlink(path.c_str()) != 0) {
    set_error(error, path.empty() ? err::path_not_found : from_errno(errno));
    return false;
  }
  return true;
}

bool remove_dir(const std::string& path, ErrorCode* error) {
  if (path.empty() || ::rmdir(path.c_str()) != 0) {
    set_error(error, path.empty() ? err::path_not_found : from_errno(errno));
    return false;
  }
  return true;
}

bool make_dir(const std::string& path, ErrorCode* error) {
  if (path.empty() || ::mkdir(path.c_str(), 0700) != 0) {
    // An existing name becomes already_exists here, not the file_exists of the shared table, and a
    // missing parent becomes path_not_found.
    set_error(error, path.empty() ? err::path_not_found : (errno == EEXIST ? err::already_exists : from_errno(errno, true)));
    return false;
  }
  return true;
}

bool make_dirs(const std::string& path, ErrorCode* error) {
  if (path.empty()) {
    set_error(error, err::path_not_found);
    return false;
  }
  // Starts at 1 to step over a leading slash: "/a/b" makes "/a" at i = 2 and "/a/b" at i = 4.
  for (std::size_t i = 1; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      const std::string prefix = path.substr(0, i);
      // Doubled or trailing slashes give a prefix that ends in a slash, which was already made
      // without it.
      if (prefix.empty() || prefix.back() == '/') continue;
      // An existing part is fine, also when another process has just made it. Folders made before
      // a failure stay.
      if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) {
        set_error(error, from_errno(errno, true));
        return false;
      }
    }
  }
  struct stat st {};
  // EEXIST is also what a plain file at the name gives, so the end result is checked; a link to a
  // folder passes.
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    set_error(error, err::path_not_found);
    return false;
  }
  return true;
}

bool set_mode(const std::string& path, std::uint32_t mode, ErrorCode* error) {
  if (path.empty() || ::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) {
    set_error(error, path.empty() ? err::path_not_found : from_errno(errno));
    return false;
  }
  return true;
}

namespace {
// Lists the folder of a descriptor this call owns (closed before it returns).
bool list_owned_fd(int dfd, std::vector<DirEntry>* out, ErrorCode* error) {
  // On success the DIR owns dfd and closedir closes it; on failure it is still ours to close.
  DIR* dir = dfd < 0 ? nullptr : ::fdopendir(dfd);
  if (!dir) {
    // For a negative dfd this is still the errno of the caller's open, so nothing may disturb it
    // in between.
    set_error(error, from_errno(errno));
    if (dfd >= 0) ::close(dfd);
    return false;
  }
  while (dirent* e = ::readdir(dir)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    struct stat st {};
    // Links are described as links, not followed.
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
    DirEntry entry;
    entry.name = e->d_name;
    fill_info(st, &entry.info);
    out->push_back(std::move(entry));
  }
  ::closedir(dir);
  set_error(error, err::none);
  return true;
}
}  // namespace

bool list_dir(const std::string& folder, std::vector<DirEntry>* out, ErrorCode* error) {
  out->clear();
  if (folder.empty()) {
    set_error(error, err::path_not_found);
    return false;
  }
  return list_owned_fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), out, error);
}

Folder::~Folder() {
  if (fd_ >= 0) ::close(fd_);
}

Folder::Folder(Folder&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

Folder& Folder::operator=(Folder&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

Folder Folder::open(const std::string& path, ErrorCode* error) {
  Folder f;
  if (path.empty()) {
    set_error(error, err::path_not_found);
    return f;
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int e = errno;
    // The last part is a link or not a folder, which is reported as a refusal.
    set_error(error, e == ELOOP || e == ENOTDIR ? err::access_denied : from_errno(e));
    return f;
  }
  f.fd_ = fd;
  set_error(error, err::none);
  return f;
}

bool Folder::list(std::vector<DirEntry>* out, ErrorCode* error) const {
  out->clear();
  if (fd_ < 0) {
    set_error(error, err::invalid_handle);
    return false;
  }
  // A descriptor of its own, read from the first entry.
  return list_owned_fd(::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC), out, error);
}

// Deletes a name in this folder only if it is a regular, owner-writable file with a single link
// that nobody holds locked. The name is checked again just before the unlink.
bool Folder::remove_plain_file(const std::string& name, void (*before_remove)(void*), void* param,
                               ErrorCode* error) const {
  // Only a single name is accepted, so the call cannot reach outside the folder.
  if (fd_ < 0 || name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    set_error(error, err::invalid_parameter);
    return false;
  }
  const int fd = ::openat(fd_, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    set_error(error, from_errno(errno));
    return false;
  }
  bool ok = false;
  // The answer for every refusal below that sets no code of its own.
  ErrorCode code = err::access_denied;
  struct stat opened {};
  // A second hard link means the file is also known elsewhere, so it stays.
  if (::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && opened.st_nlink == 1 && (opened.st_mode & S_IWUSR)) {
    // No sharing: a file that anyone holds open through the seam stays.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      code = err::sharing_violation;
    } else {
      // Runs with the lock held and before the second check, so a name swapped during the callback
      // is noticed.
      if (before_remove) before_remove(param);
      struct stat named {};
      if (::fstatat(fd_, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(named.st_mode) &&
          named.st_dev == opened.st_dev && named.st_ino == opened.st_ino && named.st_nlink == 1) {
        // Relative to the open folder, so renaming the folder does not redirect the removal.
        ok = ::unlinkat(fd_, name.c_str(), 0) == 0;
        code = ok ? err::none : from_errno(errno);
      }
    }
  }
  ::close(fd);
  set_error(error, code);
  return ok;
}

std::string real_path(const std::string& path) {
  char buf[PATH_MAX];
  // realpath needs every part to exist, so a path not yet created also gives an empty string.
  if (path.empty() || !::realpath(path.c_str(), buf)) return {};
  return buf;
}

std::string current_dir() {
  char buf[PATH_MAX];
  if (!::getcwd(buf, sizeof buf)) return {};
  return buf;
}

bool is_absolute_path(std::string_view path) { return !path.empty() && path.front() == '/'; }

// The effective id, which is the owner that files created by this process normally get.
std::uint32_t current_user_id() { return static_cast<std::uint32_t>(::geteuid()); }
std::uint32_t current_process_id() { return static_cast<std::uint32_t>(::getpid()); }

}  // namespace kvos
