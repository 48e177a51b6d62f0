#include "platform/named_objects.h"

#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <thread>
#include <utility>

#include "platform/windows/last_error.h"
#include "platform/windows/security.h"
#include "platform/windows/slots.h"
#include "platform/windows/wide.h"

namespace kvos {

namespace {

using win::set_error;

ErrorCode map_error(DWORD e) {
  switch (e) {
    case ERROR_SUCCESS: return err::gen_failure;
    // A name held by an object of another kind.
    case ERROR_INVALID_HANDLE: return err::already_exists;
    default: return static_cast<ErrorCode>(e);
  }
}

// A mapping's creator keeps an event of the mapping's name plus this for its life: the kernel drops
// the event with its last handle, so whether it opens tells a live creator from one that died.
constexpr wchar_t kLiveSuffix[] = L"#live";

// Access masks of the grants: read control plus map for reading (and writing); the lease mutex's
// synchronize, read control and release.
constexpr wchar_t kGrantRead[] = L"0x20004";
constexpr wchar_t kGrantWrite[] = L"0x20006";
constexpr wchar_t kGrantLease[] = L"0x120001";

struct MappingItem {
  HANDLE mapping = nullptr;
  HANDLE live = nullptr;   // held by a creator
  std::wstring name;
  ~MappingItem() {
    for (HANDLE h : {mapping, live})
      if (h) CloseHandle(h);
  }
};

win::Slots<MappingItem>& mappings() {
  static win::Slots<MappingItem> slots;
  return slots;
}

// A mutex is held by a thread, and the seam's locks are released from whichever thread drops them:
// each held lock has a thread of its own that owns the mutex until it is told to let go. A process
// that dies takes the thread with it, and the next taker finds the mutex abandoned.
struct LockItem {
  HANDLE mutex = nullptr;
  HANDLE let_go = nullptr;
  std::thread holder;
  ~LockItem() {
    if (holder.joinable()) {
      SetEvent(let_go);
      holder.join();
    }
    if (let_go) CloseHandle(let_go);
    if (mutex) CloseHandle(mutex);
  }
};

win::Slots<LockItem>& locks() {
  static win::Slots<LockItem> slots;
  return slots;
}

// Takes `mutex` (its handle passes to the lock) on a holder thread within timeout_ms; an abandoned
// mutex counts as taken, its holder having died. -1 when another holder keeps it.
int hold_mutex(HANDLE mutex, DWORD timeout_ms, ErrorCode* error) {
  auto item = std::make_unique<LockItem>();
  item->mutex = mutex;
  item->let_go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!item->let_go) {
    set_error(error, map_error(GetLastError()));
    return -1;
  }
  // The wait's answer, and the system's error when the wait itself failed.
  std::promise<std::pair<DWORD, DWORD>> taken;
  auto result = taken.get_future();
  HANDLE let_go = item->let_go;
  // The thread owns the promise: this function may return while set_value is still finishing.
  try {
    item->holder = std::thread([mutex, let_go, timeout_ms, taken = std::move(taken)]() mutable {
      const DWORD w = WaitForSingleObject(mutex, timeout_ms);
      taken.set_value({w, w == WAIT_FAILED ? GetLastError() : ERROR_SUCCESS});
      if (w != WAIT_OBJECT_0 && w != WAIT_ABANDONED) return;
      WaitForSingleObject(let_go, INFINITE);
      ReleaseMutex(mutex);
    });
  } catch (...) {
    item->mutex = nullptr;  // the caller closes it
    set_error(error, err::not_enough_memory);
    return -1;
  }
  const auto [w, why] = result.get();
  if (w != WAIT_OBJECT_0 && w != WAIT_ABANDONED) {
    item->holder.join();
    item->mutex = nullptr;  // the caller closes it
    set_error(error, w == WAIT_TIMEOUT ? err::lock_violation : map_error(why));
    return -1;
  }
  set_error(error, err::none);
  return locks().put(std::move(item));
}

// "Local\" objects belong to one sign-in session; KORVANEL_SESSION (letters, digits, '-' and '_', at
// most 32) makes a session of its own within it, as on the other host, so that test set-ups run
// side by side.
std::string session_word() {
  const char* v = std::getenv("KORVANEL_SESSION");
  if (!v || !*v) return {};
  std::string s(v);
  if (s.size() > 32) return {};
  for (unsigned char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_')) return {};
  return s;
}

std::wstring kernel_name(std::string_view system_name) { return win::widen(object_name(system_name)); }

// The section's size: the kernel's own figure when the handle may query it, else the mapped view's
// (a whole number of pages).
std::size_t section_size(HANDLE mapping, const void* view) {
  struct BasicInfo {
    void* base;
    ULONG attributes;
    LARGE_INTEGER size;
  } info {};
  using QuerySection = LONG(WINAPI*)(HANDLE, int, void*, ULONG, ULONG*);
  static const auto query =
      reinterpret_cast<QuerySection>(reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQuerySection")));
  if (query && query(mapping, 0, &info, sizeof(info), nullptr) >= 0 && info.size.QuadPart > 0)
    return static_cast<std::size_t>(info.size.QuadPart);
  MEMORY_BASIC_INFORMATION mbi {};
  if (VirtualQuery(view, &mbi, sizeof(mbi)) == 0) return 0;
  return mbi.RegionSize;
}

// Opens a mapping with the query right where the object allows it (its exact size), else without.
HANDLE open_mapping(const std::wstring& name, DWORD access) {
  HANDLE h = OpenFileMappingW(access | SECTION_QUERY, FALSE, name.c_str());
  if (!h && GetLastError() == ERROR_ACCESS_DENIED) h = OpenFileMappingW(access, FALSE, name.c_str());
  return h;
}

// Asked with read control only: every grant of a mapping carries it, and the mark has the
// mapping's access list, so a reader the owner granted the mapping finds the mark too (waiting on
// it is a right the grants do not give).
bool event_exists(const std::wstring& name) {
  HANDLE h = OpenEventW(READ_CONTROL, FALSE, name.c_str());
  if (!h) return false;
  CloseHandle(h);
  return true;
}

// The descriptor of a granted object: owned by this account, all to it, each grant its mask.
std::wstring granted_sddl(const std::vector<ObjectGrant>& grants, bool lease) {
  const std::wstring& self = win::process_user_sid();
  if (self.empty()) return {};
  std::wstring sddl = L"O:" + self + L"D:P(A;;GA;;;" + self + L")";
  for (const ObjectGrant& g : grants) {
    if (lease && !g.write) continue;
    const std::wstring sid = win::sid_for_uid(g.uid);
    if (sid.empty()) return {};
    sddl += L"(A;;" + std::wstring(lease ? kGrantLease : g.write ? kGrantWrite : kGrantRead) + L";;;" + sid + L")";
  }
  return sddl;
}

}  // namespace

std::string local_session() { return session_word(); }

std::string object_name(std::string_view system_name) {
  std::string_view rest;
  bool local = false;
  if (system_name.substr(0, 6) == "Local\\") {
    rest = system_name.substr(6);
    local = true;
  } else if (system_name.substr(0, 7) == "Global\\") {
    rest = system_name.substr(7);
  } else {
    return {};
  }
  if (rest.empty()) return {};
  for (unsigned char c : rest)
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7F) return {};
  // Room for the suffixes of the companion objects within the kernel's name limit.
  if (rest.size() + 80 > 255) return {};
  const std::string session = local ? session_word() : std::string();
  return std::string(local ? "Local\\" : "Global\\") + (session.empty() ? "" : "korvanel." + session + ".") +
         std::string(rest);
}

// --- shared memory ---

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
  if (data_) UnmapViewOfFile(data_);
  mappings().take(fd_);  // the handles close with the item; the name goes with the last of them
  creator_path_.clear();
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
  const std::wstring name = kernel_name(system_name);
  if (name.empty()) {
    set_error(error, err::invalid_name);
    return out;
  }
  if (size == 0) {
    set_error(error, err::invalid_parameter);
    return out;
  }
  win::Attributes sa(grants ? granted_sddl(*grants, false) : win::owner_only_sddl());
  if (!sa.get()) {
    set_error(error, grants ? err::invalid_parameter : err::access_denied);
    return out;
  }
  auto item = std::make_unique<MappingItem>();
  item->name = name;
  // The mark comes first: a second creator meets it and knows a live one is there before it looks
  // at the memory.
  item->live = CreateEventW(sa.get(), TRUE, FALSE, (name + kLiveSuffix).c_str());
  if (!item->live) {
    set_error(error, map_error(GetLastError()));
    return out;
  }
  const bool live_creator = GetLastError() == ERROR_ALREADY_EXISTS;
  if (live_creator && !win::object_owned_by(item->live, win::process_uid())) {
    set_error(error, err::access_denied);
    return out;
  }
  if (live_creator && if_live == IfLive::refuse) {
    set_error(error, err::already_exists);
    return out;
  }
  bool found = live_creator;
  if (live_creator) {
    item->mapping = open_mapping(name, FILE_MAP_READ | FILE_MAP_WRITE | READ_CONTROL);
  } else {
    const std::uint64_t bytes = size;
    item->mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, sa.get(), PAGE_READWRITE, static_cast<DWORD>(bytes >> 32),
                                       static_cast<DWORD>(bytes), name.c_str());
    // Kept alive by a reader after its creator died: the kernel will not drop a name in use, so
    // the object is taken as it is and wiped below.
    found = item->mapping && GetLastError() == ERROR_ALREADY_EXISTS;
  }
  if (!item->mapping) {
    set_error(error, map_error(GetLastError()));
    return out;
  }
  if (found && !win::object_owned_by(item->mapping, win::process_uid())) {
    set_error(error, err::access_denied);
    return out;
  }
  void* view = MapViewOfFile(item->mapping, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 0);
  if (!view) {
    set_error(error, map_error(GetLastError()));
    return out;
  }
  const std::size_t have = found ? section_size(item->mapping, view) : size;
  if (have < size) {
    UnmapViewOfFile(view);
    set_error(error, err::invalid_parameter);
    return out;
  }
  if (found && !live_creator) std::memset(view, 0, have);
  if (existed) *existed = live_creator;
  out.data_ = view;
  out.size_ = have;
  out.writable_ = true;
  out.creator_path_ = object_name(system_name);
  out.fd_ = mappings().put(std::move(item));
  set_error(error, err::none);
  return out;
}

SharedMapping SharedMapping::open(std::string_view system_name, bool write, bool require_live_creator,
                                  ErrorCode* error) {
  ErrorCode e = err::none;
  SharedMapping out = open_owned(system_name, write, win::process_uid(), require_live_creator, &e);
  set_error(error, e == err::invalid_owner ? err::access_denied : e);
  return out;
}

SharedMapping SharedMapping::open_owned(std::string_view system_name, bool write, std::uint32_t owner_uid,
                                        bool require_live_creator, ErrorCode* error) {
  SharedMapping out;
  const std::wstring name = kernel_name(system_name);
  if (name.empty()) {
    set_error(error, err::invalid_name);
    return out;
  }
  auto item = std::make_unique<MappingItem>();
  item->name = name;
  item->mapping = open_mapping(name, (write ? FILE_MAP_WRITE : 0) | FILE_MAP_READ | READ_CONTROL);
  if (!item->mapping) {
    set_error(error, map_error(GetLastError()));
    return out;
  }
  if (!win::object_owned_by(item->mapping, owner_uid)) {
    set_error(error, err::invalid_owner);
    return out;
  }
  if (require_live_creator && !event_exists(name + kLiveSuffix)) {
    set_error(error, err::file_not_found);
    return out;
  }
  void* view = MapViewOfFile(item->mapping, write ? FILE_MAP_WRITE : FILE_MAP_READ, 0, 0, 0);
  if (!view) {
    set_error(error, map_error(GetLastError()));
    return out;
  }
  out.data_ = view;
  out.size_ = section_size(item->mapping, view);
  out.writable_ = write;
  out.fd_ = mappings().put(std::move(item));
  set_error(error, err::none);
  return out;
}

bool SharedMapping::still_named(std::string_view system_name) const {
  MappingItem* item = mappings().get(fd_);
  const std::wstring name = kernel_name(system_name);
  if (!item || name.empty()) return false;
  HANDLE now = OpenFileMappingW(FILE_MAP_READ, FALSE, name.c_str());
  if (!now) return false;
  using Compare = BOOL(WINAPI*)(HANDLE, HANDLE);
  static const auto compare = reinterpret_cast<Compare>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernelbase.dll"), "CompareObjectHandles")));
  // Without the comparison (before Windows 10) a name that still opens is taken for the same object.
  const bool same = !compare || compare(item->mapping, now);
  CloseHandle(now);
  return same;
}

bool SharedMapping::creator_live() const {
  MappingItem* item = mappings().get(fd_);
  if (!item) return false;
  return item->live || event_exists(item->name + kLiveSuffix);
}

bool shared_object_live(std::string_view system_name) {
  const std::wstring name = kernel_name(system_name);
  return !name.empty() && event_exists(name + kLiveSuffix);
}

// The kernel drops a name with the last handle to its object, and an object left behind by a
// crash has no handle left but those of its readers: there is nothing to remove.
bool remove_shared_object(std::string_view system_name, ErrorCode* error) {
  if (object_name(system_name).empty()) {
    set_error(error, err::invalid_name);
    return false;
  }
  set_error(error, err::none);
  return true;
}

std::size_t remove_dead_shared_objects(std::string_view) { return 0; }

// --- events ---

NamedEvent::~NamedEvent() { close(); }

NamedEvent::NamedEvent(NamedEvent&& other) noexcept { *this = std::move(other); }

NamedEvent& NamedEvent::operator=(NamedEvent&& other) noexcept {
  if (this != &other) {
    close();
    state_ = other.state_;
    other.state_ = nullptr;
  }
  return *this;
}

// The event's handle stands where the other host keeps its shared state.
#define KV_EVENT_HANDLE(state) reinterpret_cast<HANDLE>(state)

NamedEvent NamedEvent::create(std::string_view system_name, bool manual_reset, ErrorCode* error, bool* existed) {
  NamedEvent out;
  if (existed) *existed = false;
  const std::wstring name = kernel_name(system_name);
  if (name.empty()) {
    set_error(error, err::invalid_name);
    return out;
  }
  win::Attributes sa(win::owner_only_sddl());
  HANDLE h = CreateEventW(sa.get(), manual_reset ? TRUE : FALSE, FALSE, name.c_str());
  if (!h) {
    set_error(error, map_error(GetLastError()));
    return out;
  }
  const bool found = GetLastError() == ERROR_ALREADY_EXISTS;
  if (found && !win::object_owned_by(h, win::process_uid())) {
    CloseHandle(h);
    set_error(error, err::access_denied);
    return out;
  }
  if (existed) *existed = found;
  out.state_ = reinterpret_cast<State*>(h);
  set_error(error, err::none);
  return out;
}

NamedEvent NamedEvent::open(std::string_view system_name, ErrorCode* error) {
  NamedEvent out;
  const std::wstring name = kernel_name(system_name);
  if (name.empty()) {
    set_error(error, err::invalid_name);
    return out;
  }
  HANDLE h = OpenEventW(SYNCHRONIZE | EVENT_MODIFY_STATE | READ_CONTROL, FALSE, name.c_str());
  if (!h) {
    set_error(error, map_error(GetLastError()));
    return out;
  }
  if (!win::object_owned_by(h, win::process_uid())) {
    CloseHandle(h);
    set_error(error, err::access_denied);
    return out;
  }
  out.state_ = reinterpret_cast<State*>(h);
  set_error(error, err::none);
  return out;
}

bool NamedEvent::set() { return state_ && SetEvent(KV_EVENT_HANDLE(state_)); }

bool NamedEvent::reset() { return state_ && ResetEvent(KV_EVENT_HANDLE(state_)); }

bool NamedEvent::wait(std::int64_t timeout_ms) {
  if (!state_) return false;
  const DWORD limit = timeout_ms < 0 ? INFINITE
                      : timeout_ms >= static_cast<std::int64_t>(INFINITE) ? INFINITE - 1
                                                                          : static_cast<DWORD>(timeout_ms);
  return WaitForSingleObject(KV_EVENT_HANDLE(state_), limit) == WAIT_OBJECT_0;
}

void NamedEvent::close() {
  if (state_) CloseHandle(KV_EVENT_HANDLE(state_));
  state_ = nullptr;
}

#undef KV_EVENT_HANDLE

// --- single-instance locks ---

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
  locks().take(fd_);
  fd_ = -1;
}

NamedLock NamedLock::acquire(std::string_view system_name, std::uint32_t timeout_ms, ErrorCode* error) {
  NamedLock out;
  const std::wstring name = kernel_name(system_name);
  if (name.empty()) {
    set_error(error, err::invalid_name);
    return out;
  }
  win::Attributes sa(win::owner_only_sddl());
  HANDLE mutex = CreateMutexW(sa.get(), FALSE, name.c_str());
  if (!mutex) {
    set_error(error, map_error(GetLastError()));
    return out;
  }
  if (GetLastError() == ERROR_ALREADY_EXISTS && !win::object_owned_by(mutex, win::process_uid())) {
    CloseHandle(mutex);
    set_error(error, err::access_denied);
    return out;
  }
  const int slot = hold_mutex(mutex, timeout_ms, error);
  if (slot < 0) CloseHandle(mutex);
  out.fd_ = slot;
  return out;
}

bool NamedLock::held_elsewhere(std::string_view system_name) {
  const std::wstring name = kernel_name(system_name);
  if (name.empty()) return false;
  HANDLE mutex = OpenMutexW(SYNCHRONIZE | MUTEX_MODIFY_STATE | READ_CONTROL, FALSE, name.c_str());
  if (!mutex) return false;
  bool held = false;
  if (win::object_owned_by(mutex, win::process_uid())) {
    // Only holder threads ever keep a mutex, so this thread owning it now means nobody else did.
    const DWORD w = WaitForSingleObject(mutex, 0);
    if (w == WAIT_OBJECT_0 || w == WAIT_ABANDONED)
      ReleaseMutex(mutex);
    else
      held = w == WAIT_TIMEOUT;
  }
  CloseHandle(mutex);
  return held;
}

NamedLock NamedLock::lease_object(std::string_view system_name, std::uint32_t owner_uid, ErrorCode* error) {
  NamedLock out;
  const std::wstring name = kernel_name(system_name);
  if (name.empty()) {
    set_error(error, err::invalid_name);
    return out;
  }
  // The rights a writer's grant gives: wait, read the owner, release.
  HANDLE mutex = OpenMutexW(SYNCHRONIZE | MUTEX_MODIFY_STATE | READ_CONTROL, FALSE, name.c_str());
  if (!mutex) {
    set_error(error, map_error(GetLastError()));
    return out;
  }
  if (!win::object_owned_by(mutex, owner_uid)) {
    CloseHandle(mutex);
    set_error(error, err::invalid_owner);
    return out;
  }
  const int slot = hold_mutex(mutex, 0, error);
  if (slot < 0) CloseHandle(mutex);
  out.fd_ = slot;
  return out;
}

// --- writer mutexes ---

LeaseMutex::~LeaseMutex() { reset(); }

LeaseMutex::LeaseMutex(LeaseMutex&& other) noexcept { *this = std::move(other); }

LeaseMutex& LeaseMutex::operator=(LeaseMutex&& other) noexcept {
  if (this != &other) {
    reset();
    handle_ = std::exchange(other.handle_, nullptr);
    name_ = std::move(other.name_);
    other.name_.clear();
  }
  return *this;
}

LeaseMutex LeaseMutex::create_granted(std::string_view system_name, const std::vector<ObjectGrant>& grants,
                                      ErrorCode* error) {
  LeaseMutex out;
  const std::wstring name = kernel_name(system_name);
  if (name.empty()) {
    set_error(error, err::invalid_name);
    return out;
  }
  win::Attributes sa(granted_sddl(grants, true));
  if (!sa.get()) {
    set_error(error, err::invalid_parameter);
    return out;
  }
  HANDLE mutex = CreateMutexW(sa.get(), FALSE, name.c_str());
  if (!mutex) {
    set_error(error, map_error(GetLastError()));
    return out;
  }
  // A name that is taken, by a live maker or by a writer still holding a dead maker's mutex, is
  // never shared: the lease would not be this maker's.
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    CloseHandle(mutex);
    set_error(error, err::already_exists);
    return out;
  }
  out.handle_ = mutex;
  out.name_ = std::string(system_name);
  set_error(error, err::none);
  return out;
}

bool LeaseMutex::valid() const { return handle_ != nullptr; }

// The kernel drops the name with the last handle.
void LeaseMutex::reset() {
  if (handle_) CloseHandle(static_cast<HANDLE>(handle_));
  handle_ = nullptr;
  name_.clear();
}

// Locks are kernel mutexes here: no folder holds them.
std::string lock_folder() { return {}; }

}  // namespace kvos
