#pragma once
// Named objects shared between the receiver, the OBS plug-in and the camera chain: shared memory
// blocks, events and single-instance locks.
//
// Callers name objects the way the system's other side does ("Local\X" for objects of this user,
// "Global\X" for machine-wide ones); `object_name` turns such a name into the host's name, and every
// object here goes through it, so that all deliverables meet on the same objects.
//
// Every object is owner-only. An existing object that belongs to another user is refused whatever
// its contents; one of ours that others may read or write is made owner-only before it is used. A creator marks its object as alive for as long as it holds it, so that a later
// creator can tell an object whose creator still runs from one left behind by a crash. When the
// last creator closes its object the name goes with it, as a system object's does; readers keep
// the memory they mapped, and a later creator makes a fresh object.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors.h"

namespace kvos {

// A user other than the owner who may use a machine-wide object, through an access-list entry on
// it: read only, or read and write. Nobody else gets any access.
struct ObjectGrant {
  std::uint32_t uid = 0;
  bool write = false;
};

// The host's file for a system name. "Local\X" -> "$XDG_RUNTIME_DIR/korvanel/objects/X", or without a
// runtime folder "/dev/shm/korvanel.<uid>/X" (a folder this user makes 0700; one found with another
// owner or a looser mode is refused with a line naming it), so no other user can read, squat or
// pre-create this user's objects. With KORVANEL_SESSION=S set to a plain word, "Local\X" lives in the
// sub-folder S: a session of its own. "Global\X" -> "/dev/shm/korvanel.global.X". Empty when the
// name has neither prefix, X is empty or too long, or X holds a '/', a backslash or a control
// character. Touches nothing on disk; creating an object makes its folders.
std::string object_name(std::string_view system_name);
// The session word of KORVANEL_SESSION when it is set and usable, else empty; objects of this user
// that are not files (sockets) add it to their names to meet the same session's programs only.
std::string local_session();

// --- shared memory ---

class SharedMapping {
 public:
  // What a creator does when the name is taken by an object whose creator still runs.
  enum class IfLive {
    take_over,  // map the existing object as it is (its bytes are kept)
    refuse,     // fail with already_exists
  };

  SharedMapping() = default;
  ~SharedMapping();
  SharedMapping(SharedMapping&& other) noexcept;
  SharedMapping& operator=(SharedMapping&& other) noexcept;
  SharedMapping(const SharedMapping&) = delete;
  SharedMapping& operator=(const SharedMapping&) = delete;

  // Creates a new zero-filled object of `size` bytes, mapped read/write. A name left by a creator
  // that died is removed and made afresh. A live object is handled by `if_live`; taken over, it
  // must be ours and at least `size` bytes (else access_denied / invalid_parameter). `existed`
  // tells whether a live object was taken over.
  static SharedMapping create(std::string_view system_name, std::size_t size, IfLive if_live,
                              ErrorCode* error = nullptr, bool* existed = nullptr);
  // Opens an existing object of ours, mapped whole (read-only unless `write`). With
  // `require_live_creator`, an object whose creator has died counts as missing (file_not_found).
  static SharedMapping open(std::string_view system_name, bool write, bool require_live_creator,
                            ErrorCode* error = nullptr);
  // Creates a new zero-filled object (a live one of that name is refused with already_exists, a dead
  // creator's is made afresh) that the owner may read and write and each of `grants` may use as
  // granted. Made, sized, granted and marked alive before it appears under its name.
  static SharedMapping create_granted(std::string_view system_name, std::size_t size,
                                      const std::vector<ObjectGrant>& grants, ErrorCode* error = nullptr);
  // Opens an existing object that must belong to `owner_uid` (a machine-wide object made by root and
  // reached through a grant, or one of this user's), mapped whole, read-only unless `write`. Its mode
  // and grants are left as they are. With `require_live_creator`, an object whose creator has died
  // counts as missing (file_not_found); another owner gives invalid_owner.
  static SharedMapping open_owned(std::string_view system_name, bool write, std::uint32_t owner_uid,
                                  bool require_live_creator, ErrorCode* error = nullptr);

  bool valid() const { return data_ != nullptr; }
  explicit operator bool() const { return valid(); }
  void* data() const { return data_; }
  std::size_t size() const { return size_; }  // the mapped size
  bool writable() const { return writable_; }
  // Unmaps and closes; a creator's object stays under its name but is marked as left behind.
  void reset();
  // Whether `system_name` still leads to the object this mapping holds: false once the name was
  // removed or now names a new object (its creator ended and another one made it afresh).
  bool still_named(std::string_view system_name) const;
  // Whether the creator of the object this mapping holds still runs (always true for a creator).
  bool creator_live() const;

 private:
  static SharedMapping make(std::string_view system_name, std::size_t size, IfLive if_live,
                            const std::vector<ObjectGrant>* grants, ErrorCode* error, bool* existed);
  int fd_ = -1;
  void* data_ = nullptr;
  std::size_t size_ = 0;
  bool writable_ = false;
  std::string creator_path_;  // set for a creator: the name it removes when it is the last to go
};

// True when an object of that name exists and its creator still holds it.
bool shared_object_live(std::string_view system_name);
// Removes the name (an object still mapped somewhere stays mapped there).
bool remove_shared_object(std::string_view system_name, ErrorCode* error = nullptr);
// Removes every object of this user whose system name begins with `system_prefix` and whose creator
// has died (what a crashed program left behind); objects of live creators stay. Returns how many went.
std::size_t remove_dead_shared_objects(std::string_view system_prefix);

// --- events ---

class NamedEvent {
 public:
  NamedEvent() = default;
  ~NamedEvent();
  NamedEvent(NamedEvent&& other) noexcept;
  NamedEvent& operator=(NamedEvent&& other) noexcept;
  NamedEvent(const NamedEvent&) = delete;
  NamedEvent& operator=(const NamedEvent&) = delete;

  // Creates the event not set, or opens it when a live creator already made it (`existed` true;
  // the existing event keeps its own reset kind).
  static NamedEvent create(std::string_view system_name, bool manual_reset, ErrorCode* error = nullptr,
                           bool* existed = nullptr);
  // Opens an existing event; file_not_found when it is missing or its creator has died.
  static NamedEvent open(std::string_view system_name, ErrorCode* error = nullptr);

  bool valid() const { return state_ != nullptr; }
  explicit operator bool() const { return valid(); }
  // Sets the event. An auto-reset event wakes one waiter and is then reset; several sets before a
  // wait give one wake.
  bool set();
  bool reset();
  // Waits up to timeout_ms (0: just a test; negative: no limit); true when the event was set.
  bool wait(std::int64_t timeout_ms);
  void close();

 private:
  struct State;
  SharedMapping mapping_;
  State* state_ = nullptr;
};

// --- single-instance locks ---

class NamedLock {
 public:
  NamedLock() = default;
  ~NamedLock();
  NamedLock(NamedLock&& other) noexcept;
  NamedLock& operator=(NamedLock&& other) noexcept;
  NamedLock(const NamedLock&) = delete;
  NamedLock& operator=(const NamedLock&) = delete;

  // Takes the lock, retrying every 5 ms up to timeout_ms (0: one try). lock_violation when another
  // holder keeps it. The system releases the lock when the holding process dies.
  static NamedLock acquire(std::string_view system_name, std::uint32_t timeout_ms, ErrorCode* error = nullptr);
  // True when someone (this process included) holds the lock now.
  static bool held_elsewhere(std::string_view system_name);
  // A lease on an existing writer mutex (made by LeaseMutex, owned by `owner_uid`, granted to this
  // user): one holder at a time, in this process or any other, independent of the maker's own
  // hold. Freed by release or when the holder dies, so a dead holder never blocks the next.
  // One try: lock_violation while another holder has it; the open's error when the mutex is missing
  // or not granted to us; invalid_owner for another owner.
  static NamedLock lease_object(std::string_view system_name, std::uint32_t owner_uid, ErrorCode* error = nullptr);

  bool held() const { return fd_ >= 0; }
  explicit operator bool() const { return held(); }
  void release();

 private:
  int fd_ = -1;
};

// The maker's side of a lease: the writer mutex of a shared object, under its own name, which the
// owner and each writing grant may take with NamedLock::lease_object (a read-only grant gets
// nothing). A live one of that name is refused with already_exists; what a maker that died left is
// made afresh. It stays while this holder lives; `reset` gives it up and takes the name with it.
class LeaseMutex {
 public:
  LeaseMutex() = default;
  ~LeaseMutex();
  LeaseMutex(LeaseMutex&& other) noexcept;
  LeaseMutex& operator=(LeaseMutex&& other) noexcept;
  LeaseMutex(const LeaseMutex&) = delete;
  LeaseMutex& operator=(const LeaseMutex&) = delete;

  static LeaseMutex create_granted(std::string_view system_name, const std::vector<ObjectGrant>& grants,
                                   ErrorCode* error = nullptr);
  bool valid() const;
  explicit operator bool() const { return valid(); }
  void reset();

 private:
  SharedMapping object_;    // where the lease is a lock on a shared object's file
  void* handle_ = nullptr;  // where it is a kernel mutex
  std::string name_;
};

// The folder the lock files live in (created owner-only when missing); empty when none can be had.
std::string lock_folder();

}  // namespace kvos
