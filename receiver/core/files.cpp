/*
 * Resolves the per-user data folder and does the program's file work through kvos handles: atomic
 * replacement, bounded reads, copies, lock files, listings and log rotation. data_path turns a
 * name into a checked path or an empty string, and the atomic writers refuse an empty path, so a
 * refused location ends as a failed save. Many failures come back as false or an empty result, but
 * write_whole_file, read_file_limited and is_dir throw, and copy_file_handles lets the path
 * check's exception through. The state kept between calls is the resolved base folder and the
 * record of messages already logged, guarded by mutexes or an atomic flag.
 */
#include "receiver/core/files.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <set>
#include <stdexcept>

#include "platform/clock.h"
#include "platform/known_folders.h"
#include "receiver/core/log.h"
#include "receiver/core/paths.h"
#include "receiver/core/setup_guard.h"
#include "receiver/core/text.h"

namespace kvcore {
namespace {

constexpr std::size_t k_copy_chunk = 65536;

kvos::OpenOptions exclusive_writer() {
  kvos::OpenOptions o;
  o.write = true;
  o.create = kvos::Create::create_always;
  o.share = kvos::Share::none;
  // A link planted at the temporary name must not redirect the write.
  o.no_follow = true;
  return o;
}

// Writes everything to path.tmp, then moves it over the target, so a failed write leaves the old
// content in place. The fixed temporary name together with the exclusive open makes writers of one
// path shut each other out: the second fails at once instead of waiting. With durable set, the
// bytes are synced before the move, so the new name cannot reach the disk ahead of its content.
bool replace_file(const std::string& path, std::string_view bytes, bool durable) {
  if (path.empty()) return false;
  const std::string tmp = path + ".tmp";
  kvos::ErrorCode e = kvos::err::none;
  kvos::File f = kvos::File::open(tmp, exclusive_writer(), &e);
  // Only this error leads to removing what sits at the temporary name, followed by a single retry
  // that still refuses links. After a sharing error nothing is deleted, because the file belongs
  // to a writer at work.
  if (!f && e == kvos::err::cant_resolve_filename && kvos::remove_file(tmp)) f = kvos::File::open(tmp, exclusive_writer(), &e);
  if (!f) return false;  // another writer holds the temporary file: its write goes on, ours fails
  // The temporary file stays locked until it has been moved, so no other writer can reuse it meanwhile.
  if (!write_to_handle(f, bytes) || (durable && !f.sync())) {
    kvos::remove_file(tmp);
    return false;
  }
  if (!kvos::move_replace(tmp, path, durable)) {
    kvos::remove_file(tmp);
    return false;
  }
  return f.close();
}

void note_missing_data_folder() {
  // exchange returns the previous value, so of several threads arriving together exactly one logs.
  static std::atomic<bool> logged{false};
  if (!logged.exchange(true))
    kvlog::err("data folder: this user's application data folder is unknown (set HOME or XDG_DATA_HOME); "
               "nothing will be saved\n");
}

// A data file the path check refuses: said once per path (its readers and writers ask every second).
void note_refused_data_file(const std::string& path, const char* why) {
  static std::mutex mutex;
  static std::set<std::string> said;
  {
    std::lock_guard<std::mutex> lock(mutex);
    // The set stops growing at 256 paths, and from then on new paths are refused without a
    // message. The lock is released before logging.
    if (said.size() >= 256 || !said.insert(path).second) return;
  }
  kvlog::err("data folder: %s is refused (%s); the receiver goes on without it. Replace the link with a plain file or "
             "folder.\n", kvlog::text(path).c_str(), why);
}

// UTC time without colons or spaces, so it can stand inside a file name; all fields after the year
// are padded to two digits.
std::string set_aside_stamp() {
  const CivilTime t = civil_from_unix(unix_seconds());
  char buf[32];
  std::snprintf(buf, sizeof buf, "%lld%02u%02uT%02u%02u%02uZ", static_cast<long long>(t.year), t.month, t.day, t.hour,
                t.minute, t.second);
  return buf;
}

}  // namespace

// Returns an empty string only when the platform names no base folder. If the base cannot be
// resolved, the unresolved text is used instead.
std::string data_dir() {
  const std::string base = kvos::known_folder(kvos::KnownFolder::local_app_data);
  if (base.empty()) return {};
  kvos::make_dirs(path_join(base, "Korvanel"));  // the outcome shows at the first use of the folder
  // One resolution per base text: the base does not move while the program runs.
  static std::mutex mutex;
  static std::string last_base, last_real;
  std::string real;
  {
    std::lock_guard<std::mutex> lock(mutex);
    // An empty last_real means that the last resolution failed, so the next call tries again
    // rather than keeping the failure.
    if (base != last_base || last_real.empty()) {
      last_base = base;
      last_real = kvos::real_path(base);
    }
    real = last_real;
  }
  return path_join(real.empty() ? base : real, "Korvanel");
}

// An empty result means "no such file for this run"; callers must test for it before building
// other names from it. The path check reports by exception, which is turned into a log line here
// so that callers need no handler.
std::string data_path(std::string_view name) {
  const std::string dir = data_dir();
  if (dir.empty()) {
    note_missing_data_folder();
    return {};
  }
  std::string path = path_join(dir, name);
  try {
    kvobsimport::setup_path_check(path);
  } catch (const std::exception& e) {
    note_refused_data_file(path, e.what());
    return {};
  }
  return path;
}

// A missing folder, or something that is not a directory, returns with the state untouched from
// its default. The mode reported is the one found, before any tightening.
DataFolderCheck check_data_folder(const std::string& dir) {
  DataFolderCheck out;
  kvos::FileInfo info;
  if (dir.empty() || !kvos::path_info(dir, false, &info) || info.type != kvos::FileType::directory) return out;
  out.owner = info.owner;
  out.mode = info.mode & 07777;
  if (info.owner != kvos::current_user_id()) {
    out.state = DataFolderState::foreign_owner;
  } else if ((info.mode & 077) != 0) {
    out.state = kvos::set_mode(dir, 0700) ? DataFolderState::tightened : DataFolderState::foreign_owner;
  } else {
    out.state = DataFolderState::ok;
  }
  return out;
}

bool write_file_atomic(const std::string& path, std::string_view bytes) { return replace_file(path, bytes, false); }

bool write_file_atomic_flush(const std::string& path, std::string_view bytes) { return replace_file(path, bytes, true); }

// Writes in place, so a failure can leave part of the bytes behind; use the atomic writers where
// the old content must survive. Closing belongs to the test because an error may first show there.
void write_whole_file(const std::string& path, std::string_view bytes, bool append) {
  kvos::OpenOptions o;
  o.write = true;
  o.append = append;
  o.create = append ? kvos::Create::open_always : kvos::Create::create_always;
  kvos::File f = kvos::File::open(path, o);
  if (!f || !write_to_handle(f, bytes) || !f.close()) throw std::runtime_error("Staging write failed");
}

bool write_to_handle(kvos::File& file, std::string_view bytes) { return file.write_all(bytes.data(), bytes.size()); }

// The open handle is the lock: sharing is refused, so others fail to open the file until the
// handle is closed. The file itself stays behind, as its presence means nothing. On failure the
// handle is empty and error holds the last reason.
LockFile lock_file_open(const std::string& folder, std::string_view name, std::uint32_t timeout_ms) {
  LockFile lock;
  if (folder.empty() || name.empty()) {
    lock.error = kvos::err::path_not_found;
    return lock;
  }
  const std::string path = path_join(folder, name);
  const std::uint64_t start = kvos::tick_ms();
  kvos::OpenOptions o;
  o.read = true;
  o.create = kvos::Create::open_always;
  o.share = kvos::Share::none;
  for (;;) {
    kvos::ErrorCode e = kvos::err::none;
    lock.handle = kvos::File::open(path, o, &e);
    if (lock.handle) {
      lock.error = kvos::err::none;
      return lock;
    }
    lock.error = e;
    const bool busy = e == kvos::err::sharing_violation || e == kvos::err::lock_violation || e == kvos::err::access_denied;
    // The clock is read after an attempt, so a timeout of 0 still makes one try. A refused access
    // counts as busy and is retried until the time is up, while other errors return at once.
    if (!busy || kvos::tick_ms() >= start + timeout_ms) return lock;
    kvos::sleep_ms(5);
  }
}

// An empty file counts as a failure here, unlike in read_file_limited. The output is cleared first
// and filled only after a complete read, so a false result leaves it empty.
bool read_small_file(const std::string& path, std::uint64_t limit, std::string* out) {
  out->clear();
  kvos::OpenOptions o;
  o.read = true;
  kvos::File f = kvos::File::open(path, o);
  kvos::FileInfo info;
  if (!f || !f.info(&info) || info.type != kvos::FileType::regular || info.size == 0 || info.size > limit) return false;
  std::string bytes(static_cast<std::size_t>(info.size), '\0');
  if (f.read_full(bytes.data(), bytes.size()) != static_cast<std::int64_t>(bytes.size())) return false;
  *out = std::move(bytes);
  return true;
}

std::string read_file_limited(const std::string& path, std::uint64_t limit) {
  kvos::OpenOptions o;
  o.read = true;
  kvos::File f = kvos::File::open(path, o);
  kvos::FileInfo info;
  if (!f || !f.info(&info) || info.type != kvos::FileType::regular || info.size > limit)
    throw std::runtime_error("File unavailable or too large");
  std::string bytes(static_cast<std::size_t>(info.size), '\0');
  if (f.read_full(bytes.data(), bytes.size()) != static_cast<std::int64_t>(bytes.size()))
    throw std::runtime_error("Could not read file");
  return bytes;
}

kvos::File open_read_nofollow(const std::string& path) {
  kvos::OpenOptions o;
  o.read = true;
  o.share = kvos::Share::read;
  o.no_follow = true;
  return kvos::File::open(path, o);
}

// Meant for tiny files: one read into 64 bytes, where a full buffer is refused because more might
// follow. The longest accepted content is thus 63 bytes, and an empty file succeeds with an empty
// string.
bool read_file_nofollow(const std::string& path, std::string* out) {
  kvos::File f = open_read_nofollow(path);
  if (!f) return false;
  char buf[64];
  const std::int64_t n = f.read(buf, sizeof buf);
  if (n < 0 || n >= static_cast<std::int64_t>(sizeof buf)) return false;
  out->assign(buf, static_cast<std::size_t>(n));
  return true;
}

bool copy_file_handles(const std::string& source, const std::string& target, std::uint64_t expected_size) {
  kvobsimport::setup_path_check(source);
  kvobsimport::setup_path_check(target);
  kvos::File src = open_read_nofollow(source);
  kvos::FileInfo info;
  if (!src || !src.info(&info) || info.type != kvos::FileType::regular || info.size != expected_size) return false;
  kvos::OpenOptions to;
  to.write = true;
  // The target must not exist yet. If this open fails, the function returns without removing
  // anything, since a file already there is not its own; after it succeeds, any failure deletes
  // the partial copy.
  to.create = kvos::Create::create_new;
  to.share = kvos::Share::none;
  kvos::File dst = kvos::File::open(target, to);
  if (!dst) return false;

  std::vector<char> buffer(k_copy_chunk);
  std::uint64_t remaining = expected_size;
  bool ok = true;
  while (ok && remaining > 0) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, k_copy_chunk));
    ok = src.read_full(buffer.data(), want) == static_cast<std::int64_t>(want) && dst.write_all(buffer.data(), want);
    remaining -= ok ? want : 0;
  }
  if (ok) {
    char probe;
    ok = src.read(&probe, 1) == 0;  // a byte past the expected end: the source grew meanwhile
  }
  src.reset();
  if (!dst.close()) ok = false;
  if (!ok) kvos::remove_file(target);
  return ok;
}

// Greedy match that remembers only the latest star. For "a*c" against "abcc" the star first takes
// nothing, then "b"; "c" matches but a letter is left, so the star grows to "bc" and the last "c"
// ends the match. Comparison is by byte and case-sensitive, so "?" covers one byte, not one
// character.
bool wildcard_match(std::string_view pattern, std::string_view name) {
  if (pattern == "*.*") pattern = "*";  // the system's listing treats it as "everything"
  std::size_t p = 0, n = 0, star = std::string_view::npos, mark = 0;
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
      ++p;
      ++n;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = n;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      n = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

std::vector<FileEntry> list_files(const std::string& folder, std::string_view pattern) {
  std::vector<FileEntry> files;
  if (folder.empty()) return files;
  std::vector<kvos::DirEntry> entries;
  if (!kvos::list_dir(folder, &entries)) return files;
  struct Keyed {
    FileEntry entry;
    std::u16string key;  // names sort by UTF-16 code units
  };
  std::vector<Keyed> keyed;
  for (auto& e : entries) {
    if (e.info.type != kvos::FileType::regular || !wildcard_match(pattern, e.name)) continue;
    keyed.push_back({FileEntry{e.name, e.info.write_time, e.info.size}, wide_from_utf8(e.name)});
  }
  // Newest first, with the name deciding equal times so that the order is stable between calls.
  // UTF-16 order differs from byte order: U+1F600 starts with unit D83D and so sorts before
  // U+FF5E, although its UTF-8 bytes are larger.
  std::sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    if (a.entry.write_time != b.entry.write_time) return a.entry.write_time > b.entry.write_time;
    return a.key < b.key;
  });
  files.reserve(keyed.size());
  for (auto& k : keyed) files.push_back(std::move(k.entry));
  return files;
}

// Tries the suffixes -0 to -7, which keeps apart files set aside within the same second. Only a
// name already taken moves on to the next suffix; another error ends the attempt with the file
// where it was.
bool set_aside_file(const std::string& path, std::string_view reason, std::string* new_path) {
  const std::string stamp = set_aside_stamp();
  for (int n = 0; n <= 7; ++n) {
    const std::string name = path + "." + std::string(reason) + "-" + stamp + "-" + std::to_string(n);
    kvos::ErrorCode e = kvos::err::none;
    if (kvos::move_no_replace(path, name, true, &e)) {
      if (new_path) *new_path = name;
      return true;
    }
    if (e != kvos::err::file_exists && e != kvos::err::already_exists) return false;
  }
  return false;
}

bool ensure_dir(const std::string& path, bool create) {
  if (path.empty()) return false;
  kvos::FileInfo info;
  if (!kvos::path_info(path, false, &info)) {
    if (!create) return false;
    // The result is ignored because the second look decides: a folder that someone else created in
    // between is just as good.
    kvos::make_dir(path);
    if (!kvos::path_info(path, false, &info)) return false;
  }
  return info.type == kvos::FileType::directory;
}

bool is_dir(std::string_view path) {
  if (!is_valid_utf8(path)) throw no_mapping_error();
  const std::string p(path);
  kvobsimport::setup_path_check(p);
  kvos::FileInfo info;
  return kvos::path_info(p, true, &info) && info.type == kvos::FileType::directory;
}

void handle_reset(kvos::File& handle) { handle.reset(); }

// An empty path means that nothing is owned. A moved-from string has no guaranteed content, so
// both moves clear the source's path; otherwise its destructor could delete the file now owned by
// the target.
TempFile::~TempFile() {
  if (!path.empty()) kvos::remove_file(path);
}

TempFile::TempFile(TempFile&& other) noexcept : path(std::move(other.path)), arg(std::move(other.arg)) { other.path.clear(); }

TempFile& TempFile::operator=(TempFile&& other) noexcept {
  if (this != &other) {
    if (!path.empty()) kvos::remove_file(path);
    path = std::move(other.path);
    arg = std::move(other.arg);
    other.path.clear();
  }
  return *this;
}

void log_rotate(const std::string& folder, std::string_view name, std::string_view bytes, std::uint64_t limit) {
  if (folder.empty() || name.empty() || bytes.empty()) return;
  const std::string base = folder + "/" + std::string(name);
  kvos::OpenOptions o;
  o.write = true;
  o.append = true;
  o.create = kvos::Create::open_always;
  // The feed loop and the status monitor append to the same log; neither may lock the other out.
  o.share = kvos::Share::all;
  o.no_follow = true;
  kvos::File f = kvos::File::open(base + ".log", o);
  if (!f) return;
  kvos::FileInfo info;
  if (!f.info(&info) || info.type != kvos::FileType::regular) return;
  // With a limit of 1000, a 900-byte log rotates before 200 more bytes but not before 100. An
  // empty log is never rotated, so a text longer than the limit is still written whole.
  if (info.size > 0 && info.size + bytes.size() > limit) {
    f.reset();
    // The older log moves first, or the next move would overwrite it. Failures are ignored, since
    // the first rotation has no .1.log to move. The log is closed before and reopened after,
    // because the old handle would still refer to the renamed file.
    kvos::move_replace(base + ".1.log", base + ".2.log", false);
    kvos::move_replace(base + ".log", base + ".1.log", false);
    f = kvos::File::open(base + ".log", o);
    if (!f) return;
  }
  f.write_all(bytes.data(), bytes.size());
  f.close();
}

}  // namespace kvcore
