#pragma once
// Scene-edit grants and their revocation. A paired gaming PC may hold the right to edit this PC's
// OBS scenes; when its pairing goes (forgotten, or replaced by a new pairing of the same key id)
// the grant goes at once: it leaves "edit-grants.json", the OBS plug-in's edit block is told that
// no grant holds, and a running edit session is stopped.
//
// The grants store here is the small shared core of the scene edit relay's store (load, get, save,
// set-aside); the relay itself, its lock, the edit block and the edit host are reached through
// EditRelayServices until the relay lands.
//
// Lock order: the receiver state lock (when a caller holds it), then the edit relay's lock, then
// the grants store's mutex.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace kvlink {

inline constexpr std::uint64_t k_grants_file_limit = 64 * 1024;
inline constexpr std::size_t k_edit_block_min_size = 124384;
inline constexpr std::size_t k_edit_block_word_a = 16;
inline constexpr std::size_t k_edit_block_word_b = 84096;

struct EditGrant {
  std::string kid;
  std::string scope;
  std::uint64_t generation = 0;
  bool on = false;
  std::uint64_t since = 0;
};

struct EditGrantsRecord {
  std::uint64_t next = 1;
  std::vector<EditGrant> grants;
};

class EditGrants {
 public:
  std::mutex mutex;
  std::string path;  // "edit-grants.json" of the data folder; empty with "--no-save"
  EditGrantsRecord record;
  bool loaded = false;

  // All below with the mutex held.
  // Once (the loaded flag): reads the file (at most 64 KiB, never through a link); the ".revoked"
  // marker turns every grant off; an unreadable file is set aside.
  void load();
  // The grant of a key id is on.
  bool get(const std::string& kid) const;
  // Atomic save of the record (".tmp", flush, replace); false on failure.
  bool save(const EditGrantsRecord& r) const;
  // Sets the file aside as ".bad" and writes the ".revoked" marker.
  bool quarantine();
  static std::string to_json(const EditGrantsRecord& r);
  std::string marker_path() const { return path + ".revoked"; }
};

// The process-wide store; the first call sets the path (unless "--no-save").
EditGrants& edit_grants_store();

bool remove_edit_grant(EditGrants& store, const std::string& kid);
// The record's text over the existing file, in place; false when the file does not exist.
bool write_grants_in_place(EditGrants& store);
// True when there is no marker (or no path), else whether deleting it worked.
bool clear_revoked_marker(EditGrants& store);

// A writable view of the OBS plug-in's edit block ("EDIT", version 4, at least 124,384 bytes).
struct EditBlockView {
  std::uint8_t* base = nullptr;
  std::size_t size = 0;
  std::function<void()> close;
};

struct EditRelayServices {
  std::mutex* relay_lock = nullptr;                      // null: a lock of this file
  std::function<bool(EditBlockView&)> open_edit_block;   // true when opened and valid
  std::function<void()> wake_edit_host;
  std::function<bool()> session_busy;                    // an edit session counts as active
  std::function<void()> stop_session;                    // ends it (edit.stop / edit.stopped)
};
EditRelayServices& edit_relay_services();

// Called by pairing and forget; never waits for the edit host.
void revoke_edit_grant(const std::string& kid);
// Stop threads started by revocations that have not ended yet.
int edit_stop_threads_running();

}  // namespace kvlink
