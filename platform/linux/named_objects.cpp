// Named objects on Linux: POSIX shared memory (through its tmpfs folder, so that an object can be
// put under its name already sized and marked alive), events as a small mapping with a robust
// process-shared mutex and condition variable, locks as flock on owner-only lock files.
#include "platform/named_objects.h"

#include <acl/libacl.h>
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/acl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/file.h"
#include "platform/known_folders.h"
#include "platform/linux/errno_map.h"

namespace kvos {

using linux_impl::from_errno;
using linux_impl::set_error;

namespace {

// glibc keeps POSIX shared memory objects as files of this folder; machine-wide objects live there.
constexpr const char* kShmDir = "/dev/shm";

// object_name gives the object's file itself.
const std::string& shm_path(const std::string& name) { return name; }

// The object's creator holds a shared flock for its life; an exclusive try that succeeds means no
// creator holds it any more. The probe's lock is dropped at once.
bool creator_alive(int fd) {
  if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
    flock(fd, LOCK_UN);
    return false;
  }
  return true;
}

bool same_file(int fd, const std::string& path) {
  struct stat a {}, b {};
  if (fstat(fd, &a) != 0 || lstat(path.c_str(), &b) != 0) return false;
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// An existing object must be a regular file of ours.
ErrorCode check_owner(int fd, std::size_t* size) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return from_errno(errno);
  if (!S_ISREG(st.st_mode) || st.st_uid != geteuid()) return err::access_denied;
  // Ours but readable or writable by others: made owner-only before any use, never used as it is.
  if ((st.st_mode & 077) != 0 && fchmod(fd, 0600) != 0) return err::access_denied;
  if (size) *size = static_cast<std::size_t>(st.st_size);
  return err::none;
}

void* map_fd(int fd, std::size_t size, bool write) {
  void* p = mmap(nullptr, size, write ? (PROT_READ | PROT_WRITE) : PROT_READ, MAP_SHARED, fd, 0);
  return p == MAP_FAILED ? nullptr : p;
}

// The owner reads and writes, each granted user as granted, the group and everyone else nothing.
bool grant_access(int fd, const std::vector<ObjectGrant>& grants) {
  if (grants.empty()) return true;
  acl_t acl = acl_init(static_cast<int>(grants.size()) + 4);
  if (!acl) return false;
  bool ok = true;
  auto add = [&](acl_tag_t tag, const std::uint32_t* uid, bool read, bool write) {
    acl_entry_t e;
    acl_permset_t perms;
    if (acl_create_entry(&acl, &e) != 0 || acl_set_tag_type(e, tag) != 0) return false;
    if (uid && acl_set_qualifier(e, uid) != 0) return false;
    if (acl_get_permset(e, &perms) != 0 || acl_clear_perms(perms) != 0) return false;
    if (read && acl_add_perm(perms, ACL_READ) != 0) return false;
    if (write && acl_add_perm(perms, ACL_WRITE) != 0) return false;
    return acl_set_permset(e, perms) == 0;
  };
  bool any_write = false;
  ok = add(ACL_USER_OBJ, nullptr, true, true) && add(ACL_GROUP_OBJ, nullptr, false, false) &&
       add(ACL_OTHER, nullptr, false, false);
  for (const ObjectGrant& g : grants) {
    ok = ok && add(ACL_USER, &g.uid, true, g.write);
    any_write = any_write || g.write;
  }
  ok = ok && add(ACL_MASK, nullptr, true, any_write) && acl_valid(acl) == 0 && acl_set_fd(fd, acl) == 0;
  const int e = errno;
  acl_free(acl);
  errno = e;
  return ok;
}

std::uint64_t unique_counter() {
  static std::atomic<std::uint64_t> n{0};
  return n.fetch_add(1) + 1;
}

}  // namespace

namespace {

// "Local\" objects belong to one sign-in session. Linux has no such namespace for shared memory,
// so all of a user's programs meet in one, unless KORVANEL_SESSION names a session of its own
// (letters, digits, '-' and '_', at most 32): programs started with the same value meet, others
// never see them. Tests use it to run whole receiver + OBS set-ups side by side.
std::string local_session_part() {
  const char* v = std::getenv("KORVANEL_SESSION");
  if (!v || !*v) return {};
  std::string s(v);
  if (s.size() > 32) return {};
  for (unsigned char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_')) return {};
  return s;
}

// Where "Local\" objects live: only this user can make names there, as in a sign-in session's own
// namespace. The user's runtime folder when there is one, else a folder of this user's in /dev/shm.
std::string local_root() {
  const std::string runtime = known_folder(KnownFolder::runtime);
  if (!runtime.empty()) return runtime + "/korvanel/objects";
  return std::string(kShmDir) + "/korvanel." + std::to_string(geteuid());
}

// The object part of a system name, checked; empty when unusable.
std::string_view object_part(std::string_view system_name, bool* local) {
  std::string_view rest;
  if (system_name.substr(0, 6) == "Local\\") {
    rest = system_name.substr(6);
    *local = true;
  } else if (system_name.substr(0, 7) == "Global\\") {
    rest = system_name.substr(7);
    *local = false;
  } else {
    return {};
  }
  for (unsigned char c : rest) {
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7F) return {};
  }
  // Room for the lock file's and the temporary name's suffixes within one file name.
  if (rest.size() + 80 > NAME_MAX) return {};
  return rest;
}

// One file name standing for the object (lock files of the lock folder use it).
std::string flat_name(std::string_view system_name) {
  bool local = false;
  const std::string_view rest = object_part(system_name, &local);
  if (rest.empty()) return {};
  const std::string session = local_session_part();
  return local ? "korvanel." + std::to_string(geteuid()) + "." + (session.empty() ? "" : session + ".") + std::string(rest)
               : "korvanel.global." + std::string(rest);
}

// Says once per folder why the objects of this user cannot be made.
void note_refused_folder(const std::string& folder, const char* why) {
  static std::atomic<int> said{0};
  if (said.fetch_add(1) < 4)
    std::fprintf(stderr, "named objects: %s %s; remove it (or set XDG_RUNTIME_DIR to this user's runtime folder) and "
                 "start again\n", folder.c_str(), why);
}

// One folder of the object path: made 0700 when missing; it must be a real folder of ours. A
// folder of ours with a looser mode is made private when `tighten`, else refused.
bool private_folder(const std::string& folder, bool tighten) {
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st {};
  if (lstat(folder.c_str(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
    note_refused_folder(folder, "is not a folder of this user (another user may have made it)");
    return false;
  }
  if ((st.st_mode & 077) != 0) {
    if (!tighten || chmod(folder.c_str(), 0700) != 0) {
      note_refused_folder(folder, "is open to other users");
      return false;
    }
  }
  return true;
}

// Makes the folders a new object of this name goes into; false (with the error) when one of them
// cannot be had or is not this user's own.
bool prepare_object_folder(std::string_view system_name, ErrorCode* error) {
  if (system_name.substr(0, 6) != "Local\\") return true;
  const std::string runtime = known_folder(KnownFolder::runtime);
  bool ok = true;
  if (!runtime.empty()) {
    // The runtime folder is the system's, private to this user already.
    ok = private_folder(runtime + "/korvanel", true) && private_folder(runtime + "/korvanel/objects", true);
  } else {
    // A shared folder: a look-alike left there by someone else is never trusted.
    ok = private_folder(local_root(), false);
  }
  const std::string session = local_session_part();
  if (ok && !session.empty()) ok = private_folder(local_root() + "/" + session, true);
  if (!ok) set_error(error, err::access_denied);
  return ok;
}

}  // namespace

std::string local_session() { return local_session_part(); }

std::string object_name(std::string_view system_name) {
  bool local = false;
  const std::string_view rest = object_part(system_name, &local);
  if (rest.empty()) return {};
  if (!local) return std::string(kShmDir) + "/korvanel.global." + std::string(rest);
  const std::string session = local_session_part();
  return local_root() + (session.empty() ? "" : "/" + session) + "/" + std::string(rest);
}

// --- SharedMapping ---

SharedMapping::~SharedMapping() { reset(); }

SharedMapping::SharedMapping(SharedMapping&& other) noexcept { *this = std::move(other); }

SharedMapping& SharedMapping::operator=(SharedMapping&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = other.fd_;
    data_ = other.data_;
    size_ = other.size_;
    writable_ = other.writable_;
    creator_path_ = std::move(other.creator_path_);
    other.creator_path_.clear();
    other.fd_ = -1;
    other.data_ = nullptr;
    other.size_ = 0;
    other.writable_ = false;
  }
  return *this;
}

void SharedMapping::reset() {
  // Like a system object, the name goes with the last of its creators (readers keep what they
  // mapped); without this every run would leave its objects in the shared-memory folder. The
  // exclusive lock fails while another creator, or a stale-object probe, holds the object.
  if (fd_ >= 0 && !creator_path_.empty() && flock(fd_, LOCK_EX | LOCK_NB) == 0 && same_file(fd_, creator_path_) &&
      check_owner(fd_, nullptr) == err::none)
    unlink(creator_path_.c_str());
  creator_path_.clear();
  if (data_) munmap(data_, size_);
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  data_ = nullptr;
  size_ = 0;
  writable_ = false;
}

SharedMapping SharedMapping::create(std::string_view system_name, std::size_t size, IfLive if_live,
                                    ErrorCode* error, bool* existed) {
  return make(system_name, size, if_live, nullptr, error, existed);
}

SharedMapping SharedMapping::create_granted(std::string_view system_name, std::size_t size,
                                            const std::vector<ObjectGrant>& grants, ErrorCode* error) {
  return make(system_name, size, IfLive::refuse, &grants, error, nullptr);
}

SharedMapping SharedMapping::make(std::string_view system_name, std::size_t size, IfLive if_live,
                                  const std::vector<ObjectGrant>* grants, ErrorCode* error, bool* existed) {
  SharedMapping out;
  if (existed) *existed = false;
  const std::string name = object_name(system_name);
  if (name.empty()) {
    set_error(error, err::invalid_name);
    return out;
  }
  if (size == 0) {
    set_error(error, err::invalid_parameter);
    return out;
  }
  if (!prepare_object_folder(system_name, error)) return out;
  const std::string path = shm_path(name);
  for (int attempt = 0; attempt < 8; ++attempt) {
    // Made under a private name, sized and marked alive, then put under its name in one step: no
    // other process ever sees it half made or without its creator's mark.
    const std::string tmp = path + ".new." + std::to_string(getpid()) + "." + std::to_string(unique_counter());
    int fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      set_error(error, from_errno(errno, true));
      return out;
    }
    const bool ready = fchmod(fd, 0600) == 0 && flock(fd, LOCK_SH) == 0 &&
                       ftruncate(fd, static_cast<off_t>(size)) == 0 && (!grants || grant_access(fd, *grants));
    const int made_errno = errno;
    const int linked = ready ? link(tmp.c_str(), path.c_str()) : -1;
    const int link_errno = errno;
    unlink(tmp.c_str());
    if (!ready) {
      close(fd);
      set_error(error, from_errno(made_errno));
      return out;
    }
    if (linked == 0) {
      out.data_ = map_fd(fd, size, true);
      if (!out.data_) {
        const int e = errno;
        close(fd);
        unlink(path.c_str());
        set_error(error, from_errno(e));
        return out;
      }
      out.fd_ = fd;
      out.size_ = size;
      out.writable_ = true;
      out.creator_path_ = path;
      set_error(error, err::none);
      return out;
    }
    close(fd);
    if (link_errno != EEXIST) {
      set_error(error, from_errno(link_errno, true));
      return out;
    }

    // The name is taken: by a live creator, or left behind by one that died.
    int old = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (old < 0) {
      if (errno == ENOENT) continue;  // removed meanwhile
      set_error(error, from_errno(errno));
      return out;
    }
    std::size_t old_size = 0;
    if (const ErrorCode e = check_owner(old, &old_size); e != err::none) {
      close(old);
      set_error(error, e);
      return out;
    }
    if (!creator_alive(old)) {
      if (same_file(old, path)) unlink(path.c_str());
      close(old);
      continue;
    }
    if (if_live == IfLive::refuse) {
      close(old);
      set_error(error, err::already_exists);
      return out;
    }
    if (old_size < size) {
      close(old);
      set_error(error, err::invalid_parameter);
      return out;
    }
    // A co-creator keeps the object alive too. A stale-object probe may hold its exclusive lock
    // for a moment and remove the name; then start again.
    if (flock(old, LOCK_SH) != 0 || !same_file(old, path)) {
      close(old);
      continue;
    }
    out.data_ = map_fd(old, size, true);
    if (!out.data_) {
      set_error(error, from_errno(errno));
      close(old);
      return out;
    }
    out.fd_ = old;
    out.size_ = size;
    out.writable_ = true;
    out.creator_path_ = path;
    if (existed) *existed = true;
    set_error(error, err::none);
    return out;
  }
  set_error(error, err::gen_failure);
  return out;
}

SharedMapping SharedMapping::open(std::string_view system_name, bool write, bool require_live_creator,
                                  ErrorCode* error) {
  SharedMapping out;
  const std::string name = object_name(system_name);
  if (name.empty()) {
    set_error(error, err::invalid_name);
    return out;
  }
  int fd = ::open(shm_path(name).c_str(), (write ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    set_error(error, from_errno(errno));
    return out;
  }
  std::size_t size = 0;
  if (const ErrorCode e = check_owner(fd, &size); e != err::none) {
    close(fd);
    set_error(error, e);
    return out;
  }
  if (require_live_creator && !creator_alive(fd)) {
    close(fd);
    set_error(error, err::file_not_found);
    return out;
  }
  if (size == 0) {
    close(fd);
    set_error(error, err::invalid_handle);
    return out;
  }
  out.data_ = map_fd(fd, size, write);
  if (!out.data_) {
    set_error(error, from_errno(errno));
    close(fd);
    return out;
  }
  out.fd_ = fd;
  out.size_ = size;
  out.writable_ = write;
  set_error(error, err::none);
  return out;
}

bool SharedMapping::still_named(std::string_view system_name) const {
  const std::string name = object_name(system_name);
  return fd_ >= 0 && !name.empty() && same_file(fd_, shm_path(name));
}

SharedMapping SharedMapping::open_owned(std::string_view system_name, bool write, std::uint32_t owner_uid,
                                        bool require_live_creator, ErrorCode* error) {
  SharedMapping out;
  const std::string name = object_name(system_name);
  if (name.empty()) {
    set_error(error, err::invalid_name);
    return out;
  }
  int fd = ::open(shm_path(name).c_str(), (write ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    set_error(error, from_errno(errno));
    return out;
  }
  struct stat st {};
  ErrorCode e = err::none;
  if (fstat(fd, &st) != 0) {
    e = from_errno(errno);
  } else if (!S_ISREG(st.st_mode)) {
    e = err::access_denied;
  } else if (st.st_uid != owner_uid) {
    e = err::invalid_owner;
  } else if (require_live_creator && !creator_alive(fd)) {
    e = err::file_not_found;
  } else if (st.st_size <= 0) {
    e = err::invalid_handle;
  }
  if (e == err::none) {
    out.data_ = map_fd(fd, static_cast<std::size_t>(st.st_size), write);
    if (!out.data_) e = from_errno(errno);
  }
  if (e != err::none) {
    close(fd);
    set_error(error, e);
    return out;
  }
  out.fd_ = fd;
  out.size_ = static_cast<std::size_t>(st.st_size);
  out.writable_ = write;
  set_error(error, err::none);
  return out;
}

bool SharedMapping::creator_live() const {
  if (fd_ < 0) return false;
  return !creator_path_.empty() || creator_alive(fd_);
}

std::size_t remove_dead_shared_objects(std::string_view system_prefix) {
  // The folder and file-name start the prefix stands for, found through the one naming rule.
  const std::string probe = object_name(std::string(system_prefix) + "_");
  if (probe.empty()) return 0;
  const std::size_t slash = probe.rfind('/');
  const std::string folder = probe.substr(0, slash);
  const std::string start = probe.substr(slash + 1, probe.size() - slash - 2);
  DIR* dir = opendir(folder.c_str());
  if (!dir) return 0;
  std::size_t removed = 0;
  while (dirent* d = readdir(dir)) {
    const std::string file = d->d_name;
    if (file.compare(0, start.size(), start) != 0) continue;
    const std::string path = folder + "/" + file;
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) continue;
    struct stat st {};
    // Holding the exclusive probe lock while unlinking: no creator can be marking it alive meanwhile.
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() && flock(fd, LOCK_EX | LOCK_NB) == 0) {
      if (same_file(fd, path) && unlink(path.c_str()) == 0) ++removed;
    }
    close(fd);
  }
  closedir(dir);
  return removed;
}

bool shared_object_live(std::string_view system_name) {
  const std::string name = object_name(system_name);
  if (name.empty()) return false;
  int fd = ::open(shm_path(name).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  const bool live = check_owner(fd, nullptr) == err::none && creator_alive(fd);
  close(fd);
  return live;
}

bool remove_shared_object(std::string_view system_name, ErrorCode* error) {
  const std::string name = object_name(system_name);
  if (name.empty()) {
    set_error(error, err::invalid_name);
    return false;
  }
  if (unlink(shm_path(name).c_str()) != 0) {
    set_error(error, from_errno(errno));
    return false;
  }
  set_error(error, err::none);
  return true;
}

// --- NamedEvent ---

struct NamedEvent::State {
  std::uint32_t magic;     // written last at creation
  std::uint32_t manual;
  std::uint32_t signaled;
  std::uint32_t reserved;
  pthread_mutex_t mutex;
  pthread_cond_t cond;
};

namespace {

constexpr std::uint32_t kEventMagic = 0x4B564556;  // "KVEV"

bool lock_robust(pthread_mutex_t* m) {
  const int r = pthread_mutex_lock(m);
  if (r == EOWNERDEAD) {
    // The holder died inside set/reset/wait; the state is a few plain words and stays usable.
    pthread_mutex_consistent(m);
    return true;
  }
  return r == 0;
}

}  // namespace

NamedEvent::~NamedEvent() { close(); }

NamedEvent::NamedEvent(NamedEvent&& other) noexcept { *this = std::move(other); }

NamedEvent& NamedEvent::operator=(NamedEvent&& other) noexcept {
  if (this != &other) {
    close();
    mapping_ = std::move(other.mapping_);
    state_ = other.state_;
    other.state_ = nullptr;
  }
  return *this;
}

void NamedEvent::close() {
  state_ = nullptr;
  mapping_.reset();
}

namespace {

// Waits for a creator that is still initialising the event.
bool wait_for_magic(void* state_mem) {
  auto* magic = static_cast<std::uint32_t*>(state_mem);
  for (int i = 0; i < 1000; ++i) {
    if (std::atomic_ref<std::uint32_t>(*magic).load(std::memory_order_acquire) == kEventMagic) return true;
    usleep(1000);
  }
  return false;
}

}  // namespace

NamedEvent NamedEvent::create(std::string_view system_name, bool manual_reset, ErrorCode* error, bool* existed) {
  NamedEvent out;
  bool was = false;
  SharedMapping m = SharedMapping::create(system_name, sizeof(State), SharedMapping::IfLive::take_over, error, &was);
  if (existed) *existed = was;
  if (!m) return out;
  auto* s = static_cast<State*>(m.data());
  if (was) {
    if (!wait_for_magic(s)) {
      set_error(error, err::invalid_handle);
      return out;
    }
  } else {
    pthread_mutexattr_t ma;
    pthread_mutexattr_init(&ma);
    pthread_mutexattr_setpshared(&ma, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&ma, PTHREAD_MUTEX_ROBUST);
    const int r1 = pthread_mutex_init(&s->mutex, &ma);
    pthread_mutexattr_destroy(&ma);
    pthread_condattr_t ca;
    pthread_condattr_init(&ca);
    pthread_condattr_setpshared(&ca, PTHREAD_PROCESS_SHARED);
    pthread_condattr_setclock(&ca, CLOCK_MONOTONIC);
    const int r2 = pthread_cond_init(&s->cond, &ca);
    pthread_condattr_destroy(&ca);
    if (r1 != 0 || r2 != 0) {
      set_error(error, err::gen_failure);
      return out;
    }
    s->manual = manual_reset ? 1 : 0;
    s->signaled = 0;
    std::atomic_ref<std::uint32_t>(s->magic).store(kEventMagic, std::memory_order_release);
  }
  out.mapping_ = std::move(m);
  out.state_ = s;
  set_error(error, err::none);
  return out;
}

NamedEvent NamedEvent::open(std::string_view system_name, ErrorCode* error) {
  NamedEvent out;
  SharedMapping m = SharedMapping::open(system_name, true, true, error);
  if (!m) return out;
  if (m.size() < sizeof(State) || !wait_for_magic(m.data())) {
    set_error(error, err::invalid_handle);
    return out;
  }
  out.state_ = static_cast<State*>(m.data());
  out.mapping_ = std::move(m);
  set_error(error, err::none);
  return out;
}

bool NamedEvent::set() {
  if (!state_ || !lock_robust(&state_->mutex)) return false;
  state_->signaled = 1;
  if (state_->manual) {
    pthread_cond_broadcast(&state_->cond);
  } else {
    pthread_cond_signal(&state_->cond);
  }
  pthread_mutex_unlock(&state_->mutex);
  return true;
}

bool NamedEvent::reset() {
  if (!state_ || !lock_robust(&state_->mutex)) return false;
  state_->signaled = 0;
  pthread_mutex_unlock(&state_->mutex);
  return true;
}

bool NamedEvent::wait(std::int64_t timeout_ms) {
  if (!state_ || !lock_robust(&state_->mutex)) return false;
  timespec deadline {};
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  if (timeout_ms > 0) {
    deadline.tv_sec += static_cast<time_t>(timeout_ms / 1000);
    deadline.tv_nsec += static_cast<long>((timeout_ms % 1000) * 1000000);
    if (deadline.tv_nsec >= 1000000000L) {
      deadline.tv_sec += 1;
      deadline.tv_nsec -= 1000000000L;
    }
  }
  while (!state_->signaled && timeout_ms != 0) {
    const int r = timeout_ms < 0 ? pthread_cond_wait(&state_->cond, &state_->mutex)
                                 : pthread_cond_timedwait(&state_->cond, &state_->mutex, &deadline);
    if (r == EOWNERDEAD) pthread_mutex_consistent(&state_->mutex);
    if (r == ETIMEDOUT) break;
  }
  const bool was_set = state_->signaled != 0;
  if (was_set && !state_->manual) state_->signaled = 0;
  pthread_mutex_unlock(&state_->mutex);
  return was_set;
}

// --- NamedLock ---

std::string lock_folder() {
  std::string folder;
  const std::string runtime = known_folder(KnownFolder::runtime);
  if (!runtime.empty()) {
    folder = runtime + "/korvanel";
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) folder.clear();
  }
  if (folder.empty()) {
    const std::string data = known_folder(KnownFolder::local_app_data);
    if (data.empty()) return {};
    if (!make_dirs(data + "/Korvanel")) return {};
    folder = data + "/Korvanel/locks";
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return {};
  }
  // Another user's folder, or a link in its place, would let that user hold or break our locks.
  struct stat st {};
  if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) return {};
  if ((st.st_mode & 077) != 0 && chmod(folder.c_str(), 0700) != 0) return {};
  return folder;
}

namespace {

std::string lock_path(std::string_view system_name, ErrorCode* error) {
  const std::string name = flat_name(system_name);
  if (name.empty()) {
    set_error(error, err::invalid_name);
    return {};
  }
  const std::string folder = lock_folder();
  if (folder.empty()) {
    set_error(error, err::path_not_found);
    return {};
  }
  return folder + "/" + name + ".lock";
}

}  // namespace

NamedLock::~NamedLock() { release(); }

NamedLock::NamedLock(NamedLock&& other) noexcept { *this = std::move(other); }

NamedLock& NamedLock::operator=(NamedLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

void NamedLock::release() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

NamedLock NamedLock::acquire(std::string_view system_name, std::uint32_t timeout_ms, ErrorCode* error) {
  NamedLock out;
  const std::string path = lock_path(system_name, error);
  if (path.empty()) return out;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    set_error(error, from_errno(errno, true));
    return out;
  }
  if (const ErrorCode e = check_owner(fd, nullptr); e != err::none) {
    close(fd);
    set_error(error, e);
    return out;
  }
  timespec start {};
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
      out.fd_ = fd;
      set_error(error, err::none);
      return out;
    }
    if (errno != EWOULDBLOCK && errno != EINTR) {
      set_error(error, from_errno(errno));
      close(fd);
      return out;
    }
    timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const std::int64_t waited =
        (now.tv_sec - start.tv_sec) * 1000LL + (now.tv_nsec - start.tv_nsec) / 1000000LL;
    if (waited >= static_cast<std::int64_t>(timeout_ms)) break;
    usleep(5000);
  }
  close(fd);
  set_error(error, err::lock_violation);
  return out;
}

NamedLock NamedLock::lease_object(std::string_view system_name, std::uint32_t owner_uid, ErrorCode* error) {
  NamedLock out;
  const std::string name = object_name(system_name);
  if (name.empty()) {
    set_error(error, err::invalid_name);
    return out;
  }
  int fd = ::open(shm_path(name).c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    set_error(error, from_errno(errno));
    return out;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != owner_uid) {
    const bool other_owner = S_ISREG(st.st_mode) && st.st_uid != owner_uid;
    close(fd);
    set_error(error, other_owner ? err::invalid_owner : err::access_denied);
    return out;
  }
  // A byte lock of the open file itself: it does not meet the creator's flock, conflicts with every
  // other open of the object (this process's too) and goes when the descriptor closes or its
  // process dies.
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  if (fcntl(fd, F_OFD_SETLK, &fl) != 0) {
    const int e = errno;
    close(fd);
    set_error(error, (e == EAGAIN || e == EACCES) ? err::lock_violation : from_errno(e));
    return out;
  }
  out.fd_ = fd;
  set_error(error, err::none);
  return out;
}

bool NamedLock::held_elsewhere(std::string_view system_name) {
  const std::string path = lock_path(system_name, nullptr);
  if (path.empty()) return false;
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  bool held = false;
  if (check_owner(fd, nullptr) == err::none) held = creator_alive(fd);
  close(fd);
  return held;
}

// --- writer mutexes ---

// The mutex is a small shared object of its own whose file a lease locks: the seam's creator mark,
// grants and owner checks are the shared objects' own.
LeaseMutex::~LeaseMutex() { reset(); }

LeaseMutex::LeaseMutex(LeaseMutex&& other) noexcept { *this = std::move(other); }

LeaseMutex& LeaseMutex::operator=(LeaseMutex&& other) noexcept {
  if (this != &other) {
    reset();
    object_ = std::move(other.object_);
    name_ = std::move(other.name_);
    other.name_.clear();
  }
  return *this;
}

LeaseMutex LeaseMutex::create_granted(std::string_view system_name, const std::vector<ObjectGrant>& grants,
                                      ErrorCode* error) {
  LeaseMutex out;
  out.object_ = SharedMapping::create_granted(system_name, 64, grants, error);
  if (!out.object_) {
    if (error && *error == err::file_exists) *error = err::already_exists;
    return out;
  }
  out.name_ = std::string(system_name);
  return out;
}

bool LeaseMutex::valid() const { return object_.valid(); }

void LeaseMutex::reset() {
  // A kernel mutex's name goes with its last handle; a file's goes only when removed.
  if (object_.valid() && object_.still_named(name_)) remove_shared_object(name_);
  object_.reset();
  name_.clear();
}

}  // namespace kvos
