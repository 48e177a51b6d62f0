// Files on Windows: CreateFileW's share modes are the sharing rules the callers are written for,
// FILE_FLAG_OPEN_REPARSE_POINT opens a link itself so that it can be refused, and MoveFileExW makes
// the replacing and the write-through moves.
//
// A handle is kept in the seam's int: Windows guarantees that kernel handles fit in 32 bits
// (64-bit Windows truncates and sign-extends them for 32-bit processes), and INVALID_HANDLE_VALUE
// is the -1 the seam already treats as "no file".
#include "platform/file.h"

#include <windows.h>
#include <aclapi.h>

#include <atomic>
#include <memory>
#include <random>

#include "platform/windows/last_error.h"
#include "platform/windows/wide.h"

namespace kvos {
using win::last_error;
using win::set_error;
using win::set_last_error;

namespace {

HANDLE as_handle(int fd) { return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(fd)); }
int as_int(HANDLE h) { return static_cast<int>(reinterpret_cast<std::intptr_t>(h)); }

constexpr std::uint64_t k_epoch_gap_100ns = 116444736000000000ull;

std::uint64_t file_time(const FILETIME& t) {
  return (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

bool is_separator(wchar_t c) { return c == L'/' || c == L'\\'; }

// The SID of the user this process runs as, read once.
const SID* process_user() {
  static const std::unique_ptr<std::uint8_t[]> sid = [] {
    std::unique_ptr<std::uint8_t[]> out;
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return out;
    DWORD n = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &n);
    std::unique_ptr<std::uint8_t[]> buf(new std::uint8_t[n ? n : 1]);
    if (n && GetTokenInformation(token, TokenUser, buf.get(), n, &n)) {
      const PSID user = reinterpret_cast<TOKEN_USER*>(buf.get())->User.Sid;
      const DWORD len = GetLengthSid(user);
      out.reset(new std::uint8_t[len]);
      CopySid(len, out.get(), user);
    }
    CloseHandle(token);
    return out;
  }();
  return reinterpret_cast<const SID*>(sid.get());
}

// A user's number: the last part of the account's SID (its relative id), which tells the
// accounts of one machine or domain apart.
std::uint32_t sid_number(PSID sid) {
  if (!sid || !IsValidSid(sid)) return 0xffffffffu;
  const UCHAR count = *GetSidSubAuthorityCount(sid);
  return count ? static_cast<std::uint32_t>(*GetSidSubAuthority(sid, count - 1u)) : 0xffffffffu;
}

// The owner as the seam counts users: this process's user, or another account's number.
std::uint32_t owner_of(HANDLE h) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  std::uint32_t out = 0xffffffffu;
  if (GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr, &sd) ==
      ERROR_SUCCESS) {
    const SID* me = process_user();
    if (me && owner && EqualSid(owner, const_cast<SID*>(me))) {
      out = current_user_id();
    } else {
      // Another account that happens to share the number (one of another domain) is still another.
      out = sid_number(owner);
      if (out == current_user_id()) out = 0xfffffffeu;
    }
  }
  if (sd) LocalFree(sd);
  return out;
}

// Permission bits as the seam's callers read them: what the file's own user may do (the folder's
// inherited list keeps other users out of a user's profile); a read-only file has no write bit.
std::uint32_t mode_of(DWORD attributes) {
  const bool dir = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  std::uint32_t mode = dir ? 0700u : 0600u;
  if (attributes & FILE_ATTRIBUTE_READONLY) mode &= ~0200u;
  return mode;
}

FileType type_of(DWORD attributes) {
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return FileType::symlink;
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return FileType::directory;
  if (attributes & FILE_ATTRIBUTE_DEVICE) return FileType::other;
  return FileType::regular;
}

void fill_times(const FILETIME& write, FileInfo* out) {
  out->write_time = file_time(write);
  out->write_time_ns = out->write_time > k_epoch_gap_100ns ? (out->write_time - k_epoch_gap_100ns) * 100ull : 0;
}

bool fill_from_handle(HANDLE h, FileInfo* out, ErrorCode* error) {
  BY_HANDLE_FILE_INFORMATION bi{};
  if (!GetFileInformationByHandle(h, &bi)) {
    set_last_error(error);
    return false;
  }
  *out = FileInfo{};
  out->type = type_of(bi.dwFileAttributes);
  if (out->type == FileType::regular && GetFileType(h) != FILE_TYPE_DISK) out->type = FileType::other;
  out->size = (static_cast<std::uint64_t>(bi.nFileSizeHigh) << 32) | bi.nFileSizeLow;
  fill_times(bi.ftLastWriteTime, out);
  out->owner = owner_of(h);
  out->mode = mode_of(bi.dwFileAttributes);
  out->device = bi.dwVolumeSerialNumber;
  out->inode = (static_cast<std::uint64_t>(bi.nFileIndexHigh) << 32) | bi.nFileIndexLow;
  return true;
}

// Opens any entry (file or folder) only to read what it is.
HANDLE open_entry(const std::wstring& path, bool follow, DWORD access = FILE_READ_ATTRIBUTES | READ_CONTROL) {
  return CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                     OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT), nullptr);
}

std::wstring final_path(HANDLE h) {
  std::wstring buf(MAX_PATH, L'\0');
  for (int i = 0; i < 4; ++i) {
    const DWORD n = GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()), FILE_NAME_NORMALIZED);
    if (n == 0) return {};
    if (n < buf.size()) {
      buf.resize(n);
      return buf;
    }
    buf.resize(n + 1);
  }
  return {};
}

// A path as the user would write it: without the "\\?\" that the final path carries, where it is
// a plain drive path.
std::wstring plain_path(std::wstring p) {
  if (p.rfind(L"\\\\?\\UNC\\", 0) == 0) return L"\\\\" + p.substr(8);
  if (p.rfind(L"\\\\?\\", 0) == 0 && p.size() >= 6 && p[5] == L':') return p.substr(4);
  return p;
}

bool list_pattern(const std::wstring& folder, std::vector<DirEntry>* out, ErrorCode* error) {
  WIN32_FIND_DATAW fd{};
  std::wstring pattern = folder;
  if (!pattern.empty() && !is_separator(pattern.back())) pattern += L'\\';
  pattern += L'*';
  HANDLE find = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr, 0);
  if (find == INVALID_HANDLE_VALUE) {
    const ErrorCode e = last_error();
    if (e == ERROR_FILE_NOT_FOUND) {  // a folder with no entries at all (not even "." on some drives)
      set_error(error, err::none);
      return true;
    }
    set_error(error, e);
    return false;
  }
  do {
    const std::wstring name = fd.cFileName;
    if (name == L"." || name == L"..") continue;
    DirEntry entry;
    entry.name = win::narrow(name);
    entry.info.type = type_of(fd.dwFileAttributes);
    entry.info.size = (static_cast<std::uint64_t>(fd.nFileSizeHigh) << 32) | fd.nFileSizeLow;
    fill_times(fd.ftLastWriteTime, &entry.info);
    // The listing carries no owner; a caller that checks one asks path_info for the entry.
    entry.info.owner = 0xffffffffu;
    entry.info.mode = mode_of(fd.dwFileAttributes);
    out->push_back(std::move(entry));
  } while (FindNextFileW(find, &fd));
  const DWORD end = GetLastError();
  FindClose(find);
  if (end != ERROR_NO_MORE_FILES) {
    set_error(error, end ? end : err::gen_failure);
    return false;
  }
  set_error(error, err::none);
  return true;
}

}  // namespace

File::~File() { reset(); }

File::File(File&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

File File::adopt(std::intptr_t native) {
  File f;
  f.fd_ = static_cast<int>(native);
  return f;
}

File File::open(const std::string& path, const OpenOptions& o, ErrorCode* error) {
  File f;
  if (path.empty()) {
    set_error(error, err::path_not_found);
    return f;
  }
  DWORD access = 0;
  if (o.read) access |= GENERIC_READ;
  // An appending writer may only add at the end: without FILE_WRITE_DATA every write goes there.
  if (o.write) access |= o.append ? (FILE_APPEND_DATA | FILE_WRITE_ATTRIBUTES | SYNCHRONIZE) : GENERIC_WRITE;
  // An open for neither reading nor writing still reads, as on Linux: reading the attributes alone
  // would slip past every sharing rule.
  if (access == 0) access = GENERIC_READ;
  DWORD share = 0;
  switch (o.share) {
    // As a locked file on Linux, a file held without sharing can still be renamed or deleted by
    // name: a writer moves its temporary file into place before it lets go of it.
    case Share::none: share = FILE_SHARE_DELETE; break;
    case Share::read: share = FILE_SHARE_READ; break;
    case Share::all: share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE; break;
  }
  DWORD disposition = OPEN_EXISTING;
  switch (o.create) {
    case Create::open_existing: disposition = OPEN_EXISTING; break;
    case Create::open_always: disposition = OPEN_ALWAYS; break;
    case Create::create_always: disposition = CREATE_ALWAYS; break;
    case Create::create_new: disposition = CREATE_NEW; break;
  }
  const DWORD flags = FILE_ATTRIBUTE_NORMAL | (o.no_follow ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
  const HANDLE h = CreateFileW(win::widen(path).c_str(), access, share, nullptr, disposition, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    set_last_error(error);
    return f;
  }
  BY_HANDLE_FILE_INFORMATION bi{};
  if (!GetFileInformationByHandle(h, &bi) || GetFileType(h) != FILE_TYPE_DISK ||
      (bi.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0) {
    CloseHandle(h);
    set_error(error, err::access_denied);
    return f;
  }
  if (bi.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    // The link itself was opened, never what it leads to; it is refused, not read.
    CloseHandle(h);
    set_error(error, o.no_follow ? err::cant_resolve_filename : err::access_denied);
    return f;
  }
  f.fd_ = as_int(h);
  set_error(error, err::none);
  return f;
}

std::int64_t File::read(void* buffer, std::size_t n, ErrorCode* error) {
  if (fd_ < 0) {
    set_error(error, err::invalid_handle);
    return -1;
  }
  DWORD got = 0;
  const DWORD ask = n > 0x40000000u ? 0x40000000u : static_cast<DWORD>(n);
  if (!ReadFile(as_handle(fd_), buffer, ask, &got, nullptr)) {
    const ErrorCode e = last_error();
    if (e == ERROR_HANDLE_EOF || e == ERROR_BROKEN_PIPE) return 0;
    set_error(error, e);
    return -1;
  }
  return static_cast<std::int64_t>(got);
}

std::int64_t File::read_full(void* buffer, std::size_t n, ErrorCode* error) {
  std::size_t done = 0;
  auto* p = static_cast<unsigned char*>(buffer);
  while (done < n) {
    const std::int64_t r = read(p + done, n - done, error);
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
  while (n > 0) {
    DWORD wrote = 0;
    const DWORD ask = n > 0x40000000u ? 0x40000000u : static_cast<DWORD>(n);
    if (!WriteFile(as_handle(fd_), p, ask, &wrote, nullptr)) {
      set_last_error(error);
      return false;
    }
    if (wrote == 0) {
      set_error(error, err::disk_full);
      return false;
    }
    p += wrote;
    n -= wrote;
  }
  return true;
}

bool File::sync(ErrorCode* error) {
  if (fd_ < 0 || !FlushFileBuffers(as_handle(fd_))) {
    set_error(error, fd_ < 0 ? err::invalid_handle : last_error());
    return false;
  }
  return true;
}

bool File::truncate(std::uint64_t size, ErrorCode* error) {
  FILE_END_OF_FILE_INFO eof{};
  eof.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
  if (fd_ < 0 || !SetFileInformationByHandle(as_handle(fd_), FileEndOfFileInfo, &eof, sizeof eof)) {
    set_error(error, fd_ < 0 ? err::invalid_handle : last_error());
    return false;
  }
  return true;
}

bool File::set_write_time_now(ErrorCode* error) {
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  if (fd_ < 0 || !SetFileTime(as_handle(fd_), nullptr, nullptr, &now)) {
    set_error(error, fd_ < 0 ? err::invalid_handle : last_error());
    return false;
  }
  return true;
}

bool File::seek(std::uint64_t offset, ErrorCode* error) {
  LARGE_INTEGER to{};
  to.QuadPart = static_cast<LONGLONG>(offset);
  if (fd_ < 0 || !SetFilePointerEx(as_handle(fd_), to, nullptr, FILE_BEGIN)) {
    set_error(error, fd_ < 0 ? err::invalid_handle : last_error());
    return false;
  }
  return true;
}

bool File::info(FileInfo* out, ErrorCode* error) const {
  if (fd_ < 0) {
    set_error(error, err::invalid_handle);
    return false;
  }
  return fill_from_handle(as_handle(fd_), out, error);
}

bool File::close(ErrorCode* error) {
  if (fd_ < 0) return true;
  const bool ok = CloseHandle(as_handle(fd_)) != 0;
  fd_ = -1;
  if (!ok) set_last_error(error);
  return ok;
}

void File::reset() {
  if (fd_ >= 0) CloseHandle(as_handle(fd_));
  fd_ = -1;
}

bool path_info(const std::string& path, bool follow, FileInfo* out, ErrorCode* error) {
  if (path.empty()) {
    set_error(error, err::path_not_found);
    return false;
  }
  const HANDLE h = open_entry(win::widen(path), follow);
  if (h == INVALID_HANDLE_VALUE) {
    set_last_error(error);
    return false;
  }
  const bool ok = fill_from_handle(h, out, error);
  CloseHandle(h);
  return ok;
}

bool move_replace(const std::string& from, const std::string& to, bool write_through, ErrorCode* error) {
  if (from.empty() || to.empty()) {
    set_error(error, err::path_not_found);
    return false;
  }
  const std::wstring wfrom = win::widen(from), wto = win::widen(to);
  const DWORD flags = MOVEFILE_REPLACE_EXISTING | (write_through ? MOVEFILE_WRITE_THROUGH : 0);
  // Windows refuses to replace a file that another process has open, even one that shares it for
  // deletion: a reader of the other side (the OBS plug-in polling a file, say) holds it for a moment
  // now and then, and a replace that met that moment would fail where it succeeds on Linux. Such a
  // refusal is tried again for up to half a second; any other failure ends at once.
  for (int attempt = 0;; ++attempt) {
    if (MoveFileExW(wfrom.c_str(), wto.c_str(), flags)) return true;
    const DWORD e = GetLastError();
    if ((e != ERROR_ACCESS_DENIED && e != ERROR_SHARING_VIOLATION) || attempt >= 50) {
      set_error(error, e);
      return false;
    }
    Sleep(10);
  }
}

bool move_no_replace(const std::string& from, const std::string& to, bool write_through, ErrorCode* error) {
  // Without MOVEFILE_REPLACE_EXISTING the move never replaces, and without MOVEFILE_COPY_ALLOWED it
  // never turns into a copy onto another volume.
  if (from.empty() || to.empty() ||
      !MoveFileExW(win::widen(from).c_str(), win::widen(to).c_str(), write_through ? MOVEFILE_WRITE_THROUGH : 0)) {
    ErrorCode e = from.empty() || to.empty() ? err::path_not_found : last_error();
    if (e == err::already_exists) e = err::file_exists;  // one number for "the target is there", as promised
    set_error(error, e);
    return false;
  }
  return true;
}

bool remove_file(const std::string& path, ErrorCode* error) {
  if (path.empty() || !DeleteFileW(win::widen(path).c_str())) {
    set_error(error, path.empty() ? err::path_not_found : last_error());
    return false;
  }
  return true;
}

File open_unnamed_temp(const std::string& folder, ErrorCode* error) {
  if (folder.empty()) {
    set_error(error, err::path_not_found);
    return {};
  }
  const std::wstring dir = win::widen(folder);
  const HANDLE d = open_entry(dir, false);
  if (d == INVALID_HANDLE_VALUE) {
    set_last_error(error);
    return {};
  }
  BY_HANDLE_FILE_INFORMATION bi{};
  const bool plain_dir = GetFileInformationByHandle(d, &bi) && (bi.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
                         !(bi.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
  CloseHandle(d);
  if (!plain_dir) {
    set_error(error, err::access_denied);
    return {};
  }
  // Windows has no file without a name: a random name that nobody may open beside us (no sharing)
  // and that the system deletes when the handle closes, also when the process dies.
  static std::atomic<unsigned> counter{0};
  std::random_device rd;
  for (int attempt = 0; attempt < 16; ++attempt) {
    const std::wstring name = dir + L"\\~kv" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                              std::to_wstring(counter.fetch_add(1)) + L"-" + std::to_wstring(rd()) + L".tmp";
    const HANDLE h = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
                                 FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      set_error(error, err::none);
      return File::adopt(as_int(h));
    }
    const ErrorCode e = last_error();
    if (e != ERROR_FILE_EXISTS && e != ERROR_ALREADY_EXISTS) {
      set_error(error, e);
      return {};
    }
  }
  set_error(error, err::file_exists);
  return {};
}

bool remove_dir(const std::string& path, ErrorCode* error) {
  if (path.empty() || !RemoveDirectoryW(win::widen(path).c_str())) {
    set_error(error, path.empty() ? err::path_not_found : last_error());
    return false;
  }
  return true;
}

bool make_dir(const std::string& path, ErrorCode* error) {
  if (path.empty() || !CreateDirectoryW(win::widen(path).c_str(), nullptr)) {
    set_error(error, path.empty() ? err::path_not_found : last_error());
    return false;
  }
  return true;
}

bool make_dirs(const std::string& path, ErrorCode* error) {
  if (path.empty()) {
    set_error(error, err::path_not_found);
    return false;
  }
  const std::wstring w = win::widen(path);
  // The root part ("C:\", "\\server\share\") is never made: the walk starts after it.
  std::size_t first = 0;
  if (w.size() >= 2 && w[1] == L':') {
    first = 2;
  } else if (w.size() >= 2 && is_separator(w[0]) && is_separator(w[1])) {
    std::size_t parts = 0;
    first = 2;
    while (first < w.size() && parts < 2) {
      if (is_separator(w[first])) ++parts;
      ++first;
    }
  }
  for (std::size_t i = first + 1; i <= w.size(); ++i) {
    if (i == w.size() || is_separator(w[i])) {
      const std::wstring prefix = w.substr(0, i);
      if (prefix.empty() || is_separator(prefix.back())) continue;
      if (!CreateDirectoryW(prefix.c_str(), nullptr)) {
        const ErrorCode e = last_error();
        if (e != ERROR_ALREADY_EXISTS && e != ERROR_ACCESS_DENIED) {
          set_error(error, e);
          return false;
        }
      }
    }
  }
  const DWORD a = GetFileAttributesW(w.c_str());
  if (a == INVALID_FILE_ATTRIBUTES || !(a & FILE_ATTRIBUTE_DIRECTORY)) {
    set_error(error, a == INVALID_FILE_ATTRIBUTES ? last_error() : err::path_not_found);
    return false;
  }
  return true;
}

bool set_mode(const std::string& path, std::uint32_t mode, ErrorCode* error) {
  // The one permission Windows keeps in the attributes: without the owner's write bit the entry
  // becomes read-only.
  const std::wstring w = win::widen(path);
  const DWORD a = path.empty() ? INVALID_FILE_ATTRIBUTES : GetFileAttributesW(w.c_str());
  if (a == INVALID_FILE_ATTRIBUTES) {
    set_error(error, path.empty() ? err::path_not_found : last_error());
    return false;
  }
  DWORD next = (mode & 0200u) ? (a & ~FILE_ATTRIBUTE_READONLY) : (a | FILE_ATTRIBUTE_READONLY);
  if (next == 0) next = FILE_ATTRIBUTE_NORMAL;
  if (next != a && !SetFileAttributesW(w.c_str(), next)) {
    set_last_error(error);
    return false;
  }
  return true;
}

bool list_dir(const std::string& folder, std::vector<DirEntry>* out, ErrorCode* error) {
  out->clear();
  if (folder.empty()) {
    set_error(error, err::path_not_found);
    return false;
  }
  const std::wstring w = win::widen(folder);
  const DWORD a = GetFileAttributesW(w.c_str());
  if (a == INVALID_FILE_ATTRIBUTES) {
    set_last_error(error);
    return false;
  }
  if (!(a & FILE_ATTRIBUTE_DIRECTORY)) {
    set_error(error, err::directory);
    return false;
  }
  return list_pattern(w, out, error);
}

Folder::~Folder() {
  if (fd_ >= 0) CloseHandle(as_handle(fd_));
}

Folder::Folder(Folder&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

Folder& Folder::operator=(Folder&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) CloseHandle(as_handle(fd_));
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
  // Held without delete sharing: while the handle is open the folder cannot be renamed, removed or
  // swapped for a link, so a name taken below its final path is a name in this very folder.
  const HANDLE h = CreateFileW(win::widen(path).c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const ErrorCode e = last_error();
    set_error(error, e == ERROR_DIRECTORY ? err::access_denied : e);
    return f;
  }
  BY_HANDLE_FILE_INFORMATION bi{};
  if (!GetFileInformationByHandle(h, &bi) || !(bi.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
      (bi.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    CloseHandle(h);
    set_error(error, err::access_denied);
    return f;
  }
  f.fd_ = as_int(h);
  set_error(error, err::none);
  return f;
}

bool Folder::list(std::vector<DirEntry>* out, ErrorCode* error) const {
  out->clear();
  if (fd_ < 0) {
    set_error(error, err::invalid_handle);
    return false;
  }
  const std::wstring dir = final_path(as_handle(fd_));
  if (dir.empty()) {
    set_last_error(error);
    return false;
  }
  return list_pattern(dir, out, error);
}

bool Folder::remove_plain_file(const std::string& name, void (*before_remove)(void*), void* param,
                               ErrorCode* error) const {
  if (fd_ < 0 || name.empty() || name == "." || name == ".." || name.find_first_of("/\\:") != std::string::npos) {
    set_error(error, err::invalid_parameter);
    return false;
  }
  const std::wstring dir = final_path(as_handle(fd_));
  if (dir.empty()) {
    set_last_error(error);
    return false;
  }
  // No sharing: a file open anywhere stays; and while this handle is open nobody can rename the
  // name away, so the entry marked for deletion is the one checked.
  const HANDLE h = CreateFileW((dir + L"\\" + win::widen(name)).c_str(), DELETE | FILE_READ_ATTRIBUTES, 0, nullptr,
                               OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    set_last_error(error);
    return false;
  }
  bool ok = false;
  ErrorCode code = err::access_denied;
  BY_HANDLE_FILE_INFORMATION bi{};
  if (GetFileInformationByHandle(h, &bi) && bi.nNumberOfLinks == 1 &&
      !(bi.dwFileAttributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))) {
    if (before_remove) before_remove(param);
    FILE_DISPOSITION_INFO gone{};
    gone.DeleteFile = TRUE;
    ok = SetFileInformationByHandle(h, FileDispositionInfo, &gone, sizeof gone) != 0;
    code = ok ? err::none : last_error();
  }
  CloseHandle(h);
  set_error(error, code);
  return ok;
}

std::string real_path(const std::string& path) {
  if (path.empty()) return {};
  const HANDLE h = open_entry(win::widen(path), true, FILE_READ_ATTRIBUTES);
  if (h == INVALID_HANDLE_VALUE) return {};
  const std::wstring p = final_path(h);
  CloseHandle(h);
  return p.empty() ? std::string() : win::narrow(plain_path(p));
}

std::string current_dir() {
  const DWORD n = GetCurrentDirectoryW(0, nullptr);
  if (n == 0) return {};
  std::wstring buf(n, L'\0');
  const DWORD got = GetCurrentDirectoryW(n, buf.data());
  if (got == 0 || got >= n) return {};
  buf.resize(got);
  return win::narrow(buf);
}

bool is_absolute_path(std::string_view path) {
  // "C:\..." or "C:/...", or a network path "\\server\share..."; "C:x" and "\x" depend on the
  // current drive and folder and are not absolute.
  if (path.size() >= 3 && ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')) &&
      path[1] == ':' && (path[2] == '\\' || path[2] == '/'))
    return true;
  return path.size() >= 2 && (path[0] == '\\' || path[0] == '/') && (path[1] == '\\' || path[1] == '/');
}

std::uint32_t current_user_id() {
  static const std::uint32_t id = sid_number(const_cast<SID*>(process_user()));
  return id;
}

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(GetCurrentProcessId()); }

}  // namespace kvos
